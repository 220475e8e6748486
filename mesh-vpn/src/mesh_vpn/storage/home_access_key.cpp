/*
 * Turns a connection's path into a short id, builds the key path, record path and label from it,
 * and reads or creates the one key that the connections of an app folder share. Creation writes a
 * complete staging file first and then links it to the key name, so a reader finds either no key
 * or a whole one. A process that loses this race drops its own key and reads the installed one
 * through the same checks as any other read.
 */
#include "mesh_vpn/storage/home_access_key.hpp"

#include "platform/text/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "mesh_vpn/storage/atomic_file.hpp"
#include "mesh_vpn/storage/random_uuid.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/secure_random.hpp"

namespace korvane::mesh_vpn::storage {
namespace {

using E = HomeAccessSecretError;
using errors::IoError;

// The label is authenticated with every stored password, so changing the prefix would make
// existing records fail to decrypt. This catches edits that change its length.
static_assert(kHomeAccessLabelPrefix.size() == 34);

// Well above the 32 key bytes, so an overlong file is seen as overlong rather than cut to fit,
// while the read stays bounded.
constexpr std::size_t kKeyReadLimit = 4097;

E file_step(std::string stage, const std::filesystem::path& path, int error_number) {
    return E{E::FileStep{std::move(stage), path, IoError::from_errno(error_number)}};
}

}  // namespace

// The id follows the spelling of the path: links and ".." are not resolved, so "a/../b.toml" and
// "b.toml" get different ids. Moving a connection file therefore also changes which record belongs
// to it.
std::expected<std::string, IoError> connection_file_id(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        return std::unexpected(IoError{error, {}});
    }
    const std::string text = platform::text::utf8_lossy(absolute.native());
    const auto digest = relay::crypto::blake3_hash({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    // Twelve bytes give 24 digits, high half first: 0xa7 becomes "a7".
    for (std::size_t i = 0; i < 12; ++i) {
        id += digits[digest[i] >> 4];
        id += digits[digest[i] & 15];
    }
    return id;
}

std::expected<HomeAccessSecretPaths, errors::ServiceError> home_access_secret_paths(
    const std::filesystem::path& app_folder, const std::filesystem::path& connection) {
    const auto id = connection_file_id(connection);
    if (!id) {
        return std::unexpected(errors::ServiceError{
            errors::ServiceError::Config{"cannot resolve profile path: " + errors::to_string(id.error())}});
    }
    // The id is part of both the file name and the label, so a record copied to another
    // connection's file name does not decrypt there.
    return HomeAccessSecretPaths{app_folder / "home-access-secrets.key", app_folder / ("home-access-" + *id + ".toml"),
                                 std::string(kHomeAccessLabelPrefix) + *id};
}

std::expected<std::optional<HomeAccessKey>, HomeAccessSecretError> read_home_access_key(
    const std::filesystem::path& key_path) {
    // O_NONBLOCK: a FIFO planted as the key must not hang the caller.
    const int fd = ::open(key_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::optional<HomeAccessKey>{};
        }
        return std::unexpected(file_step("open", key_path, errno));
    }
    // Closes the descriptor on every return below. Each error result is built before this runs, so
    // errno is read in time.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    // Inspects the opened file rather than the path, so the checks and the read concern the same
    // file even if the name is replaced meanwhile.
    if (::fstat(fd, &status) != 0) {
        return std::unexpected(file_step("inspect", key_path, errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(E{E::KeyNotRegularFile{key_path}});
    }
    if (status.st_uid != ::geteuid()) {
        return std::unexpected(E{E::KeyOwner{key_path, status.st_uid}});
    }
    // Any group or other bit refuses the key: 0640 & 077 is 040, while 0600 and 0400 give 0.
    if ((status.st_mode & 077) != 0) {
        return std::unexpected(E{E::KeyPermissions{key_path, static_cast<unsigned>(status.st_mode & 0777)}});
    }
    relay::crypto::SecretBytes<kKeyReadLimit> buffer;  // wiped on every path
    std::size_t total = 0;
    while (total < kKeyReadLimit) {
        const ssize_t n = ::read(fd, buffer.data() + total, kKeyReadLimit - total);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(file_step("read", key_path, errno));
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    // The length must match exactly; a 33-byte file is refused, not shortened, and so is an empty
    // one.
    if (total != HomeAccessKey::size()) {
        return std::unexpected(E{E::KeyInvalid{key_path}});
    }
    return std::optional<HomeAccessKey>(HomeAccessKey(std::span<const std::uint8_t, 32>(buffer.data(), 32)));
}

std::expected<HomeAccessKey, HomeAccessSecretError> read_or_create_home_access_key(
    const std::filesystem::path& key_path) {
    auto existing = read_home_access_key(key_path);
    if (!existing) {
        // A key that exists but fails a check is an error and is not replaced, since records
        // sealed with it would become unreadable.
        return std::unexpected(existing.error());
    }
    if (*existing) {
        return std::move(**existing);
    }
    HomeAccessKey key;
    relay::crypto::fill_secure_random(key.span());
    std::filesystem::path staging = key_path;
    // The staging file sits in the key's folder because a hard link cannot cross file systems.
    staging.replace_extension("staged-" + random_uuid_v4_text());
    if (auto written = write_new_private_file(staging, key.span()); !written) {
        // A half-written staging file holds key bytes that nothing will use:
        // do not leave them on disk.
        std::error_code ignored;
        std::filesystem::remove(staging, ignored);
        return std::unexpected(E{E::FileStep{"write", staging, written.error()}});
    }
    // A hard link never replaces an existing name: of two first saves, one
    // key wins and the other save uses it.
    const bool linked = ::link(staging.c_str(), key_path.c_str()) == 0;
    // Saved at once, since the removal below may change errno. The value counts only when linked
    // is false.
    const int link_error = errno;
    std::error_code removal;
    std::filesystem::remove(staging, removal);
    if (!linked && link_error != EEXIST) {
        return std::unexpected(file_step("install", key_path, link_error));
    }
    // A staging file that cannot be removed is a second copy of the key, so the call fails even if
    // the link succeeded. A key installed by then is found by the next call.
    if (removal && removal != std::errc::no_such_file_or_directory) {
        return std::unexpected(E{E::FileStep{"remove", staging, IoError{removal, {}}}});
    }
    if (linked) {
        return key;
    }
    auto winner = read_home_access_key(key_path);
    if (!winner) {
        return std::unexpected(winner.error());
    }
    // The name was taken when the link was tried but is gone now; this is reported instead of
    // starting another round.
    if (!*winner) {
        return std::unexpected(E{E::KeyInvalid{key_path}});
    }
    return std::move(**winner);
}

}  // namespace korvane::mesh_vpn::storage
