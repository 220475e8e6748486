#include "relay/circuit/session_registry.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "relay/crypto/secure_random.hpp"

namespace korvane::relay::circuit {

namespace {

using session::Bytes32;
using session::SessionInstant;
using session::SessionRegistryError;
using Error = SessionRegistryError;

std::unexpected<Error> refuse(Error::Kind kind) {
    return std::unexpected(Error{std::move(kind)});
}

Error authentication(session::SessionEstablishmentError error) {
    return Error{Error::Authentication{std::move(error)}};
}

unsigned __int128 nanoseconds_of(const session::SessionLifetime& lifetime) {
    return static_cast<unsigned __int128>(lifetime.seconds) * 1'000'000'000u + lifetime.nanoseconds;
}

bool valid_limits(const SessionRegistryLimits& limits, SessionInstant now) {
    const auto challenge = nanoseconds_of(limits.challenge_lifetime);
    const auto lifetime = nanoseconds_of(limits.session_lifetime);
    return limits.max_sessions_per_owner <= limits.max_sessions && challenge != 0 && lifetime >= challenge &&
           session::expiry_after(now, limits.session_lifetime).has_value();
}

void file_deadline(SessionRegistry::State& state, SessionInstant deadline, const SessionKey& key) {
    state.deadlines[deadline].insert(key);
}

void unfile_deadline(SessionRegistry::State& state, SessionInstant deadline, const SessionKey& key) {
    const auto filed = state.deadlines.find(deadline);
    if (filed == state.deadlines.end()) return;
    filed->second.erase(key);
    if (filed->second.empty()) state.deadlines.erase(filed);
}

// Removes `key` from every index, with `state.lock` held. A count found
// already at zero does not stop the removal: the key leaves every index
// first, and the inconsistency is reported after.
std::expected<void, Error> remove_registry_entry(SessionRegistry& registry, const SessionKey& key) {
    SessionRegistry::State& state = registry.state;
    auto node = state.entries.extract(key);
    if (!node) return {};
    const RegistryEntry& entry = node.mapped();
    std::optional<Error> failure;

    if (state.entry_count == 0) {
        failure = Error{Error::StateUnavailable{}};
    } else {
        --state.entry_count;
    }
    if (const auto owner = state.owner_counts.find(key.owner); owner != state.owner_counts.end()) {
        if (owner->second == 0 && !failure) failure = Error{Error::StateUnavailable{}};
        if (owner->second <= 1) {
            state.owner_counts.erase(owner);
        } else {
            --owner->second;
        }
    }
    unfile_deadline(state, entry.deadline, key);

    if (const auto* established = std::get_if<RegistryEntry::Established>(&entry.state)) {
        state.session_keys.erase(established->session_id);
        if (const auto owned = state.owner_sessions.find(OwnerContext{key.owner, key.context});
            owned != state.owner_sessions.end()) {
            owned->second.erase(established->session_id);
            if (owned->second.empty()) state.owner_sessions.erase(owned);
        }
        // Retired, every later record of the session is refused, by
        // whoever still holds the object.
        if (const auto removed = registry.sessions.remove(established->session_id)) {
            if (auto retired = (*removed)->replay_window().retire_replay_window(); !retired && !failure) {
                failure = authentication(retired.error());
            }
        }
    }
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

// Removes every entry whose deadline is at or before `now`; the first
// failure, after all of them went.
std::expected<void, Error> purge_expired_entries(SessionRegistry& registry, SessionInstant now) {
    std::expected<void, Error> result;
    auto& deadlines = registry.state.deadlines;
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
        auto due = deadlines.extract(deadlines.begin());
        for (const SessionKey& key : due.mapped()) {
            if (auto removed = remove_registry_entry(registry, key); !removed && result) result = std::move(removed);
        }
    }
    return result;
}

// Removes the owner's established sessions under the key's context, so that
// the session being established becomes its only one.
std::expected<void, Error> replace_owner_sessions(SessionRegistry& registry, const SessionKey& key) {
    SessionRegistry::State& state = registry.state;
    auto owned = state.owner_sessions.extract(OwnerContext{key.owner, key.context});
    if (!owned) return {};
    std::expected<void, Error> result;
    for (const Bytes32& session_id : owned.mapped()) {
        const auto found = state.session_keys.find(session_id);
        if (found == state.session_keys.end()) continue;
        const SessionKey old_key = found->second;
        if (auto removed = remove_registry_entry(registry, old_key); !removed && result) result = std::move(removed);
    }
    return result;
}

std::expected<PendingChallenge, Error> create_pending_challenge(const SessionRegistry& registry,
                                                                const SessionKey& key) {
    Bytes32 challenge{};
    crypto::fill_secure_random(challenge);
    const auto expiry = session::expiry_after(registry.clock->now(), registry.limits.session_lifetime);
    if (!expiry) return std::unexpected(authentication(session::SessionEstablishmentError::Kind::InvalidLifetime));
    return PendingChallenge{*expiry, key.owner, registry.identity->public_key().bytes(), challenge, 0, key.context};
}

// The error of removing the entry being established, else `error`.
std::unexpected<Error> abandon(SessionRegistry& registry, const SessionKey& key, Error error) {
    if (auto removed = remove_registry_entry(registry, key); !removed)
        return std::unexpected(std::move(removed.error()));
    return std::unexpected(std::move(error));
}

}  // namespace

std::size_t RegistryKeyHash::operator()(const SessionKey& key) const {
    std::array<std::uint8_t, 96> bytes{};
    std::copy(key.context.begin(), key.context.end(), bytes.begin());
    std::copy(key.owner.begin(), key.owner.end(), bytes.begin() + 32);
    std::copy(key.request_id.begin(), key.request_id.end(), bytes.begin() + 64);
    return hash.hash_bytes(bytes);
}

std::size_t RegistryKeyHash::operator()(const OwnerContext& key) const {
    std::array<std::uint8_t, 64> bytes{};
    std::copy(key.owner.begin(), key.owner.end(), bytes.begin());
    std::copy(key.context.begin(), key.context.end(), bytes.begin() + 32);
    return hash.hash_bytes(bytes);
}

std::expected<std::unique_ptr<SessionRegistry>, Error> new_session_registry(
    std::shared_ptr<const crypto::IdentityKey> identity, const SessionRegistryLimits& limits,
    std::shared_ptr<platform::runtime::Clock> clock) {
    if (!valid_limits(limits, clock->now())) return refuse(Error::InvalidLimits{});
    auto registry = std::make_unique<SessionRegistry>();
    registry->identity = std::move(identity);
    registry->limits = limits;
    registry->clock = std::move(clock);
    return registry;
}

std::expected<Bytes32, Error> issue_session_challenge(SessionRegistry& registry, const SessionKey& key) {
    SessionRegistry::State& state = registry.state;
    const std::lock_guard lock(state.lock);
    const SessionInstant now = registry.clock->now();
    if (auto purged = purge_expired_entries(registry, now); !purged) return std::unexpected(std::move(purged.error()));

    if (const auto found = state.entries.find(key); found != state.entries.end()) {
        if (const auto* pending = std::get_if<PendingChallenge>(&found->second.state)) return pending->challenge;
        return refuse(Error::AlreadyEstablished{});
    }
    if (state.entry_count >= registry.limits.max_sessions) return refuse(Error::Capacity{});
    if (const auto owner = state.owner_counts.find(key.owner);
        owner != state.owner_counts.end() && owner->second >= registry.limits.max_sessions_per_owner) {
        return refuse(Error::OwnerCapacity{});
    }
    const auto deadline = session::expiry_after(now, registry.limits.challenge_lifetime);
    if (!deadline) return refuse(Error::InvalidLimits{});
    auto pending = create_pending_challenge(registry, key);
    if (!pending) return std::unexpected(std::move(pending.error()));

    const Bytes32 challenge = pending->challenge;
    ++state.entry_count;
    ++state.owner_counts[key.owner];
    file_deadline(state, *deadline, key);
    state.entries.emplace(key, RegistryEntry{std::move(*pending), *deadline});
    return challenge;
}

std::expected<EstablishedPeerSession, Error> establish_session(SessionRegistry& registry, const SessionKey& key,
                                                               std::span<const std::uint8_t> establishment) {
    SessionRegistry::State& state = registry.state;
    PendingChallenge pending;
    {
        const std::lock_guard lock(state.lock);
        if (auto purged = purge_expired_entries(registry, registry.clock->now()); !purged) {
            return std::unexpected(std::move(purged.error()));
        }
        const auto found = state.entries.find(key);
        if (found == state.entries.end()) return refuse(Error::UnknownPending{});
        auto* waiting = std::get_if<PendingChallenge>(&found->second.state);
        if (!waiting) return refuse(Error::AlreadyEstablished{});
        pending = std::move(*waiting);
        found->second.state = RegistryEntry::Verifying{pending.challenge};
    }

    // The signature and key exchange run without the lock.
    auto accepted =
        session::read_session_certificate(pending, *registry.identity, establishment, registry.clock->now());

    const std::lock_guard lock(state.lock);
    if (auto purged = purge_expired_entries(registry, registry.clock->now()); !purged) {
        return std::unexpected(std::move(purged.error()));
    }
    const auto found = state.entries.find(key);
    const auto* verifying =
        found == state.entries.end() ? nullptr : std::get_if<RegistryEntry::Verifying>(&found->second.state);
    // Expired or replaced meanwhile: the result belongs to no entry.
    if (!verifying || verifying->challenge != pending.challenge) return refuse(Error::UnknownPending{});
    if (!accepted) return abandon(registry, key, authentication(std::move(accepted.error())));

    const Bytes32 confirmation = accepted->recipient_confirmation;
    auto established = std::make_shared<session::AuthenticatedSession>(std::move(*accepted));
    const Bytes32 session_id = established->session_id();
    if (registry.sessions.contains(session_id)) return abandon(registry, key, Error{Error::DuplicateSession{}});
    if (auto replaced = replace_owner_sessions(registry, key); !replaced) {
        return abandon(registry, key, std::move(replaced.error()));
    }

    RegistryEntry& entry = state.entries.find(key)->second;
    unfile_deadline(state, entry.deadline, key);
    entry.state = RegistryEntry::Established{session_id};
    entry.deadline = established->expiry();
    file_deadline(state, entry.deadline, key);
    state.session_keys[session_id] = key;
    state.owner_sessions[OwnerContext{key.owner, key.context}].insert(session_id);
    registry.sessions.insert(session_id, established);
    return EstablishedPeerSession{std::move(established), confirmation};
}

std::expected<std::shared_ptr<session::AuthenticatedSession>, Error> active_session(const SessionRegistry& registry,
                                                                                    const Bytes32& session_id) {
    auto found = registry.sessions.get(session_id);
    if (!found) return refuse(Error::UnknownSession{});
    if (registry.clock->now() >= (*found)->expiry()) {
        return std::unexpected(authentication(session::SessionEstablishmentError::Kind::Expired));
    }
    return std::move(*found);
}

}  // namespace korvane::relay::circuit
