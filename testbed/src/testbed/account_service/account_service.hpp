// The account service's stand-in for tests: a Python HTTPS server on
// 127.0.0.1 (account_service.py beside this file) with a test CA and a leaf
// certificate made by `openssl req -x509` for each run, answering a fixed
// list of scripted answers and then ending by itself. It checks every host
// report it receives (path, content type, body member order, the bearer
// identity proof and its Ed25519 signature) and logs the problems it finds
// per request. Stopped by its process ID when the object goes.
//
// Given a rig host (`StandInOptions::host`), it runs there as one of the
// host's programs, so that a program in that host reaches it on the host's
// own loopback; the rig stops it by its process ID at the latest when the
// rig goes, and the object stops it earlier when it goes first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::testbed::rig {
class Host;
class Program;
}  // namespace korvane::testbed::rig

namespace korvane::testbed::account_service {

struct ScriptedAnswer {
    int status = 200;
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};
    // Sent instead of the body's length.
    std::optional<std::string> content_length{};
    bool chunked = false;
    // Never answers; waits until the client goes.
    bool silent = false;
    // Answers only once this file exists.
    std::optional<std::filesystem::path> hold_file{};
};

// A CA and a leaf it signed (P-256), fresh for each call.
struct TestCertificates {
    std::filesystem::path ca_file;
    std::filesystem::path leaf_file;
    std::filesystem::path leaf_key_file;
};
// `alt_names` in openssl's subjectAltName form ("DNS:localhost,IP:127.0.0.1").
std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& folder,
                                                                    const std::string& label,
                                                                    const std::string& alt_names);

struct StandInOptions {
    std::vector<ScriptedAnswer> answers;
    // The host's Ed25519 public key, 64 hexadecimal digits.
    std::string public_key_hex;
    std::string issuer;
    // The path and query every request must carry.
    std::string request_target;
    // The name the client connects by (the base address's host).
    std::string server_name = "localhost";
    std::string alt_names = "DNS:localhost,IP:127.0.0.1";
    // Serve a certificate of another CA than the one `trust_anchors` names.
    bool foreign_ca = false;
    std::chrono::seconds time_limit{60};
    // The rig host to run in (its folder must be `folder`'s or hold it);
    // the test's own network namespace when none.
    rig::Host* host = nullptr;
};

class AccountServiceStandIn {
public:
    static std::expected<AccountServiceStandIn, std::string> start(const std::filesystem::path& folder,
                                                                   StandInOptions options);
    AccountServiceStandIn(AccountServiceStandIn&& other) noexcept;
    AccountServiceStandIn& operator=(AccountServiceStandIn&&) = delete;
    ~AccountServiceStandIn();

    std::uint16_t port() const { return port_; }
    // "https://<server name>:<port>".
    std::string base_address() const;
    // The CA the client is to trust.
    const std::filesystem::path& trust_anchors() const { return trust_anchors_; }
    // One JSON line per request received so far.
    std::vector<std::string> request_log() const;
    // Waits up to `limit` for the server to end by itself.
    bool wait_for_end(std::chrono::milliseconds limit);

private:
    AccountServiceStandIn() = default;

    // In a rig host: its program there, which the rig owns.
    rig::Program* program_ = nullptr;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::uint16_t port_ = 0;
    std::string server_name_;
    std::filesystem::path trust_anchors_;
    std::filesystem::path log_file_;
};

}  // namespace korvane::testbed::account_service
