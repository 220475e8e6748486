#include "corvat/network/stream_state/stream_state_registry.hpp"

#include "relay/errors/kind_table.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

namespace korvane::corvat::network::stream_state {

namespace {

constexpr std::array<relay::KindText, 7> kStreamStateErrors = {{
    {"InvalidIdentityOrAlias", "Invalid stream identity or alias"},
    {"RecipientNotRegistered", "Stream recipient is not registered"},
    {"IdentityCapacity", "Stream identity capacity reached"},
    {"AliasCapacity", "Stream alias capacity reached"},
    {"ByteCapacity", "Stream retained byte capacity reached"},
    {"Allocation", "Stream allocation failed"},
    {"Unavailable", "Stream state is unavailable"},
}};

constexpr std::string_view kDefaultAlias = "default";
constexpr std::size_t kLongestName = 255;
// What a new alias and each slot of its ring count beside the messages.
constexpr std::uint64_t kNewAliasBytes = 40;
constexpr std::uint64_t kSlotBytes = 24;

}  // namespace

std::string_view to_string(StreamStateError error) {
    return relay::kind_entry(kStreamStateErrors, error).text;
}

std::string_view debug_form(StreamStateError error) {
    return relay::kind_entry(kStreamStateErrors, error).name;
}

std::vector<StreamMessage> StreamStateRegistry::MessageRing::copy() const {
    std::vector<StreamMessage> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i)
        out.push_back(slots_[(head_ + i) % slots_.size()]);
    return out;
}

void StreamStateRegistry::MessageRing::install(std::vector<StreamMessage> slots) noexcept {
    for (std::size_t i = 0; i < count_; ++i)
        slots[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(slots);
    head_ = 0;
}

void StreamStateRegistry::MessageRing::drop_oldest() noexcept {
    StreamMessage().swap(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
}

void StreamStateRegistry::MessageRing::push(StreamMessage message) noexcept {
    slots_[(head_ + count_) % slots_.size()] = std::move(message);
    ++count_;
}

StreamStateRegistry::StreamStateRegistry() : StreamStateRegistry(StreamStateBounds{}) {}

StreamStateRegistry::StreamStateRegistry(const StreamStateBounds& bounds) : bounds_(bounds) {}

std::expected<void, StreamStateError> StreamStateRegistry::create_identity_stream_state(std::string_view identity) {
    remove_identity_stream_state(identity);
    try {
        {
            std::lock_guard lock(accounting_mutex_);
            if (identity_usage_.size() >= bounds_.identities)
                return std::unexpected(StreamStateError::IdentityCapacity);
            identity_usage_.try_emplace(std::string(identity));
        }
        try {
            states_.insert(std::string(identity), IdentityStreams{});
        } catch (const std::bad_alloc&) {
            std::lock_guard lock(accounting_mutex_);
            identity_usage_.erase(identity_usage_.find(identity));
            throw;
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(StreamStateError::Allocation);
    }
    return {};
}

void StreamStateRegistry::remove_identity_stream_state(std::string_view identity) {
    // Retains commit under the shard lock, so once the streams are gone
    // nothing more is counted for them.
    states_.remove(identity);
    std::lock_guard lock(accounting_mutex_);
    const auto found = identity_usage_.find(identity);
    if (found == identity_usage_.end()) return;
    total_usage_.aliases -= found->second.aliases;
    total_usage_.bytes -= found->second.bytes;
    identity_usage_.erase(found);
}

std::expected<void, StreamStateError> StreamStateRegistry::retain_stream_message(
    std::string_view identity, std::string_view sender, std::string_view alias, std::span<const std::uint8_t> message) {
    if (sender.empty() || sender.size() > kLongestName || alias.size() > kLongestName)
        return std::unexpected(StreamStateError::InvalidIdentityOrAlias);
    if (message.size() > bounds_.stream_bytes) return std::unexpected(StreamStateError::ByteCapacity);
    if (alias.empty()) alias = kDefaultAlias;
    std::optional<StreamStateError> refused;
    const bool registered = states_.modify(
        identity, [&](IdentityStreams& streams) { refused = retain_in(identity, streams, sender, alias, message); });
    if (!registered) return std::unexpected(StreamStateError::RecipientNotRegistered);
    if (refused) return std::unexpected(*refused);
    return {};
}

std::optional<StreamStateError> StreamStateRegistry::retain_in(std::string_view identity, IdentityStreams& streams,
                                                               std::string_view sender, std::string_view alias,
                                                               std::span<const std::uint8_t> message) {
    auto stream_at = streams.find(sender);
    const bool new_stream = stream_at == streams.end();
    const StreamState* stream = new_stream ? nullptr : &stream_at->second;
    const RetainedAlias* held = nullptr;
    if (stream) {
        if (const auto found = stream->aliases.find(alias); found != stream->aliases.end()) held = &found->second;
    }
    const bool new_alias = held == nullptr;
    if (new_alias && stream && stream->aliases.size() >= bounds_.stream_aliases) return StreamStateError::AliasCapacity;
    const std::size_t held_count = held ? held->messages.size() : 0;
    const std::size_t held_slots = held ? held->messages.slot_count() : 0;
    const bool drops_oldest = held_count >= bounds_.alias_messages;

    StreamMessage copy;
    std::vector<StreamMessage> grown;
    try {
        copy.assign(message.begin(), message.end());
        if (held_count == held_slots && held_slots < bounds_.alias_messages)
            grown.resize(std::min<std::size_t>(std::max<std::size_t>(held_slots * 2, 1), bounds_.alias_messages));
    } catch (const std::bad_alloc&) {
        return StreamStateError::Allocation;
    }
    const std::uint64_t grown_by = grown.empty() ? 0 : grown.size() - held_slots;
    const std::uint64_t dropped = drops_oldest ? held->messages.oldest().size() : 0;
    const std::uint64_t cost = copy.size() + (new_alias ? alias.size() + kNewAliasBytes : 0) + kSlotBytes * grown_by;
    const std::uint64_t stream_bytes = (stream ? stream->bytes : 0) + cost - dropped;
    if (stream_bytes > bounds_.stream_bytes) return StreamStateError::ByteCapacity;

    // The places of a new stream and alias are made before anything is
    // counted, so that the commit below cannot fail; a refusal takes them
    // out again.
    StreamState* target = nullptr;
    RetainedAlias* slot = nullptr;
    try {
        if (new_stream) stream_at = streams.try_emplace(std::string(sender)).first;
        target = &stream_at->second;
        slot = new_alias ? &target->aliases.try_emplace(std::string(alias)).first->second
                         : &target->aliases.find(alias)->second;
    } catch (const std::bad_alloc&) {
        if (new_stream && target) streams.erase(stream_at);
        return StreamStateError::Allocation;
    }

    const std::uint64_t added_aliases = new_alias ? 1 : 0;
    std::optional<StreamStateError> refused;
    {
        std::lock_guard lock(accounting_mutex_);
        const auto usage = identity_usage_.find(identity);
        if (usage == identity_usage_.end()) {
            refused = StreamStateError::RecipientNotRegistered;
        } else if (usage->second.aliases + added_aliases > bounds_.identity_aliases) {
            refused = StreamStateError::AliasCapacity;
        } else if (usage->second.bytes + cost - dropped > bounds_.identity_bytes) {
            refused = StreamStateError::ByteCapacity;
        } else if (total_usage_.aliases + added_aliases > bounds_.total_aliases) {
            refused = StreamStateError::AliasCapacity;
        } else if (total_usage_.bytes + cost - dropped > bounds_.total_bytes) {
            refused = StreamStateError::ByteCapacity;
        } else {
            usage->second.aliases += added_aliases;
            usage->second.bytes = usage->second.bytes + cost - dropped;
            total_usage_.aliases += added_aliases;
            total_usage_.bytes = total_usage_.bytes + cost - dropped;
        }
    }
    if (refused) {
        if (new_stream)
            streams.erase(stream_at);
        else if (new_alias)
            target->aliases.erase(target->aliases.find(alias));
        return refused;
    }

    target->bytes = stream_bytes;
    if (!grown.empty()) slot->messages.install(std::move(grown));
    if (drops_oldest) slot->messages.drop_oldest();
    slot->messages.push(std::move(copy));
    slot->bytes = slot->bytes + cost - dropped;
    return std::nullopt;
}

std::optional<StreamStateUsage> StreamStateRegistry::identity_usage(std::string_view identity) const {
    std::lock_guard lock(accounting_mutex_);
    const auto found = identity_usage_.find(identity);
    if (found == identity_usage_.end()) return std::nullopt;
    return found->second;
}

StreamStateUsage StreamStateRegistry::total_usage() const {
    std::lock_guard lock(accounting_mutex_);
    return total_usage_;
}

std::optional<std::vector<StreamMessage>> StreamStateRegistry::retained_messages(std::string_view identity,
                                                                                 std::string_view sender,
                                                                                 std::string_view alias) const {
    if (alias.empty()) alias = kDefaultAlias;
    std::optional<std::vector<StreamMessage>> out;
    states_.visit(identity, [&](const IdentityStreams& streams) {
        const auto stream = streams.find(sender);
        if (stream == streams.end()) return;
        const auto held = stream->second.aliases.find(alias);
        if (held != stream->second.aliases.end()) out = held->second.messages.copy();
    });
    return out;
}

}  // namespace korvane::corvat::network::stream_state
