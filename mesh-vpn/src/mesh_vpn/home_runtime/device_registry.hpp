// A Home host's paired devices: the confirmed and unconfirmed devices and
// the pending replacements of confirmed ones, kept in two "RLDS" files (the
// registry and the pending replacements), with a revision that grows with
// every stored change, a watch that carries it, and immutable shared views
// for host reports and the device allow list.
//
// Every change is made on copies, written to disk, and only then swapped in:
// a failure (encoding, folder creation, a write) leaves memory, the revision
// and the watch as they were. A change that rewrites both files stages both
// before renaming either, and renames the registry first: a crash between
// the renames leaves the new registry beside the old pending file, and the
// load drops a pending replacement that the registry already holds
// confirmed, so it is never taken for a device still awaiting
// confirmation.
//
// The changing operations block on file work (callers run them on the
// blocking pool); they hold the write lock for the whole operation, so
// changes are serialised. Readers take the read lock briefly.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::mesh_vpn::home_runtime {

using DevicePairingId = std::array<std::uint8_t, 16>;
using DeviceConfirmationId = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kMaxRegisteredDevices = 128;

struct DeviceRecord {
    std::string client_identity;  // canonical identity text
    std::string display_name;
    DevicePairingId pairing_id{};
    DeviceConfirmationId confirmation_request_id{};
    bool confirmed = false;
    friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

using DeviceRecordList = std::shared_ptr<const std::vector<DeviceRecord>>;
using IdentityList = std::shared_ptr<const std::vector<std::string>>;

struct RegistryReportView {
    DeviceRecordList devices;
    std::uint64_t revision = 0;
    bool awaiting_report = false;
};

// The revision and the allow list read under one lock.
struct RegistryAllowList {
    std::uint64_t revision = 0;
    IdentityList identities;
};

struct DeviceRegistryFiles {
    std::filesystem::path registry_file;
    std::filesystem::path pending_file;
};

class HomeDeviceRegistry {
public:
    // Loads both files (a missing file is an empty map). A file that does
    // not read as a device set of `host_identity` fails with its text; a
    // pending replacement whose device is not confirmed in the registry, or
    // is already confirmed there with the same pairing, is dropped with a
    // warning. Every unconfirmed device and pending replacement awaits a
    // report.
    static std::expected<std::shared_ptr<HomeDeviceRegistry>, errors::ServiceError> load(std::string host_identity,
                                                                                         DeviceRegistryFiles files);

    HomeDeviceRegistry(std::string host_identity, DeviceRegistryFiles files);
    HomeDeviceRegistry(const HomeDeviceRegistry&) = delete;
    HomeDeviceRegistry& operator=(const HomeDeviceRegistry&) = delete;

    // The pending replacement, else the registered record, else none.
    std::optional<DeviceRecord> lookup_device(std::string_view identity) const;
    // The revision after the call.
    std::expected<std::uint64_t, errors::ServiceError> register_device(const DeviceRecord& record);
    // False when the identity is not registered or its pairing differs.
    std::expected<bool, errors::ServiceError> remove_device(std::string_view identity, const DevicePairingId& pairing);
    std::expected<std::uint64_t, errors::ServiceError> confirm_device(std::string_view identity,
                                                                      const DevicePairingId& pairing,
                                                                      const DeviceConfirmationId& confirmation);
    // True when something awaited a report and was withdrawn.
    std::expected<bool, errors::ServiceError> withdraw_unconfirmed_devices();

    std::uint64_t registry_revision() const;
    RegistryReportView registry_report_view() const;
    // The confirmed identities in key order: the host's device allow list.
    RegistryAllowList allowed_identities() const;
    platform::runtime::watch::Receiver<std::uint64_t> subscribe_registry_changes() const;

    const std::string& host_identity() const { return host_identity_; }
    const DeviceRegistryFiles& files() const { return files_; }

    // Runs between the two renames of a change that rewrites both files.
    void set_between_renames(std::function<void()> hook) { between_renames_ = std::move(hook); }

private:
    using DeviceMap = std::map<std::string, DeviceRecord, std::less<>>;

    struct Change {
        std::optional<DeviceMap> devices;
        std::optional<DeviceMap> pending;
    };

    std::expected<void, errors::ServiceError> store_locked(Change change);
    void rebuild_views_locked();
    void publish_locked();

    std::string host_identity_;
    DeviceRegistryFiles files_;
    std::function<void()> between_renames_;

    mutable std::shared_mutex mutex_;
    DeviceMap devices_;
    DeviceMap pending_;
    std::set<std::string, std::less<>> awaiting_report_;
    std::uint64_t revision_ = 0;
    DeviceRecordList device_view_;
    IdentityList identity_view_;
    platform::runtime::watch::Sender<std::uint64_t> revision_watch_;
};

using HomeDeviceRegistryPtr = std::shared_ptr<HomeDeviceRegistry>;

}  // namespace korvane::mesh_vpn::home_runtime
