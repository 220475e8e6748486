#include "mesh_vpn/config/config_loading.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "mesh_vpn/config/app_config_checks.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "platform/records/document.hpp"
#include "platform/records/toml_text.hpp"

namespace korvane::mesh_vpn::config {

using errors::config_error;

namespace {

using errors::ServiceError;

std::string os_error_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens `path` for reading without waiting: a plain open of a FIFO waits
// for a writer, for ever when none comes. Reads then block as usual, so a
// pipe or FIFO is read to its end, at once when nobody writes to it. The
// error number otherwise.
std::expected<void, int> open_for_reading(const std::filesystem::path& path, FileDescriptor& fd) {
    fd = FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);
    return {};
}

// Reads until the end of the file or until `limit` bytes are in `out`;
// the error number of a failed read otherwise.
std::expected<void, int> read_up_to(int fd, std::string& out, std::size_t limit) {
    std::array<char, 4096> buffer{};
    while (out.size() < limit) {
        std::size_t want = std::min(buffer.size(), limit - out.size());
        ssize_t got = ::read(fd, buffer.data(), want);
        if (got < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            OPENSSL_cleanse(buffer.data(), buffer.size());
            return std::unexpected(error);
        }
        if (got == 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(got));
    }
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return {};
}

}  // namespace

std::expected<std::string, std::string> read_config_text_file(const std::filesystem::path& path) {
    FileDescriptor fd(-1);
    if (auto opened = open_for_reading(path, fd); !opened) return std::unexpected(os_error_text(opened.error()));
    std::string text;
    if (auto read = read_up_to(fd.get(), text, platform::records::kMaxDocumentBytes + 1); !read) {
        return std::unexpected(os_error_text(read.error()));
    }
    if (text.size() > platform::records::kMaxDocumentBytes) {
        return std::unexpected(fmt::format("the file is larger than {} bytes", platform::records::kMaxDocumentBytes));
    }
    if (!platform::records::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
    return text;
}

std::expected<AppConfig, ServiceError> app_config_from_text(std::string_view text, const std::filesystem::path& path) {
    auto config = parse_app_config(text);
    if (!config) return config_error(fmt::format("cannot parse {}: {}", path.string(), config.error().text()));
    if (!config->password_required) config->whitelist_enabled = true;
    if (auto valid = validate_app_config(*config); !valid) return std::unexpected(std::move(valid.error()));
    return std::move(*config);
}

std::expected<std::filesystem::path, ServiceError> config_app_dir() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME")) {
        base = std::filesystem::path(home) / ".config";
    } else {
        return config_error("cannot locate the current user's application directory");
    }
    return base / "pirvola" / "mesh-vpn";
}

std::filesystem::path default_config_path() {
    auto folder = config_app_dir();
    return folder ? *folder / kConfigFileName : std::filesystem::path(kConfigFileName);
}

std::expected<AppConfig, ServiceError> load_app_config(const std::filesystem::path& path) {
    auto text = read_config_text_file(path);
    if (!text) return config_error(fmt::format("cannot read {}: {}", path.string(), text.error()));
    return app_config_from_text(*text, path);
}

std::expected<SecretText, ServiceError> read_gateway_password_file(const std::filesystem::path& path) {
    FileDescriptor fd(-1);
    if (auto opened = open_for_reading(path, fd); !opened) {
        return config_error(
            fmt::format("cannot open password file {}: {}", path.string(), os_error_text(opened.error())));
    }
    std::string content;
    content.reserve(kMaxGatewayPasswordBytes + 1);
    // The buffer held the password: wipe it whichever way this ends.
    struct Wipe {
        std::string& text;
        ~Wipe() { OPENSSL_cleanse(text.data(), text.capacity()); }
    } wipe{content};
    if (auto read = read_up_to(fd.get(), content, kMaxGatewayPasswordBytes + 1); !read) {
        return config_error(
            fmt::format("cannot read password file {}: {}", path.string(), os_error_text(read.error())));
    }
    if (content.size() > kMaxGatewayPasswordBytes) return config_error(std::string(kGatewayPasswordTooLong));
    std::string_view password = content;
    while (!password.empty() && (password.back() == '\r' || password.back() == '\n'))
        password.remove_suffix(1);
    if (password.empty()) return config_error("VPN password is empty");
    if (!platform::records::is_valid_utf8(password)) return config_error("VPN password must be valid UTF-8");
    return SecretText(password);
}

}  // namespace korvane::mesh_vpn::config
