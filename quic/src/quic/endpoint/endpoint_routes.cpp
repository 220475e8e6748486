/*
 * Builds the keyed hashes for the endpoint's routing maps and keeps those maps consistent. Ids,
 * addresses and tokens are first laid out as plain bytes, then hashed under the endpoint's key.
 * Local ids have a one-entry cache in front of their map, so filing and forgetting must update
 * both. Reset tokens sit in a map per remote address, which is created with its first token and
 * erased with its last.
 */
#include "quic/endpoint/endpoint_routes.hpp"

#include <cstring>

#include "platform/hashing/siphash.hpp"
#include "quic/cid/id_generator.hpp"

namespace korvane::quic {
namespace {

// Family and address, then the port, in a fixed layout.
struct AddressBytes {
    // The longest input, a path with two IPv6 addresses, takes 17 + 2 + 17 = 36 bytes. push does
    // not check bounds, so a longer layout needs a larger array.
    std::array<std::uint8_t, 40> bytes{};
    std::size_t size = 0;

    void push(std::uint8_t byte) { bytes[size++] = byte; }

    void add(const asio::ip::address& address) {
        if (address.is_v4()) {
            push(4);
            const auto v4 = address.to_v4().to_bytes();
            std::memcpy(bytes.data() + size, v4.data(), v4.size());
            size += v4.size();
        } else {
            push(6);
            const auto v6 = address.to_v6().to_bytes();
            std::memcpy(bytes.data() + size, v6.data(), v6.size());
            size += v6.size();
        }
    }

    void add(const asio::ip::udp::endpoint& endpoint) {
        add(endpoint.address());
        // High byte first: port 443 becomes 0x01, 0xbb.
        push(static_cast<std::uint8_t>(endpoint.port() >> 8));
        push(static_cast<std::uint8_t>(endpoint.port()));
    }
};

}  // namespace

std::uint64_t KeyedHash::hash_bytes(const std::uint8_t* data, std::size_t size) const {
    return platform::hashing::siphash13(key_, {data, size});
}

std::size_t KeyedHash::operator()(const ConnectionId& id) const {
    std::array<std::uint8_t, ConnectionId::kMaxLength + 1> bytes{};
    // The length goes in front, so an empty id still hashes one byte.
    bytes[0] = static_cast<std::uint8_t>(id.size());
    std::memcpy(bytes.data() + 1, id.bytes().data(), id.size());
    return hash_bytes(bytes.data(), id.size() + 1);
}

std::size_t KeyedHash::operator()(const asio::ip::udp::endpoint& address) const {
    AddressBytes a;
    a.add(address);
    return hash_bytes(a.bytes.data(), a.size);
}

std::size_t KeyedHash::operator()(const PathKey& path) const {
    AddressBytes a;
    a.add(path.remote);
    if (path.local_ip) {
        a.add(*path.local_ip);
    } else {
        // Marks a missing local address; 0 cannot be confused with the family bytes 4 and 6.
        a.push(0);
    }
    return hash_bytes(a.bytes.data(), a.size);
}

std::size_t KeyedHash::operator()(const ResetToken& token) const {
    return hash_bytes(token.bytes.data(), token.bytes.size());
}

bool ResetTokenEqual::operator()(const ResetToken& a, const ResetToken& b) const {
    return constant_time_equal(a.bytes, b.bytes);
}

// The maps copy hash, so it must stay declared before them to be initialized first.
EndpointRoutes::EndpointRoutes(const std::array<std::uint64_t, 2>& hash_key)
    : hash(hash_key), initial_dst_ids(0, hash), server_paths(0, hash), client_remotes(0, hash), reset_tokens(0, hash) {}

void EndpointRoutes::file_local_id(const ConnectionId& id, ConnectionIndex index) {
    local_ids.insert_or_assign(id, index);
    if (last_local_id_ && last_local_id_->first == id) {
        last_local_id_->second = index;
    }
}

void EndpointRoutes::forget_local_id(const ConnectionId& id) {
    local_ids.erase(id);
    // Without this, find_local_id would go on routing a forgotten id from the cache.
    if (last_local_id_ && last_local_id_->first == id) {
        last_local_id_.reset();
    }
}

std::optional<ConnectionIndex> EndpointRoutes::find_local_id_hashed(const ConnectionId& id) {
    if (id.empty() || local_ids.empty()) {
        return std::nullopt;
    }
    const auto hit = local_ids.find(id);
    if (hit == local_ids.end()) {
        return std::nullopt;
    }
    // Only a hit replaces the cached id; a miss leaves the previous one in place.
    last_local_id_.emplace(id, hit->second);
    return hit->second;
}

void EndpointRoutes::remove_reset_token(const asio::ip::udp::endpoint& remote, const ResetToken& token,
                                        ConnectionIndex index) {
    const auto outer = reset_tokens.find(remote);
    if (outer == reset_tokens.end()) {
        return;
    }
    // A later connection that announced the same token from the same
    // address owns the route now; it keeps it.
    if (const auto route = outer->second.find(token); route != outer->second.end() && route->second == index) {
        outer->second.erase(route);
    }
    if (outer->second.empty()) {
        reset_tokens.erase(outer);
    }
}

bool EndpointRoutes::insert_reset_token(const asio::ip::udp::endpoint& remote, const ResetToken& token,
                                        ConnectionIndex index) {
    auto outer = reset_tokens.find(remote);
    if (outer == reset_tokens.end()) {
        // The inner map is given the endpoint's hash explicitly, since a default-built KeyedHash
        // would not carry its key.
        outer = reset_tokens.emplace(remote, ResetTokenMap(0, hash)).first;
    }
    const auto [it, inserted] = outer->second.insert_or_assign(token, index);
    return !inserted;
}

}  // namespace korvane::quic
