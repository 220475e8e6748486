// Two small operations of the batch sender that other parts of the service
// use: the retry gate of a stamped entry (Home admission evicts an entry
// once its gate opens and wakes the waiters) and the clone of a named
// shared handle (the sharing link takes its own reference and name).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace korvane::mesh_vpn::service::batching {

// The stamp of an entry that holds none.
inline constexpr std::uint64_t kNoRetryStamp = ~std::uint64_t{0};
inline constexpr std::uint64_t kRetryLimitMs = 30'000;
inline constexpr std::uint64_t kAttachedRetryLimitMs = 60'000;

// True when the entry holds no stamp, or when `now_ms` is at least the
// limit (60,000 ms with an attachment, else 30,000 ms) past the stamp; in
// the latter case the stamp is cleared with a compare-and-swap against the
// value read, and a stamp another writer changed in between is read again.
// A clock that reads earlier than the stamp counts as no time elapsed.
bool sender_retry_gate(std::atomic<std::uint64_t>& stamp, bool attached, std::uint64_t now_ms);

// The same for an entry with a `stamp` and an optional `attachment`.
template <class Entry>
bool sender_retry_gate(Entry& entry, std::uint64_t now_ms) {
    return sender_retry_gate(entry.stamp, static_cast<bool>(entry.attachment), now_ms);
}

template <class Handle>
struct NamedSenderHandle {
    std::string name;
    std::shared_ptr<Handle> handle;
};

// A new reference to the handle and an owned copy of the name.
template <class Handle>
std::pair<std::shared_ptr<Handle>, std::string> sender_handle_clone(const NamedSenderHandle<Handle>& record) {
    return {record.handle, record.name};
}

}  // namespace korvane::mesh_vpn::service::batching
