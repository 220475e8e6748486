// Test helper: runs every DNS message operation on a message, with a
// partner query and answer for the operations that take two messages, and
// checks what must hold whatever the bytes: a parsed message has as many
// questions as its header claims, a valid query gets a server-failure
// answer that parses and answers it, a rewrite keeps the length, a built
// answer parses. The fuzz target and the tests' sweep over every prefix and
// single-bit flip of a corpus share it; under the sanitizers that sweep is
// the hostile-input run of the corpus.
#pragma once

#include <span>
#include <string_view>

#include "mesh_vpn/dns/dns_message.hpp"
#include "mesh_vpn/dns/multicast_answer.hpp"
#include "mesh_vpn/gateway/dns_upstreams.hpp"
#include "support/dns_messages.hpp"

namespace korvane::test_support::dns {

// Reads every question and record of a message twice, copying names out in
// one reader (which walks every name step) and skipping them in the other
// (which may take a pointer's known target without the walk): both must
// succeed and fail together and stop at the same offsets.
inline bool copied_and_skipped_names_agree(std::span<const std::uint8_t> bytes) {
    namespace m = mesh_vpn::dns;
    if (bytes.size() < m::kDnsHeaderBytes) return true;
    m::DnsReader copying(bytes);
    m::DnsReader skipping(bytes);
    m::DnsQuestion question;
    m::DnsRecord copied;
    m::DnsRecord skipped;
    m::DnsName owner;
    const std::size_t questions = (bytes[4] << 8) | bytes[5];
    const std::size_t records =
        std::size_t((bytes[6] << 8) | bytes[7]) + ((bytes[8] << 8) | bytes[9]) + ((bytes[10] << 8) | bytes[11]);
    for (std::size_t i = 0; i < questions + records; ++i) {
        const bool a = i < questions ? copying.read_question(question) : copying.read_record(copied, owner);
        const bool b = i < questions ? skipping.skip_question() : skipping.read_record(skipped);
        if (a != b) return false;
        if (!a) return true;
        if (copying.offset() != skipping.offset()) return false;
        if (i >= questions && owner.is_root() != skipped.owner_is_root) return false;
    }
    return true;
}

// Empty when everything held; otherwise what did not.
inline std::string_view check_every_operation(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> query,
                                              std::span<const std::uint8_t> answer) {
    namespace m = mesh_vpn::dns;
    if (!copied_and_skipped_names_agree(bytes)) return "copied and skipped names agree";
    if (const auto parsed = m::parse_dns_message(bytes)) {
        if (parsed->questions.size() != std::size_t((bytes[4] << 8) | bytes[5])) return "question count";
    }
    const bool strict = m::validate_strict_home_dns_query(bytes).has_value();
    const auto failure = m::build_dns_server_failure(bytes);
    if (failure.has_value() != strict) return "server failure built exactly for valid queries";
    if (failure) {
        const auto checked = m::validate_dns_response_for_query(bytes, *failure);
        if (!checked || checked->response_code != 2 || !checked->failed) return "server failure answers its query";
        if (!m::parse_dns_message_single_question(bytes, false)) return "a valid query has a question key";
    }
    (void)m::validate_dns_response_for_query(query, bytes);
    (void)m::validate_dns_response_for_query(bytes, answer);
    if (m::clamp_edns_udp_payload_size(bytes, 0, 4096).size() != bytes.size() ||
        m::clamp_edns_udp_payload_size(bytes, 4096, 4096).size() != bytes.size()) {
        return "payload size rewrite keeps the length";
    }
    (void)m::parse_dns_message_single_question(bytes, true);
    if (m::read_multicast_question(bytes).has_value() != m::is_multicast_question(bytes)) return "multicast test";
    for (const auto& translated :
         {m::translate_multicast_answer(bytes, answer), m::translate_multicast_answer(query, bytes)}) {
        if (translated && (!m::parse_dns_message(*translated) || translated->size() > m::kMaxMulticastAnswerBytes)) {
            return "translated answer parses and fits";
        }
    }
    if (const auto empty = mesh_vpn::gateway::empty_aaaa_answer(bytes); empty && empty->size() > bytes.size()) {
        return "empty AAAA answer is no longer than its query";
    }
    return {};
}

}  // namespace korvane::test_support::dns
