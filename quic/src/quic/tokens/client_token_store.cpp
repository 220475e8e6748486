/*
 * Keeps tokens in memory per server, meaning name plus endpoint, until they are taken. A list
 * holds the entries from least to most recently used and a hash index points into it; both change
 * together under one mutex, and an entry exists only while it holds at least one token. Storing
 * drops the server's oldest token, or the least recently used server, when a limit is reached, and
 * taking removes the token it returns.
 */
#include "quic/tokens/client_token_store.hpp"

#include <functional>

#include "quic/random/random_source.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

constexpr std::string_view kTokenCacheTarget = "vaskel_proto::token_memory_cache";

}  // namespace

MemoryTokenCache::MemoryTokenCache(std::size_t max_servers, std::size_t tokens_per_server)
    : index_(0, KeyHash{static_cast<std::size_t>(system_random().next_u64())}),
      max_servers_(max_servers),
      tokens_per_server_(tokens_per_server) {}

std::size_t MemoryTokenCache::KeyHash::operator()(const TokenServerKey& key) const {
    // The seed is drawn at construction, so bucket placement differs from cache to cache.
    std::size_t h = seed ^ std::hash<std::string>{}(key.server_name);
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(key.server_address.address().to_string()));
    mix(key.server_address.port());
    return h;
}

void MemoryTokenCache::store_token(std::string_view server_name, const asio::ip::udp::endpoint& server_address,
                                   SharedBytes token) {
    // The token itself is never traced: it is a credential for that server.
    emit_trace(TraceLevel::Trace, kTokenCacheTarget, "storing token", {{"server_name", std::string(server_name)}});
    std::lock_guard lock(mutex_);
    // A zero limit turns storing off. Without this return, a max_servers_ of 0 would read the
    // front of an empty list below.
    if (max_servers_ == 0 || tokens_per_server_ == 0) {
        return;
    }
    TokenServerKey key{std::string(server_name), server_address};
    if (auto it = index_.find(key); it != index_.end()) {
        // Splicing moves the node without invalidating iterators, so the index stays correct.
        recency_.splice(recency_.end(), recency_, it->second);
        auto& tokens = it->second->tokens;
        // With a limit of 2, storing C over A, B leaves B, C.
        if (tokens.size() >= tokens_per_server_) {
            tokens.pop_front();
        }
        tokens.push_back(std::move(token));
        return;
    }
    if (recency_.size() >= max_servers_) {
        // The index goes first, because the key is read from the list entry.
        index_.erase(recency_.front().key);
        recency_.pop_front();
    }
    recency_.push_back(Entry{key, {std::move(token)}});
    index_.emplace(std::move(key), std::prev(recency_.end()));
}

std::optional<SharedBytes> MemoryTokenCache::take_token(std::string_view server_name,
                                                        const asio::ip::udp::endpoint& server_address) {
    std::optional<SharedBytes> token = take_locked(server_name, server_address);
    emit_trace(TraceLevel::Trace, kTokenCacheTarget, "taking token",
               {{"server_name", std::string(server_name)}, {"found", token ? "true" : "false"}});
    return token;
}

std::optional<SharedBytes> MemoryTokenCache::take_locked(std::string_view server_name,
                                                         const asio::ip::udp::endpoint& server_address) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(TokenServerKey{std::string(server_name), server_address});
    if (it == index_.end()) {
        return std::nullopt;
    }
    recency_.splice(recency_.end(), recency_, it->second);
    auto& tokens = it->second->tokens;
    // An entry is never left empty, so front() needs no check.
    SharedBytes token = std::move(tokens.front());
    tokens.pop_front();
    if (tokens.empty()) {
        // The index entry supplies the list iterator, so it is erased last.
        recency_.erase(it->second);
        index_.erase(it);
    }
    return token;
}

std::size_t MemoryTokenCache::server_count() const {
    std::lock_guard lock(mutex_);
    return recency_.size();
}

}  // namespace korvane::quic
