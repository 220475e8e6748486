/*
 * Decides whether a unicast query can be answered by multicast DNS, and rebuilds a multicast
 * answer as a unicast one. Translation checks the query itself through read_multicast_question, so
 * its caller need not test first. It parses the answer for its header and question, then walks it
 * with a DnsReader to find the record data. The output starts as the query's own header and
 * question, grows record by record, and gets its answer count last.
 */
#include "mesh_vpn/dns/multicast_answer.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "mesh_vpn/dns/dns_message.hpp"

namespace korvane::mesh_vpn::dns {

namespace {

// QR, opcode and TC.
constexpr std::uint16_t kStandardQueryMask = 0xFA00;
constexpr std::uint16_t kCacheFlushBit = 0x8000;
constexpr std::string_view kLocalLabel = "local";

// Hops from length byte to length byte, leaving `last` at the final label: for "nas.local" it
// stops at 0 and 4, and wire[4] is 5. The root name never enters the loop, so `last` stays at
// wire.size() and the name is refused. Plain byte comparison is enough because a read DnsName has
// its letters lowered.
bool last_label_is_local(const DnsName& name) {
    const auto wire = name.wire();
    std::size_t last = wire.size();
    for (std::size_t at = 0; wire[at] != 0; at += 1 + wire[at])
        last = at;
    if (last == wire.size() || wire[last] != kLocalLabel.size()) return false;
    return std::equal(kLocalLabel.begin(), kLocalLabel.end(), wire.begin() + static_cast<std::ptrdiff_t>(last + 1));
}

// Needs 4 bytes for A; any other type is taken as AAAA and needs 16.
bool usable_address(std::uint16_t type, std::span<const std::uint8_t> address) {
    if (type == kDnsTypeA) {
        const bool unspecified = std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; });
        const bool broadcast = std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0xFF; });
        const bool loopback = address[0] == 127;
        const bool link_local = address[0] == 169 && address[1] == 254;
        const bool multicast = (address[0] & 0xF0) == 0xE0;
        return !(unspecified || broadcast || loopback || link_local || multicast);
    }
    const bool high_zero = std::all_of(address.begin(), address.end() - 1, [](std::uint8_t b) { return b == 0; });
    const bool unspecified_or_loopback = high_zero && address[15] <= 1;
    const bool multicast = address[0] == 0xFF;
    // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
    const bool link_local = address[0] == 0xFE && (address[1] & 0xC0) == 0x80;
    return !(unspecified_or_loopback || multicast || link_local);
}

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

std::optional<DnsQuestion> read_multicast_question(std::span<const std::uint8_t> query) {
    // Every refusal gives nothing, so a question count other than one may be
    // refused before the parse.
    if (query.size() < kDnsHeaderBytes || read_u16(query, 4) != 1) return std::nullopt;
    auto parsed = parse_dns_message(query);
    if (!parsed || (parsed->flags & kStandardQueryMask) != 0) return std::nullopt;
    const DnsQuestion& question = parsed->questions.front();
    if (question.qclass != kDnsClassIn || (question.qtype != kDnsTypeA && question.qtype != kDnsTypeAaaa)) {
        return std::nullopt;
    }
    if (!last_label_is_local(question.name)) return std::nullopt;
    return question;
}

bool is_multicast_question(std::span<const std::uint8_t> query) {
    return read_multicast_question(query).has_value();
}

std::optional<std::vector<std::uint8_t>> translate_multicast_answer(std::span<const std::uint8_t> query,
                                                                    std::span<const std::uint8_t> answer) {
    const auto question = read_multicast_question(query);
    if (!question) return std::nullopt;
    const auto parsed = parse_dns_message(answer);
    // One masked comparison covers QR, opcode and TC: 0x8400 gives 0x8000 and passes, 0x8600 gives
    // 0x8200 and fails.
    if (!parsed || parsed->id != read_u16(query, 0) || (parsed->flags & kStandardQueryMask) != kDnsFlagQr ||
        response_code(*parsed) != 0 || parsed->questions.size() != 1 || parsed->questions.front() != *question) {
        return std::nullopt;
    }

    DnsReader query_reader(query);
    if (!query_reader.skip_question()) return std::nullopt;
    std::vector<std::uint8_t> unicast(query.begin(),
                                      query.begin() + static_cast<std::ptrdiff_t>(query_reader.offset()));
    write_u16(unicast, 2, static_cast<std::uint16_t>((read_u16(query, 2) & kDnsFlagRd) | kDnsFlagQr | kDnsFlagRa));
    // Bytes 6 to 11 hold the answer, authority and additional counts. The copy ends with the
    // question, so the query's own counts could promise records that were not copied.
    std::fill(unicast.begin() + 6, unicast.begin() + 12, std::uint8_t{0});

    DnsReader reader(answer);
    // This also marks the offsets of the question's name; without it, an owner name compressed to
    // a pointer at offset 12 could not be read.
    if (!reader.skip_question()) return std::nullopt;
    const auto name = question->name.wire();
    std::uint16_t appended = 0;
    DnsRecord record;
    DnsName owner;
    for (std::size_t i = 0; i < parsed->answer_count && appended < kMaxMulticastAnswerRecords; ++i) {
        if (!reader.read_record(record, owner)) return std::nullopt;
        // In multicast DNS a TTL of 0 withdraws a record, so such an address must not reach the
        // client.
        if (owner != question->name || record.type != question->qtype ||
            (record.record_class & ~kCacheFlushBit) != kDnsClassIn || record.ttl == 0) {
            continue;
        }
        const std::size_t data_length = record.data_end - record.data_begin;
        if (data_length != (record.type == kDnsTypeA ? 4u : 16u)) return std::nullopt;
        const auto address = answer.subspan(record.data_begin, data_length);
        if (!usable_address(record.type, address)) continue;
        // The 10 bytes are type, class, TTL and data length. With a 255-byte name, header and
        // question take 271 bytes and each AAAA record 281, so 13 records fit (3,924 bytes) and a
        // 14th refuses the whole answer instead of shortening it.
        if (unicast.size() + name.size() + 10 + data_length > kMaxMulticastAnswerBytes) return std::nullopt;
        unicast.insert(unicast.end(), name.begin(), name.end());
        append_u16(unicast, record.type);
        append_u16(unicast, kDnsClassIn);
        const std::uint32_t ttl = std::min(record.ttl, kMaxMulticastAnswerTtl);
        append_u16(unicast, static_cast<std::uint16_t>(ttl >> 16));
        append_u16(unicast, static_cast<std::uint16_t>(ttl));
        append_u16(unicast, static_cast<std::uint16_t>(data_length));
        unicast.insert(unicast.end(), address.begin(), address.end());
        ++appended;
    }
    if (appended == 0) return std::nullopt;
    write_u16(unicast, 6, appended);
    return unicast;
}

}  // namespace korvane::mesh_vpn::dns
