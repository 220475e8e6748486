#include "relay/crypto/base64_text.hpp"

#include <array>

#include <fmt/format.h>

namespace korvane::relay::crypto {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> reverse_table(std::string_view alphabet) {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto kStandardReverse = reverse_table(kStandard);
constexpr auto kUrlSafeReverse = reverse_table(kUrlSafe);

}  // namespace

std::string Base64Error::message() const {
    switch (kind) {
        case Kind::InvalidLength: return "Invalid Base64 length";
        case Kind::InvalidByte: return fmt::format("Invalid Base64 byte {} at offset {}", byte, offset);
        case Kind::InvalidLastSymbol: return fmt::format("Invalid Base64 last symbol {} at offset {}", byte, offset);
    }
    return "Invalid Base64";
}

std::size_t base64_encoded_size(std::size_t bytes) {
    return (bytes * 4 + 2) / 3;
}

void base64_encode_into(std::span<const std::uint8_t> data, Base64Alphabet alphabet, char* out) {
    const char* chars = alphabet == Base64Alphabet::UrlSafe ? kUrlSafe.data() : kStandard.data();
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        *out++ = chars[(group >> 18) & 63];
        *out++ = chars[(group >> 12) & 63];
        *out++ = chars[(group >> 6) & 63];
        *out++ = chars[group & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        const std::uint32_t group = std::uint32_t{data[i]} << 16;
        *out++ = chars[(group >> 18) & 63];
        *out++ = chars[(group >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        *out++ = chars[(group >> 18) & 63];
        *out++ = chars[(group >> 12) & 63];
        *out++ = chars[(group >> 6) & 63];
    }
}

std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet) {
    std::string out(base64_encoded_size(data.size()), '\0');
    base64_encode_into(data, alphabet, out.data());
    return out;
}

std::size_t base64_decoded_size(std::size_t characters) {
    return characters / 4 * 3 + (characters % 4 == 0 ? 0 : characters % 4 - 1);
}

std::expected<std::size_t, Base64Error> base64_decode_into(std::string_view text, Base64Alphabet alphabet,
                                                           std::span<std::uint8_t> out) {
    const auto& reverse = alphabet == Base64Alphabet::UrlSafe ? kUrlSafeReverse : kStandardReverse;
    if (text.size() % 4 == 1) {
        return std::unexpected(
            Base64Error{Base64Error::Kind::InvalidLength, text.size() - 1, static_cast<std::uint8_t>(text.back())});
    }
    if (out.size() < base64_decoded_size(text.size())) {
        return std::unexpected(Base64Error{Base64Error::Kind::InvalidLength, text.size(), 0});
    }
    std::size_t written = 0;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        const std::uint8_t value = reverse[c];
        if (value == kInvalid) {
            return std::unexpected(Base64Error{Base64Error::Kind::InvalidByte, i, c});
        }
        acc = (acc << 6) | value;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<std::uint8_t>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    // What is left over are the unused low bits of the last character; a
    // canonical text has them all zero.
    if (acc != 0) {
        return std::unexpected(
            Base64Error{Base64Error::Kind::InvalidLastSymbol, text.size() - 1, static_cast<std::uint8_t>(text.back())});
    }
    return written;
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Alphabet alphabet) {
    std::vector<std::uint8_t> out(base64_decoded_size(text.size()));
    const auto written = base64_decode_into(text, alphabet, out);
    if (!written) return std::unexpected(written.error());
    out.resize(*written);
    return out;
}

std::string base64_encode_padded(std::span<const std::uint8_t> data, Base64Alphabet alphabet) {
    std::string out = base64_encode(data, alphabet);
    out.append((4 - out.size() % 4) % 4, '=');
    return out;
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode_padded(std::string_view text,
                                                                           Base64Alphabet alphabet) {
    if (text.size() % 4 != 0) {
        return std::unexpected(Base64Error{Base64Error::Kind::InvalidLength, text.size(),
                                           static_cast<std::uint8_t>(text.empty() ? 0 : text.back())});
    }
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    // Anything left that is "=" (a third one, or one in the middle) is
    // reported as a foreign character by the unpadded decoder.
    return base64_decode(text.substr(0, text.size() - padding), alphabet);
}

}  // namespace korvane::relay::crypto
