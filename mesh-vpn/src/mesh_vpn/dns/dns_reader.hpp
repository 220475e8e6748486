// One strict pass over a DNS message (RFC 1035 with the EDNS(0) OPT record of
// RFC 6891): names, questions and records read through one `DnsReader`,
// which refuses more than the standard does so that hostile bytes cost
// bounded work. A name holds at most 255 wire bytes and 127 label or pointer
// steps; a compression pointer may only go back to an offset where this
// reader already read a name step (a label length byte, a pointer or the
// root byte), in an earlier name or earlier in the same one. The reader
// keeps those offsets in a map of one bit per message byte in fixed storage,
// so reading allocates nothing. Record data is checked by type (the table
// in `DnsReader::read_record`). Names come out in uncompressed wire form
// with ASCII letters lowered, so comparing them is comparing bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane::mesh_vpn::dns {

inline constexpr std::size_t kDnsHeaderBytes = 12;
// No DNS transport carries a longer message (TCP frames it with a 16-bit
// length).
inline constexpr std::size_t kMaxDnsMessageBytes = 65535;
inline constexpr std::size_t kMaxDnsNameBytes = 255;
// Label and pointer steps of one name before its root byte.
inline constexpr std::size_t kMaxDnsNameSteps = 127;

// Masks of the header's flags word.
inline constexpr std::uint16_t kDnsFlagQr = 0x8000;
inline constexpr std::uint16_t kDnsFlagOpcode = 0x7800;
inline constexpr std::uint16_t kDnsFlagAa = 0x0400;
inline constexpr std::uint16_t kDnsFlagTc = 0x0200;
inline constexpr std::uint16_t kDnsFlagRd = 0x0100;
inline constexpr std::uint16_t kDnsFlagRa = 0x0080;
inline constexpr std::uint16_t kDnsFlagRcode = 0x000F;

// Record types whose data the reader checks.
inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeNs = 2;
inline constexpr std::uint16_t kDnsTypeCname = 5;
inline constexpr std::uint16_t kDnsTypeSoa = 6;
inline constexpr std::uint16_t kDnsTypePtr = 12;
inline constexpr std::uint16_t kDnsTypeMx = 15;
inline constexpr std::uint16_t kDnsTypeTxt = 16;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;
inline constexpr std::uint16_t kDnsTypeSrv = 33;
inline constexpr std::uint16_t kDnsTypeDname = 39;
inline constexpr std::uint16_t kDnsTypeOpt = 41;
inline constexpr std::uint16_t kDnsTypeRrsig = 46;
inline constexpr std::uint16_t kDnsTypeNsec = 47;
inline constexpr std::uint16_t kDnsTypeSvcb = 64;
inline constexpr std::uint16_t kDnsTypeHttps = 65;

inline constexpr std::uint16_t kDnsClassIn = 1;

// Big-endian fields of a message; the caller checks the bounds.
inline std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

inline std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{read_u16(bytes, at)} << 16) | read_u16(bytes, at + 2);
}

inline void write_u16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// A name in uncompressed wire form (length-prefixed labels ending with the
// root byte 0), ASCII letters lowered; 1 to 255 bytes once read.
class DnsName {
public:
    std::span<const std::uint8_t> wire() const { return {bytes_.data(), length_}; }
    std::size_t size() const { return length_; }
    bool is_root() const { return length_ == 1; }

    friend bool operator==(const DnsName& a, const DnsName& b) {
        return a.length_ == b.length_ && std::equal(a.bytes_.begin(), a.bytes_.begin() + a.length_, b.bytes_.begin());
    }

private:
    friend class DnsReader;
    std::array<std::uint8_t, kMaxDnsNameBytes> bytes_{};
    std::uint8_t length_ = 0;
};

struct DnsQuestion {
    DnsName name;
    std::uint16_t qtype = 0;
    std::uint16_t qclass = 0;
    friend bool operator==(const DnsQuestion&, const DnsQuestion&) = default;
};

// What reading a record gives besides its owner name: offsets are from the
// message's start.
struct DnsRecord {
    std::uint16_t type = 0;
    std::uint16_t record_class = 0;
    std::uint32_t ttl = 0;
    std::size_t class_offset = 0;
    std::size_t data_begin = 0;
    std::size_t data_end = 0;
    bool owner_is_root = false;
};

// The state of one pass over one message, starting after the header. Every
// name of the message must be read through the same reader for pointers to
// resolve. A message longer than kMaxDnsMessageBytes cannot be read: every
// read fails. Each read either succeeds and moves past what it read, or
// fails, after which the reader's offset is meaningless; a failed read
// means the message is malformed.
class DnsReader {
public:
    explicit DnsReader(std::span<const std::uint8_t> message) noexcept;
    DnsReader(const DnsReader&) = delete;
    DnsReader& operator=(const DnsReader&) = delete;

    std::span<const std::uint8_t> message() const { return message_; }
    std::size_t offset() const { return offset_; }

    bool read_name(DnsName& out) noexcept;
    bool skip_name() noexcept;

    // The name, then type and class.
    bool read_question(DnsQuestion& out) noexcept;
    bool skip_question() noexcept;

    // The owner name, type, class, TTL and data length, the data inside the
    // message and passing the rule of its type:
    //   A                      exactly 4 bytes
    //   AAAA                   exactly 16 bytes
    //   NS, CNAME, PTR, DNAME  one name ending exactly at the data's end
    //   MX                     at least 2 bytes, then such a name
    //   SRV                    at least 6 bytes, then such a name
    //   SOA                    two names, neither ending past the data, then
    //                          exactly 20 bytes
    //   TXT                    character-strings filling the data exactly
    //   OPT                    options (code, length, value) filling the data
    //                          exactly
    //   RRSIG                  over 18 bytes, a signer name at data offset
    //                          18 and at least one byte after it
    //   NSEC                   a next-owner name, then type-bitmap windows
    //                          (number, length 1 to 32, bitmap) filling the
    //                          rest exactly, numbers strictly increasing
    //   SVCB, HTTPS            at least 2 bytes, a target name, then
    //                          parameters (key, length, value) filling the
    //                          rest exactly, keys strictly increasing
    //   any other type         any data
    bool read_record(DnsRecord& out) noexcept;
    // The same, with the owner name copied out.
    bool read_record(DnsRecord& out, DnsName& owner) noexcept;

private:
    // Reads the name at the current offset; its wire length, 0 on failure.
    std::size_t name_at_offset(DnsName* out) noexcept;
    bool record(DnsRecord& out, DnsName* owner) noexcept;
    bool data_follows_rule(std::uint16_t type, std::size_t begin, std::size_t end) noexcept;
    // A name starting at `at` inside record data; false when it cannot be
    // read or ends past `end`.
    bool name_within(std::size_t at, std::size_t end) noexcept;

    // A pointer target whose name was read to its end before: its wire
    // length and steps from there to the root byte (both without it).
    // Reading from there again walks the same steps, so a name that points
    // there is checked against these without the walk.
    static constexpr std::uint8_t kNoTarget = 0xFF;
    struct KnownTarget {
        std::uint16_t offset = 0;
        std::uint8_t length = 0;
        std::uint8_t steps = kNoTarget;
    };
    static constexpr std::size_t kKnownTargets = 16;

    void mark(std::size_t at) noexcept { label_starts_[at >> 6] |= std::uint64_t{1} << (at & 63); }
    bool marked(std::size_t at) const noexcept { return (label_starts_[at >> 6] >> (at & 63)) & 1; }

    std::span<const std::uint8_t> message_;
    std::size_t offset_ = kDnsHeaderBytes;
    std::array<KnownTarget, kKnownTargets> known_targets_{};
    // Only the words that cover the message are cleared and used.
    std::array<std::uint64_t, kMaxDnsMessageBytes / 64 + 1> label_starts_;
};

}  // namespace korvane::mesh_vpn::dns
