/*
 * Turns raw DNS bytes into a small summary and bases the query check, the answer check and the
 * failure classification on it. One internal parser walks the whole message through a `DnsReader`,
 * and the strict checks differ in whether they keep more than the first question. The payload size
 * rewrite and the question key walk the message themselves and stop as soon as they have what they
 * need, so they accept messages that the full parser refuses. The server-failure builder runs the
 * strict query check first and relies on its result when it copies the header and question.
 */
#include "mesh_vpn/dns/dns_message.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "relay/crypto/blake3_hasher.hpp"

namespace korvane::mesh_vpn::dns {

using errors::protocol_error;
using errors::ServiceError;

namespace {

// A root name of 1 byte, then 2 bytes each of type and class.
constexpr std::size_t kSmallestQuestionBytes = 5;
// A root owner name of 1 byte, then 10 fixed bytes: type 2, class 2, TTL 4 and data length 2.
constexpr std::size_t kSmallestRecordBytes = 11;
constexpr std::uint16_t kServerFailure = 2;
constexpr std::uint16_t kNameError = 3;

constexpr std::string_view kQueryLengthInvalid = "strict Home DNS query length is invalid";
constexpr std::string_view kQueryMalformed = "strict Home DNS query is malformed";
constexpr std::string_view kNotOneQuestion = "strict Home DNS requires one complete question";
constexpr std::string_view kResponseMismatch = "strict Home DNS response does not match query";
constexpr std::string_view kQuestionMalformed = "strict Home DNS question is malformed";

// The members stand in header order, because `header_counts` fills them by position; swapping two
// would silently swap the sections.
struct HeaderCounts {
    std::uint16_t questions, answers, authorities, additionals;
};

// Reads up to byte 11, so callers must first make sure that the message holds the 12 header bytes.
HeaderCounts header_counts(std::span<const std::uint8_t> message) {
    return {read_u16(message, 4), read_u16(message, 6), read_u16(message, 8), read_u16(message, 10)};
}

// The parser. Questions after the first are kept only when `keep_questions`
// is set; without it `out.questions` holds the first question alone (the
// strict query check refuses messages of more, and so allocates nothing for
// them either).
bool parse_into(std::span<const std::uint8_t> message, ParsedDnsMessage& out, bool keep_questions) {
    if (message.size() < kDnsHeaderBytes || message.size() > kMaxDnsMessageBytes) return false;
    const HeaderCounts counts = header_counts(message);
    const std::size_t records = std::size_t{counts.answers} + counts.authorities + counts.additionals;
    // Bounds the work by the real size before any list grows. One question and two records need at
    // least 12 + 5 + 22 = 39 bytes; a bare header claiming 65,535 questions is refused here.
    if (message.size() < kDnsHeaderBytes + kSmallestQuestionBytes * counts.questions + kSmallestRecordBytes * records) {
        return false;
    }
    DnsReader reader(message);
    for (std::size_t i = 0; i < counts.questions; ++i) {
        if (i == 0 || keep_questions) {
            DnsQuestion question;
            if (!reader.read_question(question)) return false;
            out.questions.push_back(question);
        } else if (!reader.skip_question()) {
            return false;
        }
    }
    // One record serves all three sections, since each successful read overwrites its fields.
    DnsRecord record;
    for (std::size_t i = 0; i < counts.answers; ++i) {
        if (!reader.read_record(record) || record.type == kDnsTypeOpt) return false;
    }
    for (std::size_t i = 0; i < counts.authorities; ++i) {
        if (!reader.read_record(record) || record.type == kDnsTypeOpt) return false;
        if (record.type == kDnsTypeSoa) out.authority_has_soa = true;
    }
    bool seen_opt = false;
    for (std::size_t i = 0; i < counts.additionals; ++i) {
        if (!reader.read_record(record)) return false;
        if (record.type == kDnsTypeOpt) {
            // A second OPT record, or one with an owner other than the root, makes the whole
            // message invalid and is not merely skipped.
            if (seen_opt || !record.owner_is_root) return false;
            seen_opt = true;
            // An OPT record uses its TTL field for other data, with the upper response code bits
            // in the top byte: a TTL of 0x01000000 gives 1, which `response_code` turns into 16
            // when the header's code is 0.
            out.extended_rcode = static_cast<std::uint8_t>(record.ttl >> 24);
        }
    }
    // Ending short of the message size means bytes that no header count accounts for.
    if (reader.offset() != message.size()) return false;
    // Filled only once everything has been read. After a failure `out` may hold some questions but
    // no ID or flags, so callers drop it.
    out.id = read_u16(message, 0);
    out.flags = read_u16(message, 2);
    out.answer_count = counts.answers;
    return true;
}

}  // namespace

// The vector is first touched by the second question, which keeps messages of one question free of
// allocation.
void DnsQuestionList::push_back(const DnsQuestion& question) {
    if (size_ == 0) {
        first_ = question;
    } else {
        rest_.push_back(question);
    }
    ++size_;
}

bool operator==(const DnsQuestionList& a, const DnsQuestionList& b) {
    if (a.size_ != b.size_) return false;
    // With one question both `rest_` vectors are empty and `first_` alone decides; with none,
    // `first_` holds no question and is left out.
    return a.size_ == 0 || (a.first_ == b.first_ && a.rest_ == b.rest_);
}

std::uint16_t response_code(const ParsedDnsMessage& message) {
    return static_cast<std::uint16_t>((std::uint16_t{message.extended_rcode} << 4) | (message.flags & kDnsFlagRcode));
}

std::optional<ParsedDnsMessage> parse_dns_message(std::span<const std::uint8_t> message) {
    std::optional<ParsedDnsMessage> parsed(std::in_place);
    if (!parse_into(message, *parsed, true)) return std::nullopt;
    return parsed;
}

// The answer's TC bit is not tested, so a truncated answer still matches and is left to the
// classification. Names are lowered as they are read, so an answer that changes the case of the
// question's letters matches too.
bool answer_matches_query(const ParsedDnsMessage& query, const ParsedDnsMessage& answer) {
    return (query.flags & (kDnsFlagQr | kDnsFlagTc)) == 0 && (answer.flags & kDnsFlagQr) != 0 &&
           query.id == answer.id && (query.flags & kDnsFlagOpcode) == (answer.flags & kDnsFlagOpcode) &&
           query.questions == answer.questions;
}

DnsAnswerClassification classify_dns_answer(const ParsedDnsMessage& answer) {
    DnsAnswerClassification result;
    result.response_code = response_code(answer);
    // Flags 0x8182 carry code 2 and count as failed. Flags 0x8382 add the TC bit: the code is
    // still reported as 2, but `failed` stays false.
    if ((answer.flags & kDnsFlagTc) == 0 && result.response_code != 0 && result.response_code != kNameError) {
        result.failed = true;
        result.failure_kind = kDnsErrorResponseFailure;
    }
    return result;
}

std::expected<void, ServiceError> validate_strict_home_dns_query(std::span<const std::uint8_t> query) {
    // Tested apart from parsing to give its own error. A query of 1 to 11 bytes passes this line
    // and is then reported as malformed.
    if (query.empty() || query.size() > kMaxDnsMessageBytes) return protocol_error(std::string(kQueryLengthInvalid));
    ParsedDnsMessage parsed;
    if (!parse_into(query, parsed, false)) return protocol_error(std::string(kQueryMalformed));
    // The count comes from the header because the parser was told to keep only the first question:
    // `parsed.questions` would hold 1 entry for a message of 5. A bare header with no questions
    // parses and is refused here.
    if ((parsed.flags & (kDnsFlagQr | kDnsFlagTc)) != 0 || header_counts(query).questions != 1) {
        return protocol_error(std::string(kNotOneQuestion));
    }
    return {};
}

std::expected<DnsAnswerClassification, ServiceError> validate_dns_response_for_query(
    std::span<const std::uint8_t> query, std::span<const std::uint8_t> answer) {
    ParsedDnsMessage parsed_query;
    // Every question is kept on both sides, since the match compares the full lists. The query is
    // parsed first, so its error wins when both messages are bad.
    if (!parse_into(query, parsed_query, true)) return protocol_error(std::string(kQueryMalformed));
    ParsedDnsMessage parsed_answer;
    if (!parse_into(answer, parsed_answer, true) || !answer_matches_query(parsed_query, parsed_answer)) {
        return protocol_error(std::string(kResponseMismatch));
    }
    return classify_dns_answer(parsed_answer);
}

std::expected<std::vector<std::uint8_t>, ServiceError> build_dns_server_failure(std::span<const std::uint8_t> query) {
    if (auto valid = validate_strict_home_dns_query(query); !valid) return std::unexpected(std::move(valid.error()));
    // The check above only passes or refuses; the question is walked again to learn where it ends.
    DnsReader reader(query);
    if (!reader.skip_question()) return protocol_error(std::string(kQuestionMalformed));
    // For the name example.com (13 bytes on the wire) this copies 12 + 13 + 4 = 29 bytes. The copy
    // stands alone: a pointer in the first name could lead only back into that same name, a loop
    // the reader refuses.
    std::vector<std::uint8_t> answer(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(reader.offset()));
    // A query with flags 0x0100 (RD) gets 0x8182. Masking first drops every query bit other than
    // the opcode and RD.
    const auto flags = static_cast<std::uint16_t>((read_u16(query, 2) & (kDnsFlagOpcode | kDnsFlagRd)) | kDnsFlagQr |
                                                  kDnsFlagRa | kServerFailure);
    write_u16(answer, 2, flags);
    // Clears the three record counts at bytes 6 to 11, as the records were cut off; a count left
    // over would announce records that are not there.
    std::fill(answer.begin() + 6, answer.begin() + 12, std::uint8_t{0});
    return answer;
}

std::vector<std::uint8_t> clamp_edns_udp_payload_size(std::span<const std::uint8_t> message, std::uint16_t minimum,
                                                      std::uint16_t maximum) {
    // Copied up front so that every early exit hands back the same bytes.
    const std::vector<std::uint8_t> unchanged(message.begin(), message.end());
    if (message.size() < kDnsHeaderBytes) return unchanged;
    const HeaderCounts counts = header_counts(message);
    DnsReader reader(message);
    for (std::size_t i = 0; i < counts.questions; ++i) {
        if (!reader.skip_question()) return unchanged;
    }
    DnsRecord record;
    // Only walks past these sections; an OPT record here is neither changed nor refused, unlike in
    // the full parser.
    for (std::size_t i = 0; i < std::size_t{counts.answers} + counts.authorities; ++i) {
        if (!reader.read_record(record)) return unchanged;
    }
    for (std::size_t i = 0; i < counts.additionals; ++i) {
        if (!reader.read_record(record)) return unchanged;
        if (record.type != kDnsTypeOpt) continue;
        // For OPT the class field holds the payload size. With limits 512 and 1232, 4096 becomes
        // 1232 and 1000 stays. The first OPT record ends the walk in either case.
        const std::uint16_t size = std::clamp(record.record_class, minimum, maximum);
        if (size == record.record_class) return unchanged;
        std::vector<std::uint8_t> rewritten = unchanged;
        // Overwrites two bytes in place. The length does not change, so compression pointers
        // elsewhere in the message keep their targets.
        write_u16(rewritten, record.class_offset, size);
        return rewritten;
    }
    return unchanged;
}

std::optional<DnsQuestionKey> parse_dns_message_single_question(std::span<const std::uint8_t> message, bool response) {
    if (message.size() < kDnsHeaderBytes) return std::nullopt;
    const std::uint16_t flags = read_u16(message, 2);
    // Checking the direction keeps a query from being taken for an answer, as the key itself does
    // not record the QR bit.
    if (((flags & kDnsFlagQr) != 0) != response || read_u16(message, 4) != 1) return std::nullopt;
    DnsReader reader(message);
    DnsQuestion question;
    if (!reader.read_question(question)) return std::nullopt;
    // Name length, name, type and class, as they are hashed.
    std::array<std::uint8_t, 2 + kMaxDnsNameBytes + 4> input{};
    const auto name = question.name.wire();
    write_u16(input, 0, static_cast<std::uint16_t>(name.size()));
    std::copy(name.begin(), name.end(), input.begin() + 2);
    write_u16(input, 2 + name.size(), question.qtype);
    write_u16(input, 4 + name.size(), question.qclass);
    DnsQuestionKey key;
    // Hashes only the filled part: 2 + 13 + 4 = 19 bytes for example.com. The unused tail of the
    // buffer stays out of the digest.
    key.digest = relay::crypto::blake3_hash(std::span<const std::uint8_t>(input.data(), name.size() + 6));
    key.id = read_u16(message, 0);
    key.opcode_bits = flags & kDnsFlagOpcode;
    return key;
}

}  // namespace korvane::mesh_vpn::dns
