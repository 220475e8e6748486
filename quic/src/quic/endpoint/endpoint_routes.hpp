// The endpoint's indexes from what a received datagram shows (destination
// id, addresses, trailing reset token) to the connection or connection
// attempt it belongs to. Our own ids are hashed with a fixed function: we
// generate them. Every key a peer chooses (its first destination id, its
// addresses, its reset tokens) is hashed with SipHash under a key drawn per
// endpoint, so a peer cannot aim many keys at one bucket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "quic/packet/connection_id.hpp"

namespace korvane::quic {

// A connection's slot in the endpoint's connection table.
struct ConnectionIndex {
    std::size_t value = 0;
    friend bool operator==(ConnectionIndex, ConnectionIndex) = default;
};

// A pending connection attempt's slot in the incoming table.
struct IncomingSlot {
    std::size_t value = 0;
    friend bool operator==(IncomingSlot, IncomingSlot) = default;
};

// The path a server connection without local ids is known by.
struct PathKey {
    asio::ip::udp::endpoint remote;
    std::optional<asio::ip::address> local_ip;
    friend bool operator==(const PathKey&, const PathKey&) = default;
};

// SipHash-1-3 (the platform's) under a 128-bit key; the key's two words are
// its 16 bytes read little-endian.
class KeyedHash {
public:
    KeyedHash() = default;
    explicit KeyedHash(const std::array<std::uint64_t, 2>& key) : key_(key) {}

    std::size_t operator()(const ConnectionId& id) const;
    std::size_t operator()(const asio::ip::udp::endpoint& address) const;
    std::size_t operator()(const PathKey& path) const;
    std::size_t operator()(const ResetToken& token) const;

    std::uint64_t hash_bytes(const std::uint8_t* data, std::size_t size) const;

private:
    std::array<std::uint64_t, 2> key_{};
};

// Reset tokens are secrets: compared without an early exit.
struct ResetTokenEqual {
    bool operator()(const ResetToken& a, const ResetToken& b) const;
};

using InitialRoute = std::variant<ConnectionIndex, IncomingSlot>;
using ResetTokenMap = std::unordered_map<ResetToken, ConnectionIndex, KeyedHash, ResetTokenEqual>;

struct EndpointRoutes {
    explicit EndpointRoutes(const std::array<std::uint64_t, 2>& hash_key);

    // Removes `token` filed under `remote` when it routes to `index`, and
    // the address once nothing is filed under it.
    void remove_reset_token(const asio::ip::udp::endpoint& remote, const ResetToken& token, ConnectionIndex index);
    // Files `token` under `remote`; true when an equal token was already
    // filed there (it is overwritten).
    bool insert_reset_token(const asio::ip::udp::endpoint& remote, const ResetToken& token, ConnectionIndex index);

    // Our own ids: filed and forgotten only through these, which keep the
    // last id found up to date. That id is compared before any hashing: a
    // connection's datagrams mostly carry one id.
    void file_local_id(const ConnectionId& id, ConnectionIndex index);
    void forget_local_id(const ConnectionId& id);
    std::optional<ConnectionIndex> find_local_id(const ConnectionId& id) {
        if (last_local_id_ && last_local_id_->first == id) {
            return last_local_id_->second;
        }
        return find_local_id_hashed(id);
    }

    KeyedHash hash;
    std::unordered_map<ConnectionId, ConnectionIndex> local_ids;
    std::unordered_map<ConnectionId, InitialRoute, KeyedHash> initial_dst_ids;
    std::unordered_map<PathKey, ConnectionIndex, KeyedHash> server_paths;
    std::unordered_map<asio::ip::udp::endpoint, ConnectionIndex, KeyedHash> client_remotes;
    std::unordered_map<asio::ip::udp::endpoint, ResetTokenMap, KeyedHash> reset_tokens;

private:
    std::optional<ConnectionIndex> find_local_id_hashed(const ConnectionId& id);

    std::optional<std::pair<ConnectionId, ConnectionIndex>> last_local_id_;
};

}  // namespace korvane::quic
