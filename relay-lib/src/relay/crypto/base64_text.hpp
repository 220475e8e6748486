// Unpadded Base64 in the two alphabets that identity texts and other relay
// texts use. The decoder is strict: it refuses padding, foreign characters,
// impossible lengths and non-zero unused bits, so each byte string has exactly
// one accepted text per alphabet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay::crypto {

enum class Base64Alphabet : std::uint8_t {
    UrlSafe,   // "-" and "_" for 62 and 63
    Standard,  // "+" and "/" for 62 and 63
};

struct Base64Error {
    enum class Kind : std::uint8_t {
        InvalidLength,      // a length that leaves a lone 6-bit group
        InvalidByte,        // a character outside the alphabet (padding included)
        InvalidLastSymbol,  // the last character carries non-zero unused bits
    };
    Kind kind = Kind::InvalidLength;
    std::size_t offset = 0;  // position of the offending character
    std::uint8_t byte = 0;   // the offending character

    std::string message() const;
    friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet);
// The unpadded text's length for `bytes` bytes, and the text written to `out`,
// which must hold that many characters.
std::size_t base64_encoded_size(std::size_t bytes);
void base64_encode_into(std::span<const std::uint8_t> data, Base64Alphabet alphabet, char* out);
// The same with "=" padding to a multiple of four characters.
std::string base64_encode_padded(std::span<const std::uint8_t> data, Base64Alphabet alphabet);

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Alphabet alphabet);
// How many bytes an unpadded text of `characters` characters decodes to (a
// length the decoder refuses gives what its whole groups would), and the
// decoding written to `out`: the same checks and errors as `base64_decode`,
// with no allocation. An `out` smaller than that is refused as an invalid
// length before anything is written.
std::size_t base64_decoded_size(std::size_t characters);
std::expected<std::size_t, Base64Error> base64_decode_into(std::string_view text, Base64Alphabet alphabet,
                                                           std::span<std::uint8_t> out);

// Padded form: a multiple of four characters, "=" only as the one or two
// final characters that the length calls for.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode_padded(std::string_view text,
                                                                           Base64Alphabet alphabet);

}  // namespace korvane::relay::crypto
