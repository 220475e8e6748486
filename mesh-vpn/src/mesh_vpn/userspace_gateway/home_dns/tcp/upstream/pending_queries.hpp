// The pending queries of one Home DNS resolver loop (at most 16), keyed by
// their question key under a hash keyed afresh for every registry, with
// their deadlines in order and the keys of the queries sent over the TCP
// connection ordered by ID, opcode bits, then digest, so that expiry and
// teardown take the smallest without a scan. Dropping the registry aborts
// the datagram exchanges still running for its entries. One task uses it;
// it has no lock.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mesh_vpn/dns/dns_message.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/observer/observation_store.hpp"
#include "platform/hashing/siphash.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

struct DnsQuestionKeyOrder {
    bool operator()(const dns::DnsQuestionKey& a, const dns::DnsQuestionKey& b) const {
        return std::tie(a.id, a.opcode_bits, a.digest) < std::tie(b.id, b.opcode_bits, b.digest);
    }
};

class DnsQuestionKeyHash {
public:
    DnsQuestionKeyHash() : hash_(platform::hashing::fresh_table_key()) {}
    std::size_t operator()(const dns::DnsQuestionKey& key) const;

private:
    platform::hashing::KeyedHash hash_;
};

struct PendingHomeDnsQuery {
    dns::DnsQuestionKey key;
    std::shared_ptr<const std::vector<std::uint8_t>> query;
    std::uint64_t sequence = 0;
    platform::runtime::Instant deadline;
    std::optional<HomeDnsObservationToken> token;
    home_budget::HomeReservation reservation;
    // Stops the entry's datagram exchange.
    std::optional<platform::runtime::AbortHandle> exchange;
};

class PendingHomeDnsQueries {
public:
    PendingHomeDnsQueries() = default;
    // Starts counting at `sequence_counter` (the first query gets one more).
    explicit PendingHomeDnsQueries(std::uint64_t sequence_counter) : sequence_counter_(sequence_counter) {}
    ~PendingHomeDnsQueries();
    PendingHomeDnsQueries(const PendingHomeDnsQueries&) = delete;
    PendingHomeDnsQueries& operator=(const PendingHomeDnsQueries&) = delete;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    PendingHomeDnsQuery* find(const dns::DnsQuestionKey& key);

    // Registers a query under `key` with its deadline: there must be room
    // (fewer than 16 entries, none with the key) and a sequence number left;
    // `take_token` (called only then) gives its observation token, if any.
    // The new sequence number, counted; or `Protocol` "Home DNS pending
    // query is ambiguous or exceeds its bound", `State` "Home DNS query
    // generation exhausted".
    template <class TakeToken>
    std::expected<std::uint64_t, errors::ServiceError> register_pending_home_dns_query(
        const dns::DnsQuestionKey& key, std::shared_ptr<const std::vector<std::uint8_t>> query,
        home_budget::HomeReservation reservation, platform::runtime::Instant deadline, TakeToken take_token) {
        auto sequence = next_sequence(key);
        if (!sequence) return sequence;
        insert(PendingHomeDnsQuery{key, std::move(query), *sequence, deadline, take_token(), std::move(reservation),
                                   std::nullopt});
        return sequence;
    }

    // The entry, removed with its deadline and its place among the TCP keys.
    std::optional<PendingHomeDnsQuery> take_pending_home_dns_query(const dns::DnsQuestionKey& key);

    void mark_sent_over_tcp(const dns::DnsQuestionKey& key) { tcp_keys_.insert(key); }
    bool sent_over_tcp(const dns::DnsQuestionKey& key) const { return tcp_keys_.contains(key); }
    bool tcp_empty() const { return tcp_keys_.empty(); }
    std::optional<dns::DnsQuestionKey> smallest_tcp_key() const;

    // The key and deadline of the entry that expires first.
    std::optional<std::pair<platform::runtime::Instant, dns::DnsQuestionKey>> earliest() const;

private:
    std::expected<std::uint64_t, errors::ServiceError> next_sequence(const dns::DnsQuestionKey& key);
    void insert(PendingHomeDnsQuery entry);

    std::unordered_map<dns::DnsQuestionKey, PendingHomeDnsQuery, DnsQuestionKeyHash> entries_;
    std::map<std::pair<platform::runtime::Instant, std::uint64_t>, dns::DnsQuestionKey> deadlines_;
    std::set<dns::DnsQuestionKey, DnsQuestionKeyOrder> tcp_keys_;
    std::uint64_t sequence_counter_ = 0;
};

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
