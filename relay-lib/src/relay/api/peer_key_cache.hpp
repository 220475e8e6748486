// The relay client's per-target key caches, keyed by identity text: the
// AES-256 session key for a target and the target's X25519 public key.
// Look-ups return copies; an insertion replaces. Shared between the tasks
// that send to peers.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/crypto/key_exchange.hpp"

namespace korvane::relay::api {

template <class Value>
class PeerKeyCache {
public:
    std::optional<Value> find(std::string_view target) const {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(std::string(target));
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }

    void insert(std::string_view target, Value value) {
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(std::string(target), std::move(value));
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Value> entries_;
};

using SessionKeyCache = PeerKeyCache<crypto::AesKey>;
using X25519KeyCache = PeerKeyCache<crypto::X25519PublicKey>;

}  // namespace korvane::relay::api
