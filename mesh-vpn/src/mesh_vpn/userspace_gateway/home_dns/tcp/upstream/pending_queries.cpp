/*
 * Keeps three containers in step for each pending query: the entry map, the deadline index and the
 * TCP key set. Registration runs `next_sequence` and then `insert`, which relies on that check: a
 * duplicate key would add a second deadline for an entry the map refuses.
 * `take_pending_home_dns_query` is the one way out and clears all three.
 */
#include "mesh_vpn/userspace_gateway/home_dns/tcp/upstream/pending_queries.hpp"

#include <array>
#include <limits>
#include <string>

#include "mesh_vpn/userspace_gateway/home_dns/tcp/resolver_loop.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

using errors::ServiceError;

std::size_t DnsQuestionKeyHash::operator()(const dns::DnsQuestionKey& key) const {
    std::array<std::uint8_t, 36> bytes{};
    std::copy(key.digest.begin(), key.digest.end(), bytes.begin());
    bytes[32] = static_cast<std::uint8_t>(key.id >> 8);
    bytes[33] = static_cast<std::uint8_t>(key.id);
    bytes[34] = static_cast<std::uint8_t>(key.opcode_bits >> 8);
    bytes[35] = static_cast<std::uint8_t>(key.opcode_bits);
    return hash_.hash_bytes(bytes);
}

PendingHomeDnsQueries::~PendingHomeDnsQueries() {
    for (auto& [key, entry] : entries_)
        if (entry.exchange) entry.exchange->abort();
}

// The pointer survives later insertions, rehashing included, but dangles once its entry is taken.
PendingHomeDnsQuery* PendingHomeDnsQueries::find(const dns::DnsQuestionKey& key) {
    const auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second;
}

std::expected<std::uint64_t, ServiceError> PendingHomeDnsQueries::next_sequence(const dns::DnsQuestionKey& key) {
    if (entries_.size() >= kHomeDnsPendingQueries || entries_.contains(key))
        return std::unexpected(ServiceError{ServiceError::Protocol{std::string(kHomeDnsPendingBoundText)}});
    // Refused before the increment, as wrapping to 0 would let numbers repeat; a refusal leaves
    // the counter unchanged.
    if (sequence_counter_ == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(ServiceError{ServiceError::State{std::string(kHomeDnsQueryGenerationText)}});
    return ++sequence_counter_;
}

void PendingHomeDnsQueries::insert(PendingHomeDnsQuery entry) {
    // The sequence keeps two queries with the same deadline apart: (t, 4) and (t, 5) are separate
    // index keys, and the older expires first.
    deadlines_.emplace(std::pair{entry.deadline, entry.sequence}, entry.key);
    const dns::DnsQuestionKey key = entry.key;
    entries_.emplace(key, std::move(entry));
}

std::optional<PendingHomeDnsQuery> PendingHomeDnsQueries::take_pending_home_dns_query(const dns::DnsQuestionKey& key) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    // Moved out before the erase, since its deadline and sequence are still needed to find the
    // index key.
    std::optional<PendingHomeDnsQuery> entry(std::move(found->second));
    entries_.erase(found);
    deadlines_.erase(std::pair{entry->deadline, entry->sequence});
    // Does nothing for a query never marked as sent over TCP.
    tcp_keys_.erase(key);
    return entry;
}

std::optional<dns::DnsQuestionKey> PendingHomeDnsQueries::smallest_tcp_key() const {
    if (tcp_keys_.empty()) return std::nullopt;
    // Returned as a copy, so it stays valid when taking the entry erases this set element.
    return *tcp_keys_.begin();
}

std::optional<std::pair<platform::runtime::Instant, dns::DnsQuestionKey>> PendingHomeDnsQueries::earliest() const {
    if (deadlines_.empty()) return std::nullopt;
    return std::pair{deadlines_.begin()->first.first, deadlines_.begin()->second};
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
