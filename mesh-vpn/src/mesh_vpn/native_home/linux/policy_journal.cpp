/*
 * Converts a policy record to a FlatBuffers file and back, and keeps that file under an exclusive
 * lock in a private folder. Opening checks the folder, names the files after the thread's network
 * namespace and takes the lock; reading and decoding refuse bytes that break a limit the encoder
 * also keeps. An update copies the kept record, changes the copy, writes it to a stage file and
 * renames that over the journal, so the kept record moves on only after a successful write.
 * Contents and ownership problems give one fixed text, while failed system calls give an I/O
 * error, and recovery treats the two differently.
 */
#include "mesh_vpn/native_home/linux/policy_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "mesh_vpn/native_home/linux/schema/generated/native_policy_bfbs_generated.h"
#include "mesh_vpn/native_home/linux/schema/generated/native_policy_generated.h"
#include "wire/verified_buffer.hpp"

#include "mesh_vpn/native_home/linux/system_failure.hpp"

namespace korvane::mesh_vpn::native_home::linux {
namespace {

namespace fb = flatbuffers;
using errors::ServiceError;
using platform::io::OwnedFd;
using platform::records::IpAddress;

// The decoder accepts exactly this number, so raising it makes it refuse journals written with the
// old one, including one left by a crash.
constexpr std::uint16_t kJournalVersion = 1;
// The format's own family codes, unrelated to AF_INET and AF_INET6. A stored family of 0 or 3
// matches neither and makes the whole record invalid.
constexpr std::uint8_t kFamilyV4 = 1;
constexpr std::uint8_t kFamilyV6 = 2;
// Depth 4; one root, the relays and the routes; the file is the whole record.
constexpr wire::VerifyLimits kJournalVerifyLimits{4, 1 + kMaxJournalRelays + kMaxJournalRoutes, kMaxJournalBytes, true};

// The recovery code in policy_routes.cpp compares this text to decide whether a journal may be set
// aside. Returning it for a plain I/O failure would let a passing error discard a good record.
std::unexpected<ServiceError> invalid() {
    return route_failure(kInvalidPolicyJournalText);
}

// Built on the first call and shared afterwards; a function-local static is initialised once even
// when threads arrive together.
const wire::BufferFormat& journal_format() {
    static const auto format = wire::BufferFormat::embedded<schema::NativePolicyRecordBinarySchema>(
        "korvane.mesh_vpn.native_home.linux.schema.NativePolicyRecord");
    return format;
}

// Owned by us, exactly `type` with `mode`, one link for files.
bool trusted(const struct stat& status, mode_t type, mode_t mode) {
    if (status.st_uid != ::geteuid()) return false;
    // Compares the file type and the nine permission bits for equality, so a file with mode 0640
    // is refused where 0600 is asked, and so is one with 0400.
    if ((status.st_mode & (S_IFMT | 0777)) != (type | mode)) return false;
    // A second hard link would give the file another name outside this folder's control.
    // Directories are exempt because their link count normally exceeds one.
    return type == S_IFDIR || status.st_nlink == 1;
}

// Looks at the open descriptor, not the path, so the file that was checked is the one read or
// locked afterwards. `status` is filled for callers that go on to compare device and inode.
bool trusted_file(int fd, struct stat& status) {
    return ::fstat(fd, &status) == 0 && trusted(status, S_IFREG, 0600);
}

std::uint32_t v4_number(const IpAddress& address) {
    return address.to_v4().to_uint();
}

// ---- Conversion ---------------------------------------------------------------

// An address stored as family, ipv4 and ipv6; nothing when it breaks a rule.
std::optional<IpAddress> stored_address(std::uint8_t family, std::uint32_t ipv4, const fb::Vector<std::uint8_t>* ipv6) {
    // Each family must leave the other family's field unset, so a record cannot carry two
    // addresses where one is meant. An IPv4 entry with an ipv6 vector is refused, as is an IPv6
    // entry with a nonzero ipv4 number or a vector that is not 16 bytes long.
    if (family == kFamilyV4) {
        if (ipv6 != nullptr) return std::nullopt;
        return IpAddress(asio::ip::address_v4(ipv4));
    }
    if (family == kFamilyV6) {
        if (ipv4 != 0 || ipv6 == nullptr || ipv6->size() != 16) return std::nullopt;
        asio::ip::address_v6::bytes_type octets{};
        std::memcpy(octets.data(), ipv6->data(), octets.size());
        return IpAddress(asio::ip::address_v6(octets));
    }
    return std::nullopt;
}

// The stored gateway: absent (or zero for IPv4) means none.
std::optional<std::optional<IpAddress>> stored_gateway(bool v4, std::uint32_t ipv4,
                                                       const fb::Vector<std::uint8_t>* ipv6) {
    // The two optionals answer different questions: an empty outer one means the fields break a
    // rule, an empty inner one means the route has no gateway. Callers must test the outer one
    // before they use the inner one.
    if (v4) {
        if (ipv6 != nullptr) return std::nullopt;
        if (ipv4 == 0) return std::optional<IpAddress>{};
        return std::optional<IpAddress>(asio::ip::address_v4(ipv4));
    }
    if (ipv4 != 0) return std::nullopt;
    if (ipv6 == nullptr) return std::optional<IpAddress>{};
    if (ipv6->size() != 16) return std::nullopt;
    asio::ip::address_v6::bytes_type octets{};
    std::memcpy(octets.data(), ipv6->data(), octets.size());
    return std::optional<IpAddress>(asio::ip::address_v6(octets));
}

fb::Offset<fb::Vector<std::uint8_t>> v6_vector(fb::FlatBufferBuilder& builder, const IpAddress& address) {
    const auto octets = address.to_v6().to_bytes();
    return builder.CreateVector(octets.data(), octets.size());
}

// Stage file names take a random 64-bit number per write.
std::uint64_t stage_number() {
    // One generator per thread needs no lock. The seed joins two draws of the random device, one
    // for each half of the 64 bits.
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) | device();
    }()};
    return generator();
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ServiceError> encode_policy_record(const NativePolicyRecord& record) {
    // The limits are tested before anything is built, and they match the decoder's, so a record
    // that could not be read back is never written.
    if (record.relays.size() > kMaxJournalRelays || record.routes.size() > kMaxJournalRoutes) return invalid();
    for (const auto& route : record.routes) {
        const auto limit = route.destination.is_v4() ? 32 : 128;
        if (route.prefix_length > limit) return invalid();
        // A stored route has a single family field for both addresses, so a gateway of the other
        // family could not be represented.
        if (route.gateway && route.gateway->is_v4() != route.destination.is_v4()) return invalid();
    }
    fb::FlatBufferBuilder builder(1024);
    std::vector<fb::Offset<schema::NativePolicyRelay>> relays;
    // FlatBuffers does not allow nested objects to be started inside an unfinished table, so octet
    // vectors come first, then the tables that refer to them, then the vectors of tables, and the
    // root last.
    for (const auto& relay : record.relays) {
        if (relay.is_v4()) {
            relays.push_back(schema::CreateNativePolicyRelay(builder, kFamilyV4, v4_number(relay)));
        } else {
            const auto octets = v6_vector(builder, relay);
            relays.push_back(schema::CreateNativePolicyRelay(builder, kFamilyV6, 0, octets));
        }
    }
    // Written even when there are no relays, because the decoder refuses a record without this
    // vector. Routes and the tunnel name are left out when empty and read back as empty.
    const auto relay_vector = builder.CreateVector(relays);
    fb::Offset<fb::Vector<fb::Offset<schema::NativePolicyRoute>>> route_vector;
    if (!record.routes.empty()) {
        std::vector<fb::Offset<schema::NativePolicyRoute>> routes;
        for (const auto& route : record.routes) {
            const bool v4 = route.destination.is_v4();
            fb::Offset<fb::Vector<std::uint8_t>> destination_v6;
            fb::Offset<fb::Vector<std::uint8_t>> gateway_v6;
            if (!v4) destination_v6 = v6_vector(builder, route.destination);
            if (!v4 && route.gateway) gateway_v6 = v6_vector(builder, *route.gateway);
            // The unused family's number stays 0 and its vector offset stays null, which is what
            // stored_address and stored_gateway demand on reading. An IPv6 route without a gateway
            // leaves both gateway fields unset.
            routes.push_back(schema::CreateNativePolicyRoute(builder, v4 ? kFamilyV4 : kFamilyV6,
                                                             v4 ? v4_number(route.destination) : 0, destination_v6,
                                                             v4 && route.gateway ? v4_number(*route.gateway) : 0,
                                                             gateway_v6, route.prefix_length, route.oif, route.metric));
        }
        route_vector = builder.CreateVector(routes);
    }
    const auto tunnel_name =
        record.tunnel_name.empty() ? fb::Offset<fb::String>() : builder.CreateString(record.tunnel_name);
    const auto root =
        schema::CreateNativePolicyRecord(builder, kJournalVersion, record.routing_table, record.interface_index,
                                         relay_vector, tunnel_name, route_vector, record.dns_guard, record.link_dns);
    builder.Finish(root, schema::NativePolicyRecordIdentifier());
    // The tunnel name has no length limit of its own, so this check is what bounds it.
    if (builder.GetSize() > kMaxJournalBytes) return invalid();
    return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

std::expected<NativePolicyRecord, ServiceError> decode_policy_record(std::span<const std::uint8_t> bytes) {
    // The lower limit of 8 covers the 4-byte root offset and the 4-byte identifier after it, which
    // keeps the comparison below inside the span.
    if (bytes.size() < kMinJournalBytes || bytes.size() > kMaxJournalBytes) return invalid();
    if (std::memcmp(bytes.data() + 4, schema::NativePolicyRecordIdentifier(), 4) != 0) return invalid();
    // Offsets in the file may point anywhere until this has passed, so no field is read before it.
    auto verified = wire::verify_root<schema::NativePolicyRecord>(journal_format(), bytes, kJournalVerifyLimits);
    if (!verified) return invalid();
    const auto& stored = verified->root();
    // version: present and 1 (an absent field reads as its default 0).
    if (stored.version() != kJournalVersion) return invalid();
    if (stored.relays() == nullptr || stored.relays()->size() > kMaxJournalRelays) return invalid();
    if (stored.routes() != nullptr && stored.routes()->size() > kMaxJournalRoutes) return invalid();
    NativePolicyRecord record;
    record.routing_table = stored.routing_table();
    record.interface_index = stored.interface_index();
    // Repeated relays pass here; recover_policy_routes refuses them when it rebuilds the plan.
    for (const auto* relay : *stored.relays()) {
        auto address = stored_address(relay->family(), relay->ipv4(), relay->ipv6());
        if (!address) return invalid();
        record.relays.push_back(*address);
    }
    if (stored.tunnel_name() != nullptr) record.tunnel_name = stored.tunnel_name()->str();
    if (stored.routes() != nullptr) {
        for (const auto* route : *stored.routes()) {
            auto destination = stored_address(route->family(), route->ipv4(), route->ipv6());
            if (!destination) return invalid();
            // The prefix limit depends on the family just decoded: 33 is refused for an IPv4
            // destination and accepted for an IPv6 one.
            if (route->prefix_length() > (destination->is_v4() ? 32 : 128)) return invalid();
            auto gateway = stored_gateway(destination->is_v4(), route->gateway_ipv4(), route->gateway_ipv6());
            if (!gateway) return invalid();
            record.routes.push_back({*destination, route->prefix_length(), *gateway, route->oif(), route->metric()});
        }
    }
    record.dns_guard = stored.dns_guard();
    record.link_dns = stored.link_dns();
    return record;
}

std::expected<PolicyJournal, ServiceError> open_policy_journal(const std::filesystem::path& folder,
                                                               std::optional<OwnedFd> inherited_lock) {
    // Creates one level only, so the parent must exist. A folder that is already there is accepted
    // at this point and has to pass the ownership and mode check below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return io_failure(errno);
    OwnedFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A symbolic link or a non-folder in this place is reported as an invalid journal, other
    // errors as I/O failures.
    if (!folder_fd) return errno == ELOOP || errno == ENOTDIR ? invalid() : io_failure(errno);
    struct stat status {};
    if (::fstat(folder_fd.get(), &status) != 0) return io_failure(errno);
    if (!trusted(status, S_IFDIR, 0700)) return invalid();

    struct stat namespace_status {};
    // A network namespace belongs to a thread, so the calling thread's own entry is read;
    // /proc/self would describe the main thread.
    if (::stat("/proc/thread-self/ns/net", &namespace_status) != 0) return io_failure(errno);
    // With namespace inode 4026531840 the names are native-policy-4026531840.fb and
    // native-policy-4026531840.lock.
    const auto path = folder / ("native-policy-" + std::to_string(namespace_status.st_ino) + ".fb");
    auto lock_path = path;
    lock_path.replace_extension("lock");

    // The lock has a file of its own because the journal is replaced by rename and removed by
    // unlink. A lock on the journal itself would stay with the old inode, and a second holder
    // could lock the new one.
    OwnedFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return errno == ELOOP ? invalid() : io_failure(errno);
    struct stat lock_status {};
    if (!trusted_file(lock.get(), lock_status)) return invalid();
    // An flock belongs to the open file description, so an inherited descriptor that already holds
    // it can take it again, while the one just opened would be refused. The fresh descriptor
    // serves to prove that both name the same file by device and inode.
    if (inherited_lock) {
        struct stat inherited_status {};
        if (!*inherited_lock || !trusted_file(inherited_lock->get(), inherited_status)) return invalid();
        if (inherited_status.st_dev != lock_status.st_dev || inherited_status.st_ino != lock_status.st_ino)
            return invalid();
        lock = std::move(*inherited_lock);
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return route_failure(kPolicyLifetimeActiveText);
    // The kept record starts empty even when a journal file exists. Recovery has to read and
    // settle that file first, since an update would replace it with a record that knows nothing of
    // the earlier changes.
    PolicyJournal journal;
    journal.path = path;
    journal.lock = std::move(lock);
    journal.folder = std::move(folder_fd);
    return journal;
}

std::expected<std::optional<NativePolicyRecord>, ServiceError> read_policy_journal(const std::filesystem::path& path) {
    // Without waiting: a FIFO in the file's place would hold a plain open
    // until a writer came. The type check comes next.
    OwnedFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        // No file means nothing to undo, which is an empty success and not an error.
        if (errno == ENOENT) return std::optional<NativePolicyRecord>{};
        return errno == ELOOP ? invalid() : io_failure(errno);
    }
    struct stat status {};
    if (!trusted_file(file.get(), status)) return invalid();
    // One byte more than the limit, so that an oversized file shows itself: a file of 65537 bytes
    // or more fills the buffer and the decoder refuses its size.
    std::vector<std::uint8_t> bytes(kMaxJournalBytes + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const auto got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_failure(errno);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    file.reset();
    bytes.resize(filled);
    auto record = decode_policy_record(bytes);
    if (!record) return std::unexpected(std::move(record.error()));
    return std::optional<NativePolicyRecord>(std::move(*record));
}

std::expected<void, ServiceError> write_policy_journal(const PolicyJournal& journal, const NativePolicyRecord& record) {
    auto bytes = encode_policy_record(record);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto stage = journal.path;
    // The stage file sits beside the journal, because a rename is atomic only within one file
    // system. O_EXCL makes the open below fail if the random name is already in use.
    stage.replace_extension("stage-" + std::to_string(stage_number()));
    OwnedFd file(::open(stage.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return io_failure(errno);
    // Takes the error number by value, since closing and unlinking may change errno before the
    // failure is built.
    const auto fail = [&](int number) {
        file.reset();
        ::unlink(stage.c_str());
        return io_failure(number);
    };
    std::size_t written = 0;
    while (written < bytes->size()) {
        const auto put = ::write(file.get(), bytes->data() + written, bytes->size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(put);
    }
    // The data must reach the disk before the rename; otherwise a power loss could leave the
    // journal's name on an incomplete file.
    if (::fsync(file.get()) != 0) return fail(errno);
    if (::rename(stage.c_str(), journal.path.c_str()) != 0) return fail(errno);
    // The rename is a change to the folder, so the folder is synced too. The stage name no longer
    // exists here, so there is nothing to unlink.
    if (::fsync(journal.folder.get()) != 0) return io_failure(errno);
    return {};
}

std::expected<void, ServiceError> update_policy_journal(PolicyJournal& journal,
                                                        const std::function<void(NativePolicyRecord&)>& change) {
    // Held through the file write as well, so two updates cannot each start from the same record
    // and lose the other's fields. `change` must not update the same journal, because the mutex is
    // not recursive.
    const std::scoped_lock guard(*journal.record_lock);
    auto next = journal.record;
    change(next);
    auto written = write_policy_journal(journal, next);
    if (written) journal.record = std::move(next);
    return written;
}

std::expected<void, ServiceError> remove_policy_journal(const PolicyJournal& journal) {
    // Leaves journal.record as it is; a caller that goes on using the journal clears it under
    // record_lock, as recover_recorded_changes does.
    if (::unlink(journal.path.c_str()) != 0)
        return errno == ENOENT ? std::expected<void, ServiceError>{} : io_failure(errno);
    if (::fsync(journal.folder.get()) != 0) return io_failure(errno);
    return {};
}

}  // namespace korvane::mesh_vpn::native_home::linux
