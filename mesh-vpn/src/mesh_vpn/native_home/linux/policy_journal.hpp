// The recovery journal of a Home policy lifetime: one record per network
// namespace under the journal folder ("native-policy-<netns inode>.fb", file
// identifier "RLNP"), written before each network change of the privileged
// service and read back by its route guardian, a later start or
// --remove-system-state to undo what a crashed service left. Its lock file
// makes one Home policy lifetime exclusive per namespace. For the service's
// policy routing, the guardian and the recovery driver; blocking file calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::native_home::linux {

// Where the service keeps its journals.
inline constexpr std::string_view kPolicyJournalFolder = "/run/korvane-vpn/native-policy";
// Every refusal of the folder, lock file, inherited descriptor or contents.
inline constexpr std::string_view kInvalidPolicyJournalText =
    "Home policy recovery journal ownership or contents are invalid";
// The lock is held by another holder in this namespace.
inline constexpr std::string_view kPolicyLifetimeActiveText = "Another Home policy lifetime is active";
// Limits of the record.
inline constexpr std::size_t kMaxJournalRelays = 128;
inline constexpr std::size_t kMaxJournalRoutes = 192;
inline constexpr std::size_t kMinJournalBytes = 8;
inline constexpr std::size_t kMaxJournalBytes = 65536;

// A route of ours in the main table, as the journal records it.
struct NativePolicyRoute {
    platform::records::IpAddress destination;
    std::uint8_t prefix_length = 0;
    std::optional<platform::records::IpAddress> gateway;  // same family as the destination
    std::uint32_t oif = 0;
    std::uint32_t metric = 0;

    friend bool operator==(const NativePolicyRoute&, const NativePolicyRoute&) = default;
};

// What one Home policy changed. routing_table 0 means no policy routing.
struct NativePolicyRecord {
    std::vector<platform::records::IpAddress> relays;
    std::uint32_t interface_index = 0;
    std::uint8_t routing_table = 0;
    std::string tunnel_name;
    std::vector<NativePolicyRoute> routes;
    bool dns_guard = false;
    bool link_dns = false;

    friend bool operator==(const NativePolicyRecord&, const NativePolicyRecord&) = default;
};

// The open journal of one Home policy lifetime: owns the locked lock file and
// the folder descriptor; dropping it releases the lock. It keeps the record
// last written, so that the route lease and the policy routing each rewrite
// their own fields of the one record (`update_policy_journal`) under
// `record_lock`, which is always the last lock taken.
struct PolicyJournal {
    std::filesystem::path path;
    platform::io::OwnedFd lock;
    platform::io::OwnedFd folder;
    std::unique_ptr<std::mutex> record_lock = std::make_unique<std::mutex>();
    NativePolicyRecord record;  // guarded by record_lock
};

// Creates and checks the folder, derives the names for the calling thread's
// network namespace and takes the lock, through `inherited_lock` (a
// descriptor of the same lock file, which it takes over) when given.
std::expected<PolicyJournal, errors::ServiceError> open_policy_journal(
    const std::filesystem::path& folder, std::optional<platform::io::OwnedFd> inherited_lock = std::nullopt);

// The stored record; nothing when the file is missing.
std::expected<std::optional<NativePolicyRecord>, errors::ServiceError> read_policy_journal(
    const std::filesystem::path& path);

// Replaces the journal file atomically; a failure keeps the previous file.
std::expected<void, errors::ServiceError> write_policy_journal(const PolicyJournal& journal,
                                                               const NativePolicyRecord& record);

// Applies `change` to the journal's record and writes it; on failure the
// file and the kept record stay as they were.
std::expected<void, errors::ServiceError> update_policy_journal(PolicyJournal& journal,
                                                                const std::function<void(NativePolicyRecord&)>& change);

// Removes the journal file; a missing file is success.
std::expected<void, errors::ServiceError> remove_policy_journal(const PolicyJournal& journal);

// The record as stored bytes (for the writer and for tests), or the
// invalid-journal error when it breaks a limit.
std::expected<std::vector<std::uint8_t>, errors::ServiceError> encode_policy_record(const NativePolicyRecord& record);
// The record in stored bytes, checked as the reader checks a file.
std::expected<NativePolicyRecord, errors::ServiceError> decode_policy_record(std::span<const std::uint8_t> bytes);

}  // namespace korvane::mesh_vpn::native_home::linux
