// What the relay client keeps of the stream frames that arrive for its local
// identities: per identity, per sender ("a stream") and per alias, the
// latest messages, under fixed bounds on identities, aliases and bytes per
// stream, per identity and in total, so no sender can make it hold more
// than 16 MiB. Registering an identity creates its state and unregistering
// removes it; the inbound paths retain one message at a time.
//
// Every retain is checked and counted whole before anything changes: a
// refused one leaves the store as it was. The byte count of a retain is the
// message, plus the alias's length and 40 bytes when the alias is new, plus
// 24 bytes for every slot its ring of messages grows by (doubling up to
// 2,048), less the oldest message when a full alias drops it.
//
// Any task may call any member. Lookups take the shard lock of the identity
// in the sharded table; the counting and the commit happen under one mutex
// (taken inside a shard lock, never the other way round), so the bounds hold
// across concurrent retains. Creating and removing one identity's state must
// not run at once (the network manager's identity lock serialises them).
#pragma once

#include "platform/collections/sharded_map.hpp"
#include "platform/hashing/siphash.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane::corvat::network::stream_state {

enum class StreamStateError : std::uint8_t {
    InvalidIdentityOrAlias = 0,
    RecipientNotRegistered = 1,
    IdentityCapacity = 2,
    AliasCapacity = 3,
    ByteCapacity = 4,
    Allocation = 5,
    // Kept for the records that carry it; C++ locks cannot be poisoned.
    Unavailable = 6,
};

std::string_view to_string(StreamStateError error);
std::string_view debug_form(StreamStateError error);

struct StreamStateBounds {
    std::uint64_t identities = 64;
    std::uint64_t total_aliases = 256;
    std::uint64_t identity_aliases = 64;
    std::uint64_t stream_aliases = 16;
    std::uint64_t total_bytes = 16u << 20;
    std::uint64_t identity_bytes = 8u << 20;
    // Also the largest message.
    std::uint64_t stream_bytes = 4u << 20;
    std::uint64_t alias_messages = 2048;
};

// Aliases and counted bytes.
struct StreamStateUsage {
    std::uint64_t aliases = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(const StreamStateUsage&, const StreamStateUsage&) = default;
};

using StreamMessage = std::vector<std::uint8_t>;

class StreamStateRegistry {
public:
    StreamStateRegistry();
    explicit StreamStateRegistry(const StreamStateBounds& bounds);
    StreamStateRegistry(const StreamStateRegistry&) = delete;
    StreamStateRegistry& operator=(const StreamStateRegistry&) = delete;

    const StreamStateBounds& bounds() const { return bounds_; }

    // An empty state for `identity`, replacing any it had; refused while as
    // many identities as the bound allows have one.
    std::expected<void, StreamStateError> create_identity_stream_state(std::string_view identity);
    // Drops the identity's streams and gives back what they counted.
    void remove_identity_stream_state(std::string_view identity);

    // Keeps `message` as the newest of `sender`'s alias `alias` ("default"
    // when empty) for `identity`. The sender must be 1 to 255 bytes, the
    // alias at most 255.
    std::expected<void, StreamStateError> retain_stream_message(std::string_view identity, std::string_view sender,
                                                                std::string_view alias,
                                                                std::span<const std::uint8_t> message);

    // What one identity's state counts; none when it has no state.
    std::optional<StreamStateUsage> identity_usage(std::string_view identity) const;
    StreamStateUsage total_usage() const;
    // A copy of the messages an alias holds, oldest first; none when the
    // identity, the stream or the alias does not exist. Changes nothing.
    std::optional<std::vector<StreamMessage>> retained_messages(std::string_view identity, std::string_view sender,
                                                                std::string_view alias) const;

private:
    // The messages of one alias in a ring of slots, oldest first.
    class MessageRing {
    public:
        std::size_t size() const { return count_; }
        std::size_t slot_count() const { return slots_.size(); }
        const StreamMessage& oldest() const { return slots_[head_]; }
        std::vector<StreamMessage> copy() const;
        // Moves the messages into `slots`, which is larger than the ring.
        void install(std::vector<StreamMessage> slots) noexcept;
        void drop_oldest() noexcept;
        // Needs a free slot.
        void push(StreamMessage message) noexcept;

    private:
        std::vector<StreamMessage> slots_;
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };

    template <class V>
    using TextMap = std::unordered_map<std::string, V, platform::hashing::KeyedHash, std::equal_to<>>;

    struct RetainedAlias {
        MessageRing messages;
        std::uint64_t bytes = 0;
    };

    struct StreamState {
        TextMap<RetainedAlias> aliases;
        std::uint64_t bytes = 0;
    };

    // Sender identity text to its stream.
    using IdentityStreams = TextMap<StreamState>;

    std::optional<StreamStateError> retain_in(std::string_view identity, IdentityStreams& streams,
                                              std::string_view sender, std::string_view alias,
                                              std::span<const std::uint8_t> message);

    const StreamStateBounds bounds_;
    platform::collections::ShardedMap<std::string, IdentityStreams> states_;
    mutable std::mutex accounting_mutex_;
    TextMap<StreamStateUsage> identity_usage_;
    StreamStateUsage total_usage_;
};

}  // namespace korvane::corvat::network::stream_state
