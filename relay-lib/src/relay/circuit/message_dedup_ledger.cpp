#include "relay/circuit/message_dedup_ledger.hpp"

#include "platform/hashing/siphash.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/secure_random.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvane::relay::circuit {

namespace {

using platform::runtime::Duration;
using platform::runtime::Instant;

// Drawn on first use from the secure generator; it never leaves the process.
const DedupDigest& process_key() {
    static const DedupDigest key = [] {
        DedupDigest drawn{};
        crypto::fill_secure_random(drawn);
        return drawn;
    }();
    return key;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The message kind and the plain BLAKE3 hash of the content.
struct Fingerprint {
    std::uint8_t kind = 0;
    DedupDigest content{};
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// Keyed BLAKE3 over the sender identity's length (u64 little-endian) and the
// sender identity; the message digest continues it with the message id.
struct MessageDigests {
    DedupDigest sender;
    DedupDigest message;
};

crypto::Blake3Hasher sender_hasher(std::span<const std::uint8_t> sender) {
    auto hasher = crypto::Blake3Hasher::keyed(process_key());
    std::array<std::uint8_t, 8> length{};
    for (std::size_t i = 0; i < length.size(); ++i)
        length[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(sender.size()) >> (8 * i));
    hasher.update(length).update(sender);
    return hasher;
}

MessageDigests message_digests(std::span<const std::uint8_t> sender, std::span<const std::uint8_t> message_id) {
    auto hasher = sender_hasher(sender);
    MessageDigests out{};
    out.sender = hasher.finalize();
    out.message = hasher.update(message_id).finalize();
    return out;
}

// Time since `at`, zero when the clock reads earlier.
Duration elapsed_since(Instant at, Instant now) {
    return now > at ? now - at : Duration::zero();
}

// A first-in-first-out queue over a vector: popping moves a head index and
// the consumed front is given back once it is at least half the vector.
template <class T>
class FifoQueue {
public:
    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }
    const T& front() const { return items_[head_]; }
    void push_back(T item) { items_.push_back(std::move(item)); }
    void pop_front() {
        ++head_;
        if (head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    // Removes every item for which `pred` holds, keeping the others' order.
    template <class P>
    void remove_where(P&& pred) {
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
        std::erase_if(items_, pred);
    }

private:
    std::vector<T> items_;
    std::size_t head_ = 0;
};

struct Stamped {
    DedupDigest message;
    Instant at;
};

struct CommittedEntry {
    Fingerprint fingerprint;
    DedupDigest sender;
    Instant at;
};

struct PendingEntry {
    DedupDigest sender;
    Fingerprint fingerprint;
};

struct SenderRecord {
    FifoQueue<Stamped> committed;  // oldest first
    std::uint64_t pending = 0;
    std::size_t entries() const { return committed.size() + static_cast<std::size_t>(pending); }
};

template <class V>
using DigestMap = std::unordered_map<DedupDigest, V, platform::hashing::KeyedHash, std::equal_to<>>;

template <class V>
DigestMap<V> digest_map() {
    return DigestMap<V>(0, platform::hashing::KeyedHash(platform::hashing::fresh_table_key()));
}

}  // namespace

struct MessageDedupLedger::State {
    std::mutex mutex;
    FifoQueue<Stamped> commit_order;  // may hold stale items
    DigestMap<CommittedEntry> committed = digest_map<CommittedEntry>();
    DigestMap<PendingEntry> pending = digest_map<PendingEntry>();
    DigestMap<SenderRecord> senders = digest_map<SenderRecord>();

    std::size_t entries() const { return pending.size() + committed.size(); }

    bool live(const Stamped& item) const {
        const auto found = committed.find(item.message);
        return found != committed.end() && found->second.at == item.at;
    }

    // Evicts the oldest committed message of the sender whose message heads
    // the commit order, when that message is at least `window` old. (A live
    // head always has its sender's record; the sender's own eviction is
    // reported so that a loop over this ends even if it had none.)
    bool evict_oldest_committed(Duration window, Instant now) {
        while (!commit_order.empty() && !live(commit_order.front()))
            commit_order.pop_front();
        if (commit_order.empty()) return false;
        const Stamped& oldest = commit_order.front();
        if (elapsed_since(oldest.at, now) < window) return false;
        const DedupDigest sender = committed.find(oldest.message)->second.sender;
        return evict_sender_oldest(sender, Duration::zero(), now);
    }

    // Evicts the sender's oldest committed message when it is at least
    // `window` old. Its item in the commit order becomes stale.
    bool evict_sender_oldest(const DedupDigest& sender, Duration window, Instant now) {
        const auto record = senders.find(sender);
        if (record == senders.end() || record->second.committed.empty()) return false;
        const Stamped oldest = record->second.committed.front();
        if (elapsed_since(oldest.at, now) < window) return false;
        record->second.committed.pop_front();
        if (record->second.committed.empty() && record->second.pending == 0) senders.erase(record);
        committed.erase(oldest.message);
        return true;
    }

    void compact_commit_order() {
        commit_order.remove_where([this](const Stamped& item) { return !live(item); });
    }

    // 65,536 shared among the senders; 0 when they outnumber the capacity.
    std::size_t fair_share() const {
        if (senders.size() > kDedupCapacity) return 0;
        return kDedupCapacity / std::max<std::size_t>(senders.size(), 1);
    }
};

std::string_view to_string(DedupOutcomeKind kind) {
    switch (kind) {
        case DedupOutcomeKind::Fresh: return "Fresh";
        case DedupOutcomeKind::AlreadySeen: return "AlreadySeen";
        case DedupOutcomeKind::ContentConflict: return "ContentConflict";
        case DedupOutcomeKind::StillDelivering: return "StillDelivering";
        case DedupOutcomeKind::Saturated: return "Saturated";
    }
    return "unknown";
}

std::ostream& operator<<(std::ostream& out, DedupOutcomeKind kind) {
    return out << to_string(kind);
}

DedupReservation::DedupReservation(std::shared_ptr<MessageDedupLedger> ledger, const DedupDigest& message)
    : ledger_(std::move(ledger)), message_(message) {}

DedupReservation::DedupReservation(DedupReservation&& other) noexcept
    : ledger_(std::move(other.ledger_)), message_(other.message_) {}

DedupReservation& DedupReservation::operator=(DedupReservation&& other) noexcept {
    if (this != &other) {
        drop();
        ledger_ = std::move(other.ledger_);
        message_ = other.message_;
    }
    return *this;
}

DedupReservation::~DedupReservation() {
    drop();
}

void DedupReservation::drop() {
    if (const auto ledger = std::exchange(ledger_, nullptr)) ledger->forget_pending(message_);
}

void commit_reservation(DedupReservation& reservation) {
    if (const auto ledger = std::exchange(reservation.ledger_, nullptr)) ledger->commit(reservation.message_);
}

std::shared_ptr<MessageDedupLedger> MessageDedupLedger::create(std::shared_ptr<platform::runtime::Clock> clock) {
    return std::make_shared<MessageDedupLedger>(Passkey{}, std::move(clock));
}

MessageDedupLedger::MessageDedupLedger(Passkey, std::shared_ptr<platform::runtime::Clock> clock)
    : clock_(std::move(clock)), state_(std::make_unique<State>()) {}

MessageDedupLedger::~MessageDedupLedger() = default;

DedupOutcome MessageDedupLedger::check_and_reserve_message(std::span<const std::uint8_t> sender,
                                                           std::span<const std::uint8_t> message_id, std::uint8_t kind,
                                                           std::span<const std::uint8_t> content) {
    const MessageDigests digests = message_digests(sender, message_id);
    const Fingerprint fingerprint{kind, crypto::blake3_hash(content)};

    State& s = *state_;
    std::lock_guard lock(s.mutex);
    const Instant now = clock_->now();

    if (const auto found = s.committed.find(digests.message);
        found != s.committed.end() && elapsed_since(found->second.at, now) < kDedupExpiry) {
        return {found->second.fingerprint == fingerprint ? DedupOutcomeKind::AlreadySeen
                                                         : DedupOutcomeKind::ContentConflict,
                std::nullopt};
    }
    if (const auto found = s.pending.find(digests.message); found != s.pending.end()) {
        return {found->second.fingerprint == fingerprint ? DedupOutcomeKind::StillDelivering
                                                         : DedupOutcomeKind::ContentConflict,
                std::nullopt};
    }

    while (s.evict_oldest_committed(kDedupExpiry, now)) {
    }
    if (s.commit_order.size() > kDedupCommitOrderCompaction) s.compact_commit_order();

    const auto record = s.senders.find(digests.sender);
    const std::size_t load = record == s.senders.end() ? 0 : record->second.entries();
    bool over_quota = load >= kDedupSenderCap;
    if (s.entries() > kDedupPressureThreshold) over_quota = over_quota || load >= s.fair_share();
    if (over_quota && !s.evict_sender_oldest(digests.sender, kDedupEvictionAge, now))
        return {DedupOutcomeKind::Saturated, std::nullopt};

    while (s.entries() >= kDedupCapacity) {
        if (!s.evict_oldest_committed(kDedupEvictionAge, now)) return {DedupOutcomeKind::Saturated, std::nullopt};
    }

    s.pending.insert_or_assign(digests.message, PendingEntry{digests.sender, fingerprint});
    s.senders[digests.sender].pending += 1;
    return {DedupOutcomeKind::Fresh, DedupReservation(shared_from_this(), digests.message)};
}

DedupOutcome MessageDedupLedger::check_and_reserve_message(std::string_view sender, std::string_view message_id,
                                                           std::uint8_t kind, std::string_view content) {
    return check_and_reserve_message(bytes_of(sender), bytes_of(message_id), kind, bytes_of(content));
}

void MessageDedupLedger::commit(const DedupDigest& message) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    const Instant now = clock_->now();
    const auto found = s.pending.find(message);
    if (found == s.pending.end()) return;
    const PendingEntry entry = found->second;
    s.pending.erase(found);
    SenderRecord& record = s.senders[entry.sender];
    if (record.pending > 0) --record.pending;
    record.committed.push_back({message, now});
    s.committed.insert_or_assign(message, CommittedEntry{entry.fingerprint, entry.sender, now});
    s.commit_order.push_back({message, now});
}

void MessageDedupLedger::forget_pending(const DedupDigest& message) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    const auto found = s.pending.find(message);
    if (found == s.pending.end()) return;
    const DedupDigest sender = found->second.sender;
    s.pending.erase(found);
    const auto record = s.senders.find(sender);
    if (record == s.senders.end()) return;
    if (record->second.pending > 0) --record->second.pending;
    if (record->second.pending == 0 && record->second.committed.empty()) s.senders.erase(record);
}

DedupLedgerCounts MessageDedupLedger::counts() const {
    std::lock_guard lock(state_->mutex);
    return {state_->pending.size(), state_->committed.size(), state_->senders.size(), state_->commit_order.size()};
}

std::size_t MessageDedupLedger::sender_entries(std::span<const std::uint8_t> sender) const {
    const DedupDigest digest = sender_hasher(sender).finalize();
    std::lock_guard lock(state_->mutex);
    const auto record = state_->senders.find(digest);
    return record == state_->senders.end() ? 0 : record->second.entries();
}

std::size_t MessageDedupLedger::sender_entries(std::string_view sender) const {
    return sender_entries(bytes_of(sender));
}

}  // namespace korvane::relay::circuit
