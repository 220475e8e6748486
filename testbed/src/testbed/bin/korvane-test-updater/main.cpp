// korvane-test-updater: the external privileged updater of a Home host, for
// the tests that update a host remotely. It runs as root beside the host it
// updates, which it starts itself (the command after "--", usually setpriv
// dropping to the host's user before korvane-test-home-host), and meets the
// host only through the files of the update directory
// "/var/lib/korvane-host-update": it makes the inbox there writable for the
// host's user, answers each challenge request the host drops into the inbox
// with a fresh apply challenge in "status.rlqx", and for an apply request
// verifies the administrator's signed manifest (signed by an administrator
// of "/etc/korvane-host/host.toml", for this host, bound to the challenge it
// handed out), hashes the staged candidate again against the manifest,
// installs it by copying it over the host's program, restarts the host and
// waits for the new process's signed health receipt. Built with the tests
// only; never installed or linked into the programs.
//
//   korvane-test-updater --install <program path> --host-user <uid>:<gid>
//                        [--challenge-seconds <n>] [--apply-delay-ms <n>] -- <host command...>
//
// --challenge-seconds is how long a challenge stays good (600 unless
// given); --apply-delay-ms how long a verified apply request waits before
// the host is stopped (2,000 unless given), so that the host's answer to the
// commit leaves first.
// The update directory must be a root-owned folder not writable by group or
// others (a test mounts a tmpfs there in a private mount namespace). Lines on
// standard input: "challenges off" (from now on challenge requests are
// answered with a status that carries no challenge, and the current
// challenge is withdrawn) and "challenges on". It prints one line per step:
// "challenge <generation>", "challenges off|on", "apply-refused <reason>",
// "installed <version>", "restarted", "healthy <version>",
// "health-refused <reason>", "host-exited <status>". SIGTERM stops the host
// and then the updater (status 0); a host that ends by itself ends the
// updater with status 1; 2 for a command-line error.

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mesh_vpn/config/management_settings.hpp"
#include "mesh_vpn/management/management_rejection.hpp"
#include "mesh_vpn/management/signed_record.hpp"
#include "mesh_vpn/management/update_handoff.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/crypto/openssl_handles.hpp"

namespace {

namespace fs = std::filesystem;
namespace mg = korvane::mesh_vpn::management;
namespace crypto = korvane::relay::crypto;
using Bytes = std::vector<std::uint8_t>;
using Rejection = mg::ManagementRejection;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: korvane-test-updater --install <program path> --host-user <uid>:<gid> [--challenge-seconds <n>]"
    " [--apply-delay-ms <n>] -- <host command...>\n";
const fs::path kUpdateDirectory = "/var/lib/korvane-host-update";
const fs::path kInbox = kUpdateDirectory / "inbox";
const fs::path kCandidate = kInbox / "staging" / "korvane-host.candidate";
const fs::path kPolicy = "/etc/korvane-host/host.toml";
// The status is written in a folder of its own first: the host watches the
// update directory, and must see the finished file only.
const fs::path kWork = kUpdateDirectory / "updater";
constexpr std::size_t kRecordReadLimit = mg::kUpdateHandoffLimit + 1;
// The largest candidate the host stages.
constexpr std::uint64_t kCandidateLimit = 268'435'456;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int fail(const std::string& text) {
    std::fprintf(stderr, "korvane-test-updater: %s\n", text.c_str());
    return 1;
}

std::string errno_text(const std::string& step) {
    return step + ": " + std::strerror(errno);
}

std::string version_text(const mg::ReleaseVersion& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

mg::Bytes32 random_bytes32() {
    mg::Bytes32 bytes{};
    crypto::detail::fill_random(bytes);
    return bytes;
}

// The whole of a regular file, not through a symbolic link, at most `limit`
// bytes; none when it is missing, of another kind or longer.
std::expected<Bytes, std::string> read_regular(const fs::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno_text("open " + path.string()));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > limit) {
        ::close(fd);
        return std::unexpected(path.string() + " is not a regular file within its limit");
    }
    Bytes bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return std::unexpected(errno_text("read " + path.string()));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return bytes;
}

// Replaces `target` by `bytes` through a temporary file in `work` (on the
// same file system): written, given `mode` and owner root, synced and
// renamed over, then the folder synced, so a reader sees the old file or the
// whole new one. A rename replaces a symbolic link itself, never what it
// names.
std::expected<void, std::string> replace_file(const fs::path& target, std::span<const std::uint8_t> bytes, mode_t mode,
                                              const fs::path& work) {
    const fs::path temporary = work / ("." + target.filename().string() + ".new");
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text("create " + temporary.string()));
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    const std::string why = ok ? "" : errno_text("write " + temporary.string());
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const std::string text = ok ? errno_text("rename " + temporary.string()) : why;
        ::unlink(temporary.c_str());
        return std::unexpected(text);
    }
    const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return {};
}

struct Arguments {
    fs::path install;
    uid_t uid = 0;
    gid_t gid = 0;
    std::uint32_t challenge_seconds = 600;
    std::chrono::milliseconds apply_delay{2000};
    std::vector<std::string> command;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments arguments;
    bool user = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--") break;
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        try {
            if (option == "--install") {
                arguments.install = value;
            } else if (option == "--host-user") {
                const auto colon = value.find(':');
                if (colon == std::string::npos) return std::nullopt;
                arguments.uid = static_cast<uid_t>(std::stoul(value.substr(0, colon)));
                arguments.gid = static_cast<gid_t>(std::stoul(value.substr(colon + 1)));
                user = true;
            } else if (option == "--challenge-seconds") {
                arguments.challenge_seconds = static_cast<std::uint32_t>(std::stoul(value));
            } else if (option == "--apply-delay-ms") {
                arguments.apply_delay = std::chrono::milliseconds(std::stoul(value));
            } else {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    for (++i; i < argc; ++i)
        arguments.command.emplace_back(argv[i]);
    if (arguments.install.empty() || !arguments.install.is_absolute() || !user || arguments.command.empty())
        return std::nullopt;
    return arguments;
}

// The installation in progress: what the manifest promised and the nonce
// the new process must sign.
struct Installation {
    mg::Bytes32 transfer_id{};
    mg::Bytes32 health_nonce{};
    mg::Bytes32 executable_blake3{};
    mg::ReleaseVersion desired_version{};
};

class Updater {
public:
    explicit Updater(Arguments arguments) : arguments_(std::move(arguments)) {}

    // The directories checked and prepared, and the first status written.
    std::optional<std::string> prepare() {
        struct stat info {};
        if (::lstat(kUpdateDirectory.c_str(), &info) != 0) return errno_text("stat " + kUpdateDirectory.string());
        if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 022) != 0)
            return kUpdateDirectory.string() + " must be a root-owned folder not writable by group or others";
        if (::mkdir(kWork.c_str(), 0700) != 0 && errno != EEXIST) return errno_text("mkdir " + kWork.string());
        if (::mkdir(kInbox.c_str(), 0755) != 0 && errno != EEXIST) return errno_text("mkdir " + kInbox.string());
        if (::lstat(kInbox.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return kInbox.string() + " is no folder";
        if (::chown(kInbox.c_str(), arguments_.uid, arguments_.gid) != 0 || ::chmod(kInbox.c_str(), 0755) != 0)
            return errno_text("hand " + kInbox.string() + " to the host's user");
        if (auto written = write_status(); !written) return written.error();
        return std::nullopt;
    }

    int run() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGCHLD);
        if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return fail(errno_text("sigprocmask"));
        signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
        watch_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (signal_fd_ < 0 || watch_fd_ < 0) return fail(errno_text("signalfd/inotify"));
        if (::inotify_add_watch(watch_fd_, kInbox.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0)
            return fail(errno_text("watch " + kInbox.string()));
        if (!start_host()) return fail("cannot start the host");
        bool input_open = true;
        for (;;) {
            // Whatever arrived before the watch or between two events.
            look_at_inbox();
            pollfd fds[3] = {{signal_fd_, POLLIN, 0}, {watch_fd_, POLLIN, 0}, {input_open ? 0 : -1, POLLIN, 0}};
            if (::poll(fds, 3, 1000) < 0 && errno != EINTR) return fail(errno_text("poll"));
            if (fds[0].revents & POLLIN) {
                if (auto ended = on_signals()) return *ended;
            }
            if (fds[1].revents & POLLIN) {
                char events[8192];
                while (::read(watch_fd_, events, sizeof events) > 0) {
                }
            }
            if (fds[2].revents & (POLLIN | POLLHUP)) input_open = read_input();
        }
    }

private:
    // The status the updater stands at, as the host reads it.
    std::expected<void, std::string> write_status() {
        auto encoded = mg::encode_update_handoff(mg::LifecycleRecord{status_});
        if (!encoded) return std::unexpected("status: " + mg::to_string(encoded.error()));
        return replace_file(kUpdateDirectory / "status.rlqx", *encoded, 0644, kWork);
    }

    void set_status(std::uint8_t state, std::optional<mg::Bytes32> transfer_id = std::nullopt,
                    std::optional<mg::Bytes32> health_nonce = std::nullopt,
                    std::optional<Rejection> rejection = std::nullopt) {
        status_.state = state;
        status_.transfer_id = transfer_id;
        status_.health_nonce = health_nonce;
        status_.rejection =
            rejection ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*rejection)) : std::nullopt;
        // A challenge is good for one apply at most.
        status_.challenge.reset();
        status_.challenge_remaining_seconds = 0;
        if (auto written = write_status(); !written) say("status-failed " + written.error());
    }

    bool start_host() {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child < 0) return false;
        if (child == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // The updater's own standard input carries its commands.
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null < 0 || ::dup2(null, 0) < 0) ::_exit(127);
            std::vector<char*> argv;
            for (auto& word : arguments_.command)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            std::fprintf(stderr, "korvane-test-updater: exec %s: %s\n", argv[0], std::strerror(errno));
            ::_exit(127);
        }
        host_ = child;
        return true;
    }

    // Stops the host: SIGTERM, then SIGKILL after 30 s; its exit status.
    int stop_host() {
        if (host_ <= 0) return 0;
        ::kill(host_, SIGTERM);
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (::waitpid(host_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                ::kill(host_, SIGKILL);
                ::waitpid(host_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        host_ = -1;
        return status;
    }

    std::optional<int> on_signals() {
        signalfd_siginfo info{};
        while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGCHLD) {
                int status = 0;
                if (host_ > 0 && ::waitpid(host_, &status, WNOHANG) == host_) {
                    host_ = -1;
                    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    say("host-exited " + std::to_string(code));
                    return 1;
                }
                continue;
            }
            stop_host();
            return 0;
        }
        return std::nullopt;
    }

    bool read_input() {
        char byte = 0;
        const ssize_t n = ::read(0, &byte, 1);
        if (n <= 0) return n < 0 && errno == EINTR;
        if (byte != '\n') {
            line_ += byte;
            return true;
        }
        if (line_ == "challenges off") {
            answering_ = false;
            status_.challenge.reset();
            status_.challenge_remaining_seconds = 0;
            if (auto written = write_status(); !written) say("status-failed " + written.error());
            say("challenges off");
        } else if (line_ == "challenges on") {
            answering_ = true;
            say("challenges on");
        } else {
            say("unknown-command " + line_);
        }
        line_.clear();
        return true;
    }

    // A record the host dropped into the inbox, taken out of it; none when
    // there is none (or it is unreadable, which is said).
    std::optional<mg::LifecycleRecord> take_record(std::string_view name) {
        const fs::path path = kInbox / name;
        auto bytes = read_regular(path, kRecordReadLimit);
        if (!bytes) return std::nullopt;
        ::unlink(path.c_str());
        auto record = mg::read_update_handoff(*bytes);
        if (!record) {
            say("unreadable " + std::string(name) + " " + mg::to_string(record.error()));
            return std::nullopt;
        }
        return std::move(*record);
    }

    void look_at_inbox() {
        if (auto request = take_record("request.rlqx")) {
            if (std::holds_alternative<mg::lifecycle::ChallengeRequest>(*request)) {
                answer_challenge_request();
            } else if (const auto* apply = std::get_if<mg::lifecycle::ApplyRequest>(&*request)) {
                if (auto refused = install(apply->signed_manifest)) {
                    say("apply-refused " + std::string(mg::debug_form(refused->first)) + " " + refused->second);
                    set_status(6, refused_transfer_, std::nullopt, refused->first);
                }
            } else {
                say("unexpected request.rlqx");
            }
        }
        if (auto receipt = take_record("health.rlqx")) check_health(*receipt);
    }

    // A fresh challenge, or with challenges off none: the updater's phase
    // and its last outcome stay as they are.
    void answer_challenge_request() {
        if (answering_) {
            status_.generation += 1;
            status_.challenge = random_bytes32();
            status_.challenge_remaining_seconds = arguments_.challenge_seconds;
        } else {
            status_.challenge.reset();
            status_.challenge_remaining_seconds = 0;
        }
        if (auto written = write_status(); !written) return say("status-failed " + written.error());
        say(answering_ ? "challenge " + std::to_string(status_.generation) : "challenge withheld");
    }

    std::expected<korvane::mesh_vpn::config::ManagementSettings, std::string> policy() {
        auto text = read_regular(kPolicy, korvane::mesh_vpn::config::kManagementFileReadLimit);
        if (!text) return std::unexpected(text.error());
        auto settings = korvane::mesh_vpn::config::read_management_config_text(
            std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
        if (!settings) return std::unexpected(korvane::mesh_vpn::errors::to_string(settings.error()));
        return std::move(*settings);
    }

    using Refusal = std::pair<Rejection, std::string>;

    // Verifies the apply request and installs its candidate; the refusal
    // otherwise.
    std::optional<Refusal> install(std::span<const std::uint8_t> signed_manifest) {
        refused_transfer_.reset();
        auto record = mg::read_signed_management_record(signed_manifest);
        if (!record) return Refusal{Rejection::Malformed, mg::to_string(record.error())};
        const auto* manifest_payload = std::get_if<mg::payload::ArtifactManifest>(&record->request.payload);
        if (record->request.domain != mg::ManagementDomain::SignedManifest || manifest_payload == nullptr)
            return Refusal{Rejection::Malformed, "not a signed manifest"};
        const mg::ArtifactManifestRecord& manifest = manifest_payload->manifest;
        refused_transfer_ = manifest.transfer_id;
        auto settings = policy();
        if (!settings) return Refusal{Rejection::ManagementDisabled, settings.error()};
        if (record->request.host_identity != settings->host_identity)
            return Refusal{Rejection::WrongTarget, "the manifest is for another host"};
        const auto administrator = settings->by_signing.find(record->signer_identity);
        if (administrator == settings->by_signing.end() ||
            settings->administrators[administrator->second].transport_identity != record->request.transport_identity)
            return Refusal{Rejection::UnauthorizedSigner, "no administrator signed the manifest"};
        if (!status_.challenge || manifest.helper_challenge != *status_.challenge ||
            manifest.helper_generation != status_.generation)
            return Refusal{Rejection::ChallengeExpired, "the manifest is not bound to the current challenge"};
        if (manifest.uncompressed_size > kCandidateLimit) return Refusal{Rejection::Oversized, "candidate too large"};

        // The candidate is read once; what is hashed is what is installed.
        auto candidate = read_regular(kCandidate, manifest.uncompressed_size);
        if (!candidate) return Refusal{Rejection::StorageFailure, candidate.error()};
        if (candidate->size() != manifest.uncompressed_size)
            return Refusal{Rejection::SizeMismatch, "the candidate's size differs from the manifest's"};
        if (crypto::blake3_hash(*candidate) != manifest.executable_blake3)
            return Refusal{Rejection::ArtifactHashMismatch, "the candidate's digest differs from the manifest's"};

        set_status(2, manifest.transfer_id);
        // The host answers the commit after it dropped the request; it gets
        // the time to send that answer before it is stopped.
        std::this_thread::sleep_for(arguments_.apply_delay);
        stop_host();
        if (auto replaced = replace_file(arguments_.install, *candidate, 0755, arguments_.install.parent_path());
            !replaced) {
            start_host();
            return Refusal{Rejection::ApplyFailed, replaced.error()};
        }
        say("installed " + version_text(manifest.desired_version));
        installation_ =
            Installation{manifest.transfer_id, random_bytes32(), manifest.executable_blake3, manifest.desired_version};
        set_status(3, installation_->transfer_id, installation_->health_nonce);
        if (!start_host()) return Refusal{Rejection::ApplyFailed, "cannot start the new host"};
        say("restarted");
        return std::nullopt;
    }

    // The new process's receipt: signed by the host, for the installation
    // in progress, naming what was installed.
    void check_health(const mg::LifecycleRecord& record) {
        const auto* receipt = std::get_if<mg::lifecycle::SignedHostHealthReceipt>(&record);
        if (receipt == nullptr || !installation_) return say("health-refused no installation waits for it");
        const auto refuse = [&](const std::string& why) {
            say("health-refused " + why);
            set_status(6, installation_->transfer_id, std::nullopt, Rejection::ApplyFailed);
            installation_.reset();
        };
        auto settings = policy();
        if (!settings) return refuse(settings.error());
        auto body = mg::decode_host_health_receipt_body(receipt->body);
        if (!body) return refuse(mg::to_string(body.error()));
        auto host_key = crypto::parse_public_key_bytes(settings->host_identity);
        if (!host_key || body->host_identity != settings->host_identity ||
            !crypto::verify_ed25519_signature(*host_key, receipt->signature, crypto::blake3_hash(receipt->body)))
            return refuse("not signed by the host");
        if (body->transfer_id != installation_->transfer_id || body->health_nonce != installation_->health_nonce)
            return refuse("for another installation");
        if (body->executable_blake3 != installation_->executable_blake3)
            return refuse("the running program is not the installed one");
        if (body->release_version != installation_->desired_version)
            return refuse("the running program reports " + version_text(body->release_version));
        say("healthy " + version_text(body->release_version));
        set_status(4, installation_->transfer_id);
        installation_.reset();
    }

    Arguments arguments_;
    mg::lifecycle::RootStatus status_{};
    bool answering_ = true;
    std::optional<mg::Bytes32> refused_transfer_;
    std::optional<Installation> installation_;
    pid_t host_ = -1;
    int signal_fd_ = -1;
    int watch_fd_ = -1;
    std::string line_;
};

}  // namespace

int main(int argc, char** argv) {
    auto arguments = parse_arguments(argc, argv);
    if (!arguments) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    if (::geteuid() != 0) return fail("the updater runs as root");
    Updater updater(std::move(*arguments));
    if (auto failed = updater.prepare()) return fail(*failed);
    return updater.run();
}
