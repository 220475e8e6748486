/*
 * Converts transfer identifiers to and from hexadecimal text, and maps a frame error code to its
 * message.
 */
#include "relay/api/transfer_id.hpp"

#include "relay/api/file_transfer_frame.hpp"

namespace korvane::relay::api {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string_view to_string(TransferIdError) {
    return "invalid transfer identifier";
}

// Appends to `sink` without clearing it, high digit first: byte 0x0A adds "0a", so the leading
// zero is kept.
void format_transfer_id(const TransferId& id, std::string& sink) {
    static constexpr char digits[] = "0123456789abcdef";
    for (const std::uint8_t byte : id) {
        sink += digits[byte >> 4];
        sink += digits[byte & 0x0F];
    }
}

std::string format_transfer_id(const TransferId& id) {
    std::string text;
    text.reserve(32);
    format_transfer_id(id, text);
    return text;
}

std::expected<TransferId, TransferIdError> parse_transfer_id(std::string_view text) {
    // An exact length keeps the largest index read below, 2 * 15 + 1 = 31, inside the text.
    if (text.size() != 32) {
        return std::unexpected(TransferIdError::Invalid);
    }
    TransferId id{};
    for (std::size_t i = 0; i < id.size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        // Tested before the digits are combined, because -1 marks a character that is not
        // hexadecimal.
        if (high < 0 || low < 0) {
            return std::unexpected(TransferIdError::Invalid);
        }
        // For "7f", high is 7 and low is 15, giving 112 | 15 = 127.
        id[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return id;
}

std::string_view file_transfer_error_text(std::uint8_t code) {
    // The upper bound is the last enumerator, 6, so an error added after it needs this check
    // moved; until then its code falls back to the text for 0.
    if (code < 1 || code > static_cast<std::uint8_t>(FileTransferFrameError::OfferedFileTooLarge)) {
        return to_string(FileTransferFrameError::NotFileTransferFrame);
    }
    return to_string(static_cast<FileTransferFrameError>(code));
}

}  // namespace korvane::relay::api
