/*
 * Decodes the offered bytes to UTF-8, rebuilds them character by character, trims dots and spaces
 * from both ends, puts "_" before a reserved device name and shortens what is over 255 bytes. The
 * order matters: the rebuild can only walk valid UTF-8, and the length is measured late because
 * decoding and the "_" can both lengthen the name.
 */
#include "corvat/network/texts/transfer_file_name.hpp"

#include "platform/text/utf8.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace korvane::corvat::network::texts {

namespace {

constexpr std::string_view kFallbackName = "received-file";
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxKeptExtensionBytes = 32;
constexpr std::string_view kRefusedCharacters = "\"*/:<>?\\|";

constexpr std::array<std::string_view, 26> kReservedDeviceNames{
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM0", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6",
    "COM7", "COM8", "COM9", "LPT0", "LPT1",   "LPT2",    "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// The c < 0x80 test must come before the cast to char: U+012A would otherwise be cut down to 0x2A
// and be taken for "*".
bool is_replaced(UChar32 c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
           (c < 0x80 && kRefusedCharacters.find(static_cast<char>(c)) != std::string_view::npos);
}

bool is_trimmed(char c) {
    return c == '.' || c == ' ';
}

std::string_view trim_end(std::string_view text) {
    while (!text.empty() && is_trimmed(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_trimmed(text.front()))
        text.remove_prefix(1);
    return trim_end(text);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_reserved_device_name(std::string_view name) {
    // Only the part before the first dot counts, without trailing dots and spaces, so "con .txt"
    // is matched as "con".
    const std::string_view stem = trim_end(name.substr(0, name.find('.')));
    return std::ranges::any_of(
        kReservedDeviceNames, [stem](std::string_view reserved) { return equals_ignoring_ascii_case(stem, reserved); });
}

// The length of the character that starts with `lead` in valid UTF-8.
std::size_t sequence_length(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

UChar32 code_point(std::string_view sequence) {
    const auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) return lead;
    // The mask strips the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. E2 82 AC gives 2, then 0x82, then 0x20AC.
    UChar32 c = lead & (0x7F >> sequence.size());
    for (std::size_t i = 1; i < sequence.size(); ++i)
        c = (c << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
    return c;
}

// Format characters go, refused and control characters become "_", the rest
// is kept byte for byte. `text` is valid UTF-8.
std::string rebuild(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view sequence = text.substr(at, sequence_length(static_cast<unsigned char>(text[at])));
        at += sequence.size();
        const UChar32 c = code_point(sequence);
        if (u_charType(c) == U_FORMAT_CHAR) continue;
        if (is_replaced(c))
            out += '_';
        else
            out += sequence;
    }
    return out;
}

// Keeps a short extension from the last "." on, and cuts what comes before.
std::string shorten(std::string_view name) {
    std::string_view extension;
    const std::size_t last_dot = name.rfind('.');
    // The 32 bytes include the dot. A longer ending is no extension here and is cut with the rest.
    if (last_dot != std::string_view::npos && last_dot > 0 && name.size() - last_dot <= kMaxKeptExtensionBytes)
        extension = name.substr(last_dot);
    // A 300-byte name ending in ".txt" keeps at most 251 bytes before the extension. The cut can
    // expose a dot or space, hence the second trim.
    const std::string_view kept = trim_end(
        platform::text::utf8_prefix(name.substr(0, name.size() - extension.size()), kMaxNameBytes - extension.size()));
    if (kept.empty()) return std::string(kFallbackName);
    std::string out(kept);
    out += extension;
    return out;
}

}  // namespace

std::string sanitize_transfer_file_name(std::span<const std::uint8_t> name) {
    const std::string rebuilt = rebuild(platform::text::utf8_lossy(name));
    // Trimming follows the rebuild because a removed format character may have hidden a dot or
    // space at the end. "." and ".." become empty here and take the fallback name.
    const std::string_view trimmed = trim(rebuilt);
    if (trimmed.empty()) return std::string(kFallbackName);
    // A reserved device name gets a leading "_".
    std::string out;
    out.reserve(trimmed.size() + 1);
    if (is_reserved_device_name(trimmed)) out += '_';
    out += trimmed;
    if (out.size() > kMaxNameBytes) return shorten(out);
    return out;
}

std::string sanitize_transfer_file_name(std::string_view name) {
    return sanitize_transfer_file_name(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

}  // namespace korvane::corvat::network::texts
