/*
 * Turns the host's account binding file into the account section of the configuration. Each step
 * is a gate for the next: open without blocking, inspect the opened descriptor, read a bounded
 * number of bytes, verify the buffer, compare its key with the host's own, copy the fields out.
 * Parsing bytes already in memory shares the last three steps but takes the key from its caller.
 * Refused permissions or content give service-state errors, while system calls that fail after the
 * open give I/O errors.
 */
#include "mesh_vpn/home_runtime/account_binding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "mesh_vpn/config/app_config_checks.hpp"
#include "mesh_vpn/home_runtime/schema/generated/account_binding_bfbs_generated.h"
#include "mesh_vpn/home_runtime/schema/generated/account_binding_generated.h"
#include "mesh_vpn/identity/identity_file.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::mesh_vpn::home_runtime {

namespace {

using errors::ServiceError;

constexpr std::string_view kAccountBindingIdentifier = "RLHA";
constexpr wire::VerifyLimits kAccountBindingVerifyLimits{
    .max_depth = 64, .max_tables = 1'000'000, .max_apparent_size = kMaxAccountBindingBytes};

// The format is built on the first call and shared by all later ones; initialization of a local
// static is thread-safe.
const wire::BufferFormat& account_binding_format() {
    static const auto format = wire::BufferFormat::embedded<schema::AccountBindingBinarySchema>(
        "korvane.mesh_vpn.home_runtime.schema.AccountBinding");
    return format;
}

std::unexpected<ServiceError> refuse(std::string text) {
    return std::unexpected(ServiceError{ServiceError::State{std::move(text)}});
}

std::unexpected<ServiceError> not_private() {
    return refuse("account binding must be private and owned by the host service");
}

// Closes the descriptor when it goes.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

errors::ServiceError invalid_account_binding_error(const korvane::wire::VerifyError&) {
    return errors::ServiceError{errors::ServiceError::State{"invalid account binding"}};
}

namespace {

using VerifiedBinding = wire::VerifiedBuffer<schema::AccountBinding>;

std::expected<VerifiedBinding, ServiceError> verify_binding(std::span<const std::uint8_t> bytes) {
    // The size test must come first: the identifier fills bytes 4 to 7, so with fewer than 8 bytes
    // the comparison would read past the end.
    if (bytes.size() < kMinAccountBindingBytes || bytes.size() > kMaxAccountBindingBytes ||
        !std::equal(kAccountBindingIdentifier.begin(), kAccountBindingIdentifier.end(), bytes.begin() + 4)) {
        return refuse("invalid account binding");
    }
    auto verified = wire::verify_root_at<schema::AccountBinding>(
        account_binding_format(), bytes, wire::kVerifyBaseAlignment, kAccountBindingVerifyLimits);
    if (!verified) return std::unexpected(invalid_account_binding_error(verified.error()));
    return std::move(*verified);
}

std::expected<config::KorvaneHostConfig, ServiceError> binding_section(const schema::AccountBinding& binding,
                                                                       const relay::crypto::PublicKeyBytes& host_key) {
    const auto* identity = binding.host_identity();
    // This form of std::equal takes its length from host_key alone, so the sizes are compared
    // first; a shorter stored key would be read past its end.
    if (identity->size() != host_key.size() || !std::equal(host_key.begin(), host_key.end(), identity->begin())) {
        return refuse("account binding belongs to another host");
    }
    const auto* host_id = binding.host_id();
    config::KorvaneHostConfig section;
    // The copy below writes as many bytes as the buffer holds, so a 17-byte identifier would
    // overrun the 16-byte array without this test.
    if (host_id->size() != section.host_id.bytes.size()) return refuse("invalid bound host identifier");
    std::copy(host_id->begin(), host_id->end(), section.host_id.bytes.begin());
    // Copies the text, so the section stays valid after the verified buffer is gone.
    section.display_name = binding.display_name()->str();
    return section;
}

}  // namespace

std::expected<config::KorvaneHostConfig, errors::ServiceError> parse_account_binding(
    std::span<const std::uint8_t> bytes, const relay::crypto::PublicKeyBytes& host_key) {
    auto verified = verify_binding(bytes);
    if (!verified) return std::unexpected(std::move(verified.error()));
    return binding_section(verified->root(), host_key);
}

std::expected<void, errors::ServiceError> read_account_binding(const std::filesystem::path& folder,
                                                               config::AppConfig& config) {
    const auto path = folder / kAccountBindingFileName;
    // Non-blocking, so that a FIFO put in its place cannot stall the start.
    OpenFile file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK)};
    // ENOENT alone means that the host has no binding, which is success. A symbolic link in the
    // file's place fails with ELOOP because of O_NOFOLLOW, so it is refused as unreadable and not
    // taken for a missing file.
    if (file.fd < 0) {
        if (errno == ENOENT) return {};
        return refuse("account binding cannot be read: " + errors::to_string(errors::IoError::from_errno(errno)));
    }
    struct stat status {};
    // Asks the descriptor and not the path, so the checks below describe the very file that is
    // read, even if the name is replaced meanwhile.
    if (::fstat(file.fd, &status) != 0) {
        return std::unexpected(ServiceError{ServiceError::Io{errors::IoError::from_errno(errno)}});
    }
    // Any permission bit for group or others refuses the file: 0600 leaves 0, while 0640 leaves
    // 0040.
    if ((status.st_mode & 0077) != 0) return not_private();
    struct stat folder_status {};
    if (::stat(folder.c_str(), &folder_status) != 0) {
        return std::unexpected(ServiceError{ServiceError::Io{errors::IoError::from_errno(errno)}});
    }
    // The owner must match the folder's, whichever user the program runs as.
    if (status.st_uid != folder_status.st_uid) return not_private();
    // The open above also succeeds on a directory or a FIFO; this is where those are turned away.
    if (!S_ISREG(status.st_mode) || status.st_size > static_cast<off_t>(kMaxAccountBindingBytes)) {
        return refuse("account binding must be a bounded private file");
    }
    // One byte more than allowed, so that a file that grew is seen.
    std::vector<std::uint8_t> bytes(kMaxAccountBindingBytes + 1);
    std::size_t filled = 0;
    // A read may return less than asked, so it repeats until the end of the file or a full buffer.
    // A file that has grown past the limit fills all 2,049 bytes, and verify_binding then refuses
    // it as too large.
    while (filled < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(ServiceError{ServiceError::Io{errors::IoError::from_errno(errno)}});
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // Cuts off the unused zero bytes, since the size limits must see what was read; an empty file
    // becomes 0 bytes and is refused.
    bytes.resize(filled);
    auto verified = verify_binding(bytes);
    if (!verified) return std::unexpected(std::move(verified.error()));
    // The identity file is needed only from here on, so a host without a binding never has it read
    // by this function.
    auto identity = identity::read_identity_file(config.identity_path);
    if (!identity) return std::unexpected(std::move(identity.error()));
    // Built apart from `config`, so a foreign key or a bad identifier leaves the configuration as
    // it was.
    auto section = binding_section(verified->root(), identity->public_key().bytes());
    if (!section) return std::unexpected(std::move(section.error()));
    config.kor_vane = std::move(*section);
    return config::validate_gateway_config(config);
}

}  // namespace korvane::mesh_vpn::home_runtime
