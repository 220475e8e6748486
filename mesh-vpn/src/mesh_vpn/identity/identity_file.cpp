#include "mesh_vpn/identity/identity_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "mesh_vpn/storage/atomic_file.hpp"
#include "platform/records/toml_text.hpp"

namespace korvane::mesh_vpn::identity {

namespace {

using errors::IoError;
using errors::ServiceError;

std::unexpected<ServiceError> identity_error(const std::filesystem::path& path, std::string message) {
    return std::unexpected(ServiceError{ServiceError::Identity{path.string(), std::move(message)}});
}

std::string os_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

// The outcome of reading a secret file: its bytes, or why it was refused
// (the error number of a failed call, or a text of our own).
struct ReadFailure {
    int error = 0;
    std::string text;
};

// At most 33 bytes of the file (enough to tell that it is not 32 long). The
// file must not be reached through a symbolic link, must be a regular file
// of this user and must not be open to group or others.
std::expected<std::vector<std::uint8_t>, ReadFailure> read_secret_file(const std::filesystem::path& path) {
    // O_NONBLOCK: a named pipe planted at the path must not stall start-up;
    // it is refused below like any file that is not regular.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(ReadFailure{errno, {}});
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(ReadFailure{errno, {}});
    if (S_ISDIR(info.st_mode)) return std::unexpected(ReadFailure{EISDIR, {}});
    if (!S_ISREG(info.st_mode)) return std::unexpected(ReadFailure{0, "identity file is not a regular file"});
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(ReadFailure{0, "identity file is not owned by the current user"});
    }
    if ((info.st_mode & 077) != 0) {
        return std::unexpected(
            ReadFailure{0, fmt::format("identity file is readable by other users (mode {:o})", info.st_mode & 07777)});
    }
    std::vector<std::uint8_t> bytes(kIdentityFileBytes + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int error = errno;
            OPENSSL_cleanse(bytes.data(), bytes.size());
            return std::unexpected(ReadFailure{error, {}});
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

std::string failure_text(const ReadFailure& failure) {
    return failure.error != 0 ? os_text(failure.error) : failure.text;
}

std::expected<IdentityKeyPair, ServiceError> identity_from_bytes(const std::filesystem::path& path,
                                                                 std::vector<std::uint8_t>& bytes) {
    struct Wipe {
        std::vector<std::uint8_t>& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{bytes};
    if (bytes.size() != kIdentityFileBytes) return identity_error(path, "identity must contain exactly 32 bytes");
    return IdentityKeyPair::from_seed(
        std::span<const std::uint8_t, kIdentityFileBytes>(bytes.data(), kIdentityFileBytes));
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::expected<IdentityKeyPair, ServiceError> read_identity_file(const std::filesystem::path& path) {
    auto bytes = read_secret_file(path);
    if (!bytes) return identity_error(path, failure_text(bytes.error()));
    return identity_from_bytes(path, *bytes);
}

std::expected<IdentityKeyPair, ServiceError> load_or_create_identity(const std::filesystem::path& path) {
    auto bytes = read_secret_file(path);
    if (bytes) return identity_from_bytes(path, *bytes);
    if (bytes.error().error != ENOENT) return identity_error(path, failure_text(bytes.error()));
    auto created = create_identity_file(path);
    if (created) return std::move(*created);
    if (created.error().code == std::errc::file_exists) return read_identity_file(path);
    return identity_error(path, errors::to_string(created.error()));
}

std::expected<IdentityKeyPair, IoError> create_identity_file(const std::filesystem::path& path) {
    if (path.has_parent_path() && !path.parent_path().empty()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return std::unexpected(IoError{error, {}});
    }
    auto identity = IdentityKeyPair::generate();
    if (auto written = write_identity_file(path, identity); !written) return std::unexpected(written.error());
    return identity;
}

std::expected<void, IoError> write_identity_file(const std::filesystem::path& path, const IdentityKeyPair& identity) {
    const auto& seed = identity.seed();
    auto pending = storage::pending_path_for(path);
    if (auto written =
            storage::write_new_private_file(pending, std::span<const std::uint8_t>(seed.data(), seed.size()));
        !written) {
        ::unlink(pending.c_str());
        return written;
    }
    // link() refuses an existing name, so the final name appears only once,
    // already holding the whole synced seed.
    int linked = ::link(pending.c_str(), path.c_str());
    int link_error = errno;
    ::unlink(pending.c_str());
    if (linked != 0) return std::unexpected(IoError::from_errno(link_error));
    return storage::sync_directory(folder_of(path));
}

std::expected<std::string, ServiceError> read_identity_public_key_text(const std::filesystem::path& path) {
    auto identity = read_identity_file(path);
    if (!identity) return std::unexpected(std::move(identity.error()));
    return identity->text();
}

std::string shorten_display_text(std::string_view text) {
    std::vector<std::size_t> starts;  // byte offset of each character
    std::size_t offset = 0;
    bool valid = platform::records::each_code_point(text, [&](UChar32 c) {
        starts.push_back(offset);
        offset += static_cast<std::size_t>(U8_LENGTH(c));
        return true;
    });
    if (!valid || starts.size() < 23) return std::string(text);
    return std::string(text.substr(0, starts[14])) + "\u2026" + std::string(text.substr(starts[starts.size() - 8]));
}

}  // namespace korvane::mesh_vpn::identity
