// Address-validation tokens a client keeps from servers' NEW_TOKEN frames,
// to present in the first Initial of its next connection to the same
// server. Every relay is reached under one TLS server name, so a token is
// kept under the server name and the server's address together: a token is
// only ever shown to the server that issued it, never used to link our
// connections to different relays. Tokens are never logged.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/ip/udp.hpp>

#include "quic/coding/shared_bytes.hpp"

namespace korvane::quic {

// Which server a token belongs to.
struct TokenServerKey {
    std::string server_name;
    asio::ip::udp::endpoint server_address;

    friend bool operator==(const TokenServerKey&, const TokenServerKey&) = default;
};

class ClientTokenStore {
public:
    virtual ~ClientTokenStore() = default;
    virtual void store_token(std::string_view server_name, const asio::ip::udp::endpoint& server_address,
                             SharedBytes token) = 0;
    // The oldest token kept for that server, now forgotten; or none.
    virtual std::optional<SharedBytes> take_token(std::string_view server_name,
                                                  const asio::ip::udp::endpoint& server_address) = 0;
};

// In-memory least-recently-used cache, shared by every connection made with
// one set of client settings; safe to call from any thread.
class MemoryTokenCache final : public ClientTokenStore {
public:
    static constexpr std::size_t kDefaultServers = 256;
    static constexpr std::size_t kDefaultTokensPerServer = 2;

    MemoryTokenCache(std::size_t max_servers = kDefaultServers,
                     std::size_t tokens_per_server = kDefaultTokensPerServer);

    void store_token(std::string_view server_name, const asio::ip::udp::endpoint& server_address,
                     SharedBytes token) override;
    std::optional<SharedBytes> take_token(std::string_view server_name,
                                          const asio::ip::udp::endpoint& server_address) override;

    std::size_t server_count() const;

private:
    std::optional<SharedBytes> take_locked(std::string_view server_name, const asio::ip::udp::endpoint& server_address);

    // Seeded per cache.
    struct KeyHash {
        std::size_t seed = 0;
        std::size_t operator()(const TokenServerKey& key) const;
    };
    struct Entry {
        TokenServerKey key;
        std::list<SharedBytes> tokens;  // oldest first
    };
    using Recency = std::list<Entry>;  // least recently used first

    mutable std::mutex mutex_;
    Recency recency_;
    std::unordered_map<TokenServerKey, Recency::iterator, KeyHash> index_;
    std::size_t max_servers_;
    std::size_t tokens_per_server_;
};

}  // namespace korvane::quic
