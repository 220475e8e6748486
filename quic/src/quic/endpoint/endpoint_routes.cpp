#include "quic/endpoint/endpoint_routes.hpp"

#include <bit>
#include <cstring>

#include "quic/cid/id_generator.hpp"

namespace korvane::quic {
namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v |= std::uint64_t{p[i]} << (8 * i);
    }
    return v;
}

// Family and address, then the port, in a fixed layout.
struct AddressBytes {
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
        push(static_cast<std::uint8_t>(endpoint.port() >> 8));
        push(static_cast<std::uint8_t>(endpoint.port()));
    }
};

}  // namespace

std::uint64_t siphash(const std::array<std::uint64_t, 2>& key, std::span<const std::uint8_t> data,
                      int compression_rounds, int finalization_rounds) {
    SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
               key[1] ^ 0x7465646279746573ULL};
    const auto absorb = [&](std::uint64_t m) {
        s.v3 ^= m;
        for (int i = 0; i < compression_rounds; ++i) {
            s.round();
        }
        s.v0 ^= m;
    };
    const std::size_t whole = data.size() & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        absorb(load_le(data.data() + i, 8));
    }
    absorb(load_le(data.data() + whole, data.size() - whole) |
           (std::uint64_t{static_cast<std::uint8_t>(data.size())} << 56));
    s.v2 ^= 0xff;
    for (int i = 0; i < finalization_rounds; ++i) {
        s.round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t KeyedHash::hash_bytes(const std::uint8_t* data, std::size_t size) const {
    return siphash(key_, {data, size}, 1, 3);
}

std::size_t KeyedHash::operator()(const ConnectionId& id) const {
    std::array<std::uint8_t, ConnectionId::kMaxLength + 1> bytes{};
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

EndpointRoutes::EndpointRoutes(const std::array<std::uint64_t, 2>& hash_key)
    : hash(hash_key), initial_dst_ids(0, hash), server_paths(0, hash), client_remotes(0, hash), reset_tokens(0, hash) {}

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
        outer = reset_tokens.emplace(remote, ResetTokenMap(0, hash)).first;
    }
    const auto [it, inserted] = outer->second.insert_or_assign(token, index);
    return !inserted;
}

}  // namespace korvane::quic
