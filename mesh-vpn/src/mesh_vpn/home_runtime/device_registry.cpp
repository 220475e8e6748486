/*
 * Keeps a host's paired devices in two maps in memory, backed by two files, and lets them be
 * registered, confirmed, removed or withdrawn. A changing method takes the write lock, puts full
 * copies of the maps it touches into a Change and passes it to store_locked, which encodes,
 * writes, swaps the maps in and publishes. Publishing happens under the same lock, so a subscriber
 * woken by the watch reads the new state once it gets the read lock. awaiting_report_ is held in
 * memory alone and is updated after a successful store; load derives it again from the two maps.
 */
#include "mesh_vpn/home_runtime/device_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/storage/atomic_file.hpp"
#include "platform/logging/logger.hpp"
#include "relay/api/device_set.hpp"

namespace korvane::mesh_vpn::home_runtime {

namespace {

using errors::ServiceError;
namespace api = relay::api;

constexpr std::string_view kLogTarget = "mesh_vpn::home_runtime::device_registry";
constexpr std::string_view kRegistrySubject = "Korvane device registry";
// load_map also compares its subject with this text to choose between singular and plural wording.
constexpr std::string_view kPendingSubject = "Korvane pending device replacements";

// Like the two helpers after it, returns a std::unexpected, so a caller can return it directly
// whatever value type its own std::expected has.
std::unexpected<ServiceError> security(std::string text) {
    return std::unexpected(ServiceError{ServiceError::Security{std::move(text)}});
}

std::unexpected<ServiceError> state(std::string text) {
    return std::unexpected(ServiceError{ServiceError::State{std::move(text)}});
}

// Takes the number rather than reading errno itself, because callers must save it before cleanup
// such as close.
std::unexpected<ServiceError> io_failure(int number) {
    return std::unexpected(ServiceError{ServiceError::Io{errors::IoError::from_errno(number)}});
}

api::DeviceEntry entry_of(const DeviceRecord& record) {
    return {.client_identity = record.client_identity,
            .display_name = record.display_name,
            .pairing_id = record.pairing_id,
            .confirmation_request_id = record.confirmation_request_id,
            .marker = static_cast<std::uint8_t>(record.confirmed ? 1 : 0)};
}

// Only marker 1 reads as confirmed; any other value that reaches this point gives an unconfirmed
// record.
DeviceRecord record_of(api::DeviceEntry entry) {
    return {.client_identity = std::move(entry.client_identity),
            .display_name = std::move(entry.display_name),
            .pairing_id = entry.pairing_id,
            .confirmation_request_id = entry.confirmation_request_id,
            .confirmed = entry.marker == 1};
}

// Walks the map in key order, so the devices are encoded by ascending identity. The map key is not
// written: each record must carry its own identity in client_identity, which load_map uses as the
// key again.
template <class Map>
std::expected<std::vector<std::uint8_t>, ServiceError> encode_map(const std::string& host, const Map& map) {
    api::DeviceSetRecord set{.host_identity = host, .devices = {}};
    set.devices.reserve(map.size());
    for (const auto& [identity, record] : map)
        set.devices.push_back(entry_of(record));
    auto bytes = api::encode_device_set(set);
    if (!bytes) return security("Korvane device registry is invalid");
    return std::move(*bytes);
}

// A bare file name has no folder to create and succeeds. Folders that already exist are no error,
// so this can run before every write.
std::expected<void, ServiceError> create_parent(const std::filesystem::path& file) {
    if (!file.has_parent_path()) return {};
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return io_failure(error.value());
    return {};
}

// The file's bytes (at most one more than a device set may hold), or none
// when it does not exist. Symbolic links are not followed.
std::expected<std::optional<std::vector<std::uint8_t>>, ServiceError> read_device_file(
    const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO put in its place cannot stall the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is the one open failure taken as "no devices". Others, such as ELOOP for
        // a symbolic link or EACCES, fail the load, since an unreadable registry must not pass for
        // an empty one.
        if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>{};
        return io_failure(errno);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // Saved first, because close may overwrite errno.
        const int number = errno;
        ::close(fd);
        return io_failure(number);
    }
    // Tested on the open descriptor, so the answer is about the very file that is read below, even
    // if the path is replaced meanwhile.
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return io_failure(EINVAL);
    }
    // The spare byte shows an oversized file by its length: a file of exactly kDeviceSetLimit
    // bytes leaves it unused, a longer one fills it, and the rest need not be read.
    std::vector<std::uint8_t> bytes(api::kDeviceSetLimit + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // A read may return less than was asked for, so the loop continues at the filled offset
        // until end of file or a full buffer.
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int number = errno;
            ::close(fd);
            return io_failure(number);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // An existing file of no bytes gives an empty vector here, not an empty optional, so it goes
    // to the decoder instead of counting as missing.
    bytes.resize(filled);
    return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

// One file's map: empty when the file does not exist.
template <class Map>
std::expected<Map, ServiceError> load_map(const std::filesystem::path& path, const std::string& host,
                                          std::string_view subject) {
    auto bytes = read_device_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    Map map;
    // The outer expected was checked above; this tests the optional inside it, which is empty for
    // a missing file.
    if (!*bytes) return map;
    auto set = api::decode_device_set(**bytes);
    const bool plural = subject == kPendingSubject;
    if (!set) return security(std::string(subject) + (plural ? " are invalid" : " is invalid"));
    // A well-formed set is still refused when it names another host, so files copied between hosts
    // do not bring their devices along.
    if (set->host_identity != host)
        return security(std::string(subject) + (plural ? " belong" : " belongs") + " to another host");
    for (auto& entry : set->devices) {
        auto record = record_of(std::move(entry));
        // Copied before the record is moved, because both go into the same emplace. If an identity
        // came twice, emplace would keep the first.
        auto key = record.client_identity;
        map.emplace(std::move(key), std::move(record));
    }
    return map;
}

}  // namespace

// The views start as empty lists rather than null pointers, so readers can use them at once. The
// watch starts at 0, the same value as revision_.
HomeDeviceRegistry::HomeDeviceRegistry(std::string host_identity, DeviceRegistryFiles files)
    : host_identity_(std::move(host_identity)),
      files_(std::move(files)),
      device_view_(std::make_shared<const std::vector<DeviceRecord>>()),
      identity_view_(std::make_shared<const std::vector<std::string>>()),
      revision_watch_(platform::runtime::watch::channel<std::uint64_t>(0).first) {}

// Reads both files, reconciles the pending map with the registry and fills an object no other
// thread can see yet, which is why the views are rebuilt without the lock. Loading is not a
// change: the revision stays 0 and nothing is sent on the watch.
std::expected<std::shared_ptr<HomeDeviceRegistry>, ServiceError> HomeDeviceRegistry::load(std::string host_identity,
                                                                                          DeviceRegistryFiles files) {
    auto devices = load_map<DeviceMap>(files.registry_file, host_identity, kRegistrySubject);
    if (!devices) return std::unexpected(std::move(devices.error()));
    auto pending = load_map<DeviceMap>(files.pending_file, host_identity, kPendingSubject);
    if (!pending) return std::unexpected(std::move(pending.error()));
    // Only the registry needs this limit. Each pending entry that survives the loop below has a
    // registered device, so the pending map cannot be larger.
    if (devices->size() > kMaxRegisteredDevices) return security("Korvane device registry is invalid");

    auto registry = std::make_shared<HomeDeviceRegistry>(std::move(host_identity), std::move(files));
    // Dropping an entry changes only the map in memory; the pending file keeps it until a later
    // change rewrites that file.
    for (auto it = pending->begin(); it != pending->end();) {
        const auto base = devices->find(it->first);
        const char* reason = nullptr;
        // With device A confirmed under pairing P1, a pending A under P2 is kept. If the registry
        // already holds A confirmed under P2, the pending entry is left over from a confirmation
        // and goes. If A is absent or unconfirmed, there is nothing to replace.
        if (base == devices->end() || !base->second.confirmed) {
            reason = "the device it replaces is not confirmed";
        } else if (base->second.pairing_id == it->second.pairing_id) {
            reason = "the registry already holds it confirmed";
        }
        if (reason == nullptr) {
            ++it;
            continue;
        }
        KLOG_WARN(kLogTarget, "Korvane pending device replacement dropped",
                  platform::logging::field("client", identity::shorten_display_text(it->first)),
                  platform::logging::field("reason", std::string_view(reason)));
        // erase returns the next entry, so this path must not advance the iterator as well.
        it = pending->erase(it);
    }
    for (const auto& [identity, record] : *devices)
        if (!record.confirmed) registry->awaiting_report_.insert(identity);
    for (const auto& [identity, record] : *pending)
        registry->awaiting_report_.insert(identity);
    registry->devices_ = std::move(*devices);
    registry->pending_ = std::move(*pending);
    registry->rebuild_views_locked();
    return registry;
}

// Returns a copy, which stays valid after the lock is released. The maps compare with std::less<>,
// so a string_view is looked up without building a string.
std::optional<DeviceRecord> HomeDeviceRegistry::lookup_device(std::string_view identity) const {
    std::shared_lock lock(mutex_);
    if (const auto it = pending_.find(identity); it != pending_.end()) return it->second;
    if (const auto it = devices_.find(identity); it != devices_.end()) return it->second;
    return std::nullopt;
}

// The caller holds the write lock. An empty optional in the Change means that map stays as it is
// and its file is not rewritten. Nothing in memory is touched until the write has succeeded.
std::expected<void, ServiceError> HomeDeviceRegistry::store_locked(Change change) {
    // The registry first: see the header.
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<storage::StagedFile> staged;
    // Encodes one map and makes its folder. Both maps go through this before any file is written,
    // so an encoding failure in the second leaves the first file alone too.
    const auto stage = [&](const DeviceMap& map, const std::filesystem::path& target) {
        auto bytes = encode_map(host_identity_, map);
        if (!bytes) return std::expected<void, ServiceError>(std::unexpected(std::move(bytes.error())));
        buffers.push_back(std::move(*bytes));
        return create_parent(target);
    };
    if (change.devices) {
        if (auto ok = stage(*change.devices, files_.registry_file); !ok) return ok;
    }
    if (change.pending) {
        if (auto ok = stage(*change.pending, files_.pending_file); !ok) return ok;
    }
    // Pairs each file with its buffer. Buffers were filled in this same order, so with both maps
    // the registry takes 0 and pending takes 1; with pending alone, its bytes are at 0.
    std::size_t next = 0;
    if (change.devices) staged.push_back({files_.registry_file, buffers[next++], kRegistrySubject});
    if (change.pending) staged.push_back({files_.pending_file, buffers[next++], kPendingSubject});
    if (auto written = storage::write_files_atomically(staged, between_renames_); !written) return written;
    if (change.devices) devices_ = std::move(*change.devices);
    if (change.pending) pending_ = std::move(*change.pending);
    publish_locked();
    return {};
}

// Builds new lists and swaps the pointers, so a reader holding an older view keeps it unchanged.
// Both lists follow the key order of devices_, and the directory code relies on that for its
// binary searches.
void HomeDeviceRegistry::rebuild_views_locked() {
    auto devices = std::make_shared<std::vector<DeviceRecord>>();
    auto identities = std::make_shared<std::vector<std::string>>();
    devices->reserve(devices_.size());
    for (const auto& [identity, record] : devices_) {
        const auto pending = pending_.find(identity);
        devices->push_back(pending != pending_.end() ? pending->second : record);
        // Tests the registered record, not its pending replacement: a confirmed device stays on
        // the allow list while the replacement waits, although the device view already shows the
        // replacement.
        if (record.confirmed) identities->push_back(identity);
    }
    device_view_ = std::move(devices);
    identity_view_ = std::move(identities);
}

// Rebuilds the views before raising the revision, so the number sent on the watch stands for views
// that are already in place.
void HomeDeviceRegistry::publish_locked() {
    rebuild_views_locked();
    ++revision_;
    revision_watch_.send_replace(revision_);
}

// A new or still unconfirmed device is written to the registry itself. A confirmed one keeps its
// record there and the new registration goes to the pending map, so the device keeps its access
// until confirm_device moves the replacement over.
std::expected<std::uint64_t, ServiceError> HomeDeviceRegistry::register_device(const DeviceRecord& record) {
    std::unique_lock lock(mutex_);
    const auto pending = pending_.find(record.client_identity);
    const auto current = devices_.find(record.client_identity);
    // Compares with the record lookup_device would return, the pending one first. Repeating a
    // registration therefore writes nothing and returns the unchanged revision.
    if (pending != pending_.end() ? pending->second == record : current != devices_.end() && current->second == record)
        return revision_;
    // Counts registry entries only. With 128 devices a new identity is refused, but a known one
    // can still register again, because that adds no entry.
    if (current == devices_.end() && devices_.size() >= kMaxRegisteredDevices)
        return state("Korvane device capacity is exhausted");
    Change change;
    if (current != devices_.end() && current->second.confirmed) {
        change.pending = pending_;
        (*change.pending)[record.client_identity] = record;
    } else {
        change.devices = devices_;
        (*change.devices)[record.client_identity] = record;
    }
    if (auto stored = store_locked(std::move(change)); !stored) return std::unexpected(std::move(stored.error()));
    awaiting_report_.insert(record.client_identity);
    return revision_;
}

// The pairing is compared with the registered record, not the pending one. With A registered under
// P1 and a replacement pending under P2, P1 removes both and P2 returns false.
std::expected<bool, ServiceError> HomeDeviceRegistry::remove_device(std::string_view identity,
                                                                    const DevicePairingId& pairing) {
    std::unique_lock lock(mutex_);
    const auto current = devices_.find(identity);
    if (current == devices_.end() || current->second.pairing_id != pairing) return false;
    Change change;
    change.devices = devices_;
    change.devices->erase(std::string(identity));
    // The replacement must go with its device, since a pending entry is valid only beside a
    // registered one. Without a pending entry, that file is not rewritten.
    if (pending_.contains(identity)) {
        change.pending = pending_;
        change.pending->erase(std::string(identity));
    }
    if (auto stored = store_locked(std::move(change)); !stored) return std::unexpected(std::move(stored.error()));
    if (const auto it = awaiting_report_.find(identity); it != awaiting_report_.end()) awaiting_report_.erase(it);
    return true;
}

// Moves the matching registration into the registry as confirmed and clears any pending entry,
// both in one stored change. The replaced record stays in force until that store succeeds.
std::expected<std::uint64_t, ServiceError> HomeDeviceRegistry::confirm_device(
    std::string_view identity, const DevicePairingId& pairing, const DeviceConfirmationId& confirmation) {
    std::unique_lock lock(mutex_);
    const auto pending = pending_.find(identity);
    const auto current = devices_.find(identity);
    const DeviceRecord* found = pending != pending_.end()   ? &pending->second
                                : current != devices_.end() ? &current->second
                                                            : nullptr;
    if (found == nullptr) return state("pending Korvane device disappeared");
    // Both identifiers must match, so a late confirmation of an earlier registration cannot
    // confirm the present one.
    if (found->pairing_id != pairing || found->confirmation_request_id != confirmation)
        return security("device confirmation does not match the pending registration");
    // A repeated confirmation finds the registry record already confirmed, writes nothing and
    // returns the current revision.
    if (found->confirmed && pending == pending_.end()) return revision_;
    Change change;
    change.devices = devices_;
    change.pending = pending_;
    // Copied because found points into the maps that store_locked replaces.
    DeviceRecord confirmed = *found;
    confirmed.confirmed = true;
    change.pending->erase(std::string(identity));
    (*change.devices)[std::string(identity)] = std::move(confirmed);
    if (auto stored = store_locked(std::move(change)); !stored) return std::unexpected(std::move(stored.error()));
    if (const auto it = awaiting_report_.find(identity); it != awaiting_report_.end()) awaiting_report_.erase(it);
    return revision_;
}

// Keeps confirmed registry records and drops everything else. With A confirmed, a replacement for
// A pending and B unconfirmed, only A's old record remains.
std::expected<bool, ServiceError> HomeDeviceRegistry::withdraw_unconfirmed_devices() {
    std::unique_lock lock(mutex_);
    if (awaiting_report_.empty()) return false;
    Change change;
    // An engaged but empty map means "write an empty set", unlike an empty optional, so the
    // pending file is rewritten with no devices.
    change.devices.emplace();
    change.pending.emplace();
    for (const auto& [identity, record] : devices_)
        if (record.confirmed) change.devices->emplace(identity, record);
    if (auto stored = store_locked(std::move(change)); !stored) return std::unexpected(std::move(stored.error()));
    awaiting_report_.clear();
    return true;
}

std::uint64_t HomeDeviceRegistry::registry_revision() const {
    std::shared_lock lock(mutex_);
    return revision_;
}

// Takes the list, the revision and the flag under one lock, so they describe the same state. Only
// the pointer to the list is copied. The flag is for the registry as a whole, not for one device.
RegistryReportView HomeDeviceRegistry::registry_report_view() const {
    std::shared_lock lock(mutex_);
    return {device_view_, revision_, !awaiting_report_.empty()};
}

RegistryAllowList HomeDeviceRegistry::allowed_identities() const {
    std::shared_lock lock(mutex_);
    return {revision_, identity_view_};
}

platform::runtime::watch::Receiver<std::uint64_t> HomeDeviceRegistry::subscribe_registry_changes() const {
    return revision_watch_.subscribe();
}

}  // namespace korvane::mesh_vpn::home_runtime
