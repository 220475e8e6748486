// The strict DNS message parser and the checks and rewrites built on it, as
// every DNS path of the VPN uses them: the admission check of a Home
// client's query, the check of an upstream answer against its query, the
// locally built server-failure answer, the EDNS(0) UDP payload size rewrite
// and the question key that pairs a query with its answer. Pure functions
// of the bytes given: no input or output, no state kept between calls.
// Nothing throws; a refusal is an empty result or a `ServiceError::Protocol`.
// The query check, the answer check and the question key allocate nothing
// for messages of one question (only an error's text is allocated).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "mesh_vpn/dns/dns_reader.hpp"
#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::dns {

// A message's questions in order; the first is held inline.
class DnsQuestionList {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const DnsQuestion& operator[](std::size_t index) const { return index == 0 ? first_ : rest_[index - 1]; }
    const DnsQuestion& front() const { return first_; }

    void push_back(const DnsQuestion& question);

    class Iterator {
    public:
        using value_type = DnsQuestion;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        Iterator(const DnsQuestionList* list, std::size_t index) : list_(list), index_(index) {}
        const DnsQuestion& operator*() const { return (*list_)[index_]; }
        const DnsQuestion* operator->() const { return &(*list_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++index_;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

    private:
        const DnsQuestionList* list_ = nullptr;
        std::size_t index_ = 0;
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size_}; }

    // Same length, equal element by element.
    friend bool operator==(const DnsQuestionList& a, const DnsQuestionList& b);

private:
    DnsQuestion first_;
    std::vector<DnsQuestion> rest_;
    std::size_t size_ = 0;
};

// What `parse_dns_message` keeps of a message; record contents other than
// these are checked and then discarded.
struct ParsedDnsMessage {
    DnsQuestionList questions;  // exactly QDCOUNT entries
    std::uint16_t id = 0;
    std::uint16_t flags = 0;         // the raw flags word
    std::uint16_t answer_count = 0;  // ANCOUNT as the header gives it
    bool authority_has_soa = false;
    // The top byte of the OPT record's TTL; 0 without an OPT record.
    std::uint8_t extended_rcode = 0;
};

// The 12-bit response code: extended_rcode << 4 | flags & 0x000F.
std::uint16_t response_code(const ParsedDnsMessage& message);

// The message when it keeps every rule, else nothing:
// - at least 12 bytes, and at least 12 + 5 × QDCOUNT + 11 × (ANCOUNT +
//   NSCOUNT + ARCOUNT) bytes (tested before anything is read);
// - every question and record reads (`DnsReader`);
// - no OPT record in the answer or authority section; in the additional
//   section at most one, owned by the root name;
// - nothing after the last record.
std::optional<ParsedDnsMessage> parse_dns_message(std::span<const std::uint8_t> message);

// The answer belongs to the query: the query has QR and TC clear, the answer
// has QR set, and both have the same ID, opcode and question list.
bool answer_matches_query(const ParsedDnsMessage& query, const ParsedDnsMessage& answer);

// The failure kind of an answer that reports an error response code.
inline constexpr std::uint8_t kDnsErrorResponseFailure = 3;

struct DnsAnswerClassification {
    std::uint16_t response_code = 0;  // 12 bits
    bool failed = false;
    std::optional<std::uint8_t> failure_kind;  // kDnsErrorResponseFailure when failed
    friend bool operator==(const DnsAnswerClassification&, const DnsAnswerClassification&) = default;
};

// A truncated answer has not failed, whatever its code; otherwise every
// code but 0 (no error) and 3 (name error) is a failure.
DnsAnswerClassification classify_dns_answer(const ParsedDnsMessage& answer);

// A Home client's query for strict Home DNS: 1 to 65,535 bytes ("strict Home
// DNS query length is invalid"), parses ("strict Home DNS query is
// malformed"), QR and TC clear and exactly one question ("strict Home DNS
// requires one complete question"). Opcode, type and class are free.
std::expected<void, errors::ServiceError> validate_strict_home_dns_query(std::span<const std::uint8_t> query);

// An upstream answer held against its query: the query must parse ("strict
// Home DNS query is malformed"); the answer must parse and match it
// (`answer_matches_query`; "strict Home DNS response does not match
// query"). Then the answer's classification.
std::expected<DnsAnswerClassification, errors::ServiceError> validate_dns_response_for_query(
    std::span<const std::uint8_t> query, std::span<const std::uint8_t> answer);

// The server-failure answer the host gives for a valid query it cannot
// answer: the query's header and first question (any later records, an OPT
// record too, dropped), QR and RA set, opcode and RD kept, AA, TC, Z, AD and
// CD clear, RCODE 2, ID and QDCOUNT as in the query, the other counts 0.
// The strict query check's error for a query that fails it.
std::expected<std::vector<std::uint8_t>, errors::ServiceError> build_dns_server_failure(
    std::span<const std::uint8_t> query);

// The EDNS(0) UDP payload size a message advertises, clamped to [minimum,
// maximum] (minimum <= maximum): a copy with the OPT record's class field
// rewritten, or the message as it is when the size is already inside, the
// message has no OPT record among its additional records, or its sections
// up to that record cannot be read.
std::vector<std::uint8_t> clamp_edns_udp_payload_size(std::span<const std::uint8_t> message, std::uint16_t minimum,
                                                      std::uint16_t maximum);

// Pairs a query with its answer: the digest of the one question, with the
// message's ID and opcode bits. A query and its answer give equal keys.
struct DnsQuestionKey {
    // BLAKE3 over: name length (16-bit big-endian), the lowered wire name,
    // qtype and qclass (each 16-bit big-endian).
    std::array<std::uint8_t, 32> digest{};
    std::uint16_t id = 0;
    std::uint16_t opcode_bits = 0;  // flags & 0x7800
    friend bool operator==(const DnsQuestionKey&, const DnsQuestionKey&) = default;
};

// The key of a message of at least 12 bytes whose QR bit is `response` and
// which has exactly one question that reads; nothing otherwise. Nothing
// after the question is looked at.
std::optional<DnsQuestionKey> parse_dns_message_single_question(std::span<const std::uint8_t> message, bool response);

}  // namespace korvane::mesh_vpn::dns
