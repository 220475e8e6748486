// Diagnostic ("debug") forms of error kinds and records, as they appear in
// the debug log: `Name`, `Name(field)`, `Name { a: 1, b: "text" }`,
// `Some(x)` / `None`, quoted texts and full-width decimal numbers.
//
// Every error type with a diagnostic form builds it from these pieces so the
// whole tree prints one consistent style.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::platform::diag {

// A text in quotes, with `"` and `\` escaped and control characters written
// as escapes (`\n`, `\r`, `\t`, `\0`, otherwise `\u{1b}`).
std::string quoted(std::string_view text);

// A byte sequence as a list of decimal values: `[1, 2, 3]`.
std::string bytes(std::span<const std::uint8_t> data);

// 128-bit values in full decimal (no truncation to 64 bits).
std::string u128(unsigned __int128 value);
std::string i128(__int128 value);

// Any built-in integer in decimal.
template <std::integral T>
std::string number(T value) {
    if constexpr (std::same_as<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_signed_v<T>) {
        return i128(static_cast<__int128>(value));
    } else {
        return u128(static_cast<unsigned __int128>(value));
    }
}

// `Some(<form of value>)` or `None`; `form` turns the value into its form.
template <typename T, typename Form>
std::string optional(const std::optional<T>& value, Form&& form) {
    if (!value) {
        return "None";
    }
    return "Some(" + std::string(std::forward<Form>(form)(*value)) + ")";
}

// `Name(a, b, ...)`: a kind with unnamed fields, each given in its own form.
template <typename... Parts>
std::string tuple(std::string_view name, const Parts&... parts) {
    std::string out(name);
    out += '(';
    bool first = true;
    ((out += (first ? "" : ", "), out += std::string_view(parts), first = false), ...);
    out += ')';
    return out;
}

// `Name { a: x, b: y }`, or `Name` alone when no field is added.
class Record {
public:
    explicit Record(std::string_view name) : out_(name) {}

    Record& field(std::string_view name, std::string_view form) {
        out_ += fields_ == 0 ? " { " : ", ";
        out_ += name;
        out_ += ": ";
        out_ += form;
        ++fields_;
        return *this;
    }

    std::string str() const { return fields_ == 0 ? out_ : out_ + " }"; }

private:
    std::string out_;
    std::size_t fields_ = 0;
};

}  // namespace korvane::platform::diag
