/*
 * Both functions step through the text with ICU's UTF-8 macros and return views into it, so
 * nothing is copied and the results are usable only while the caller's bytes live.
 */
#include "platform/text/white_space.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace korvane::platform::text {

std::string_view trim_white_space(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        // `U8_NEXT` moves its index past the character whatever it is, so a copy is advanced and
        // `start` follows only once the character proves to be white space.
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    std::int32_t end = length;
    // Text that is all white space leaves `start` at `length`, so this loop is skipped and the
    // result is empty.
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::vector<std::string_view> fields;
    // -1 means no field is open.
    std::int32_t field_start = -1;
    std::int32_t at = 0;
    while (at < length) {
        const std::int32_t here = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        const bool white = c >= 0 && u_isUWhiteSpace(c);
        if (white && field_start >= 0) {
            // `at` is already past the white space, so the field ends at `here`. With two spaces
            // in "a  b", the first closes "a" and the second finds no open field.
            fields.push_back(
                text.substr(static_cast<std::size_t>(field_start), static_cast<std::size_t>(here - field_start)));
            field_start = -1;
        } else if (!white && field_start < 0) {
            field_start = here;
        }
    }
    // A field that runs to the end of the text has no white space to close it.
    if (field_start >= 0) fields.push_back(text.substr(static_cast<std::size_t>(field_start)));
    return fields;
}

}  // namespace korvane::platform::text
