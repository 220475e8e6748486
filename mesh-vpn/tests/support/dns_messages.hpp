// Test helper: DNS messages made byte by byte, for the tests, fuzz seeds and
// hostile inputs of the DNS code. Written from RFC 1035 directly, without
// the code under test: names from dotted text, sections appended in order
// with their header counts kept, and raw bytes for messages no encoder
// would make.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::test_support::dns {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes u16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

inline Bytes u32(std::uint32_t value) {
    return cat({u16(static_cast<std::uint16_t>(value >> 16)), u16(static_cast<std::uint16_t>(value))});
}

inline Bytes text_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// "nas.home.test" (or "nas.home.test.") in wire form; "" and "." are the
// root name.
inline Bytes wire_name(std::string_view dotted) {
    Bytes out;
    while (!dotted.empty() && dotted != ".") {
        const auto dot = dotted.find('.');
        const auto label = dotted.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    out.push_back(0);
    return out;
}

// A compression pointer to `offset`.
inline Bytes pointer(std::uint16_t offset) {
    return {static_cast<std::uint8_t>(0xC0 | (offset >> 8)), static_cast<std::uint8_t>(offset)};
}

// A character-string of TXT data.
inline Bytes character_string(std::string_view text) {
    return cat({Bytes{static_cast<std::uint8_t>(text.size())}, text_bytes(text)});
}

class MessageBuilder {
public:
    MessageBuilder(std::uint16_t id, std::uint16_t flags) : bytes_(cat({u16(id), u16(flags), Bytes(8, 0)})) {}

    // Where the next bytes go.
    std::uint16_t offset() const { return static_cast<std::uint16_t>(bytes_.size()); }

    MessageBuilder& question(const Bytes& name, std::uint16_t type, std::uint16_t qclass = 1) {
        append(cat({name, u16(type), u16(qclass)}));
        return count(4);
    }
    MessageBuilder& answer(const Bytes& owner, std::uint16_t type, const Bytes& data, std::uint32_t ttl = 300,
                           std::uint16_t rclass = 1) {
        append(record(owner, type, data, ttl, rclass));
        return count(6);
    }
    MessageBuilder& authority(const Bytes& owner, std::uint16_t type, const Bytes& data, std::uint32_t ttl = 300,
                              std::uint16_t rclass = 1) {
        append(record(owner, type, data, ttl, rclass));
        return count(8);
    }
    MessageBuilder& additional(const Bytes& owner, std::uint16_t type, const Bytes& data, std::uint32_t ttl = 0,
                               std::uint16_t rclass = 1) {
        append(record(owner, type, data, ttl, rclass));
        return count(10);
    }
    // An OPT record owned by the root: the UDP payload size in the class
    // field, the extended code and flags in the TTL.
    MessageBuilder& opt(std::uint16_t udp_size, std::uint32_t ttl = 0, const Bytes& options = {}) {
        return additional({0}, 41, options, ttl, udp_size);
    }
    MessageBuilder& raw(const Bytes& more) {
        append(more);
        return *this;
    }
    // Header counts as given, whatever the sections hold.
    MessageBuilder& counts(std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
        const Bytes c = cat({u16(qd), u16(an), u16(ns), u16(ar)});
        std::copy(c.begin(), c.end(), bytes_.begin() + 4);
        return *this;
    }

    const Bytes& bytes() const { return bytes_; }
    operator Bytes() const { return bytes_; }
    // For a builder that lives until the end of the full expression.
    operator std::span<const std::uint8_t>() const { return bytes_; }

    static Bytes record(const Bytes& owner, std::uint16_t type, const Bytes& data, std::uint32_t ttl = 300,
                        std::uint16_t rclass = 1) {
        return cat({owner, u16(type), u16(rclass), u32(ttl), u16(static_cast<std::uint16_t>(data.size())), data});
    }

private:
    void append(const Bytes& more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
    MessageBuilder& count(std::size_t at) {
        const auto value = static_cast<std::uint16_t>(((bytes_[at] << 8) | bytes_[at + 1]) + 1);
        bytes_[at] = static_cast<std::uint8_t>(value >> 8);
        bytes_[at + 1] = static_cast<std::uint8_t>(value);
        return *this;
    }

    Bytes bytes_;
};

// A standard query with RD set for one question.
inline Bytes query(std::uint16_t id, std::string_view name, std::uint16_t type) {
    return MessageBuilder(id, 0x0100).question(wire_name(name), type);
}

inline std::string hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

inline Bytes from_hex(std::string_view text) {
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

}  // namespace korvane::test_support::dns
