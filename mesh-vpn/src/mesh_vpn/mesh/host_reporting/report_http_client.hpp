// The HTTPS client that carries host reports: libcurl over OpenSSL with
// certificate and host-name verification always on, the system's trust
// roots plus an optional extra PEM file of trust anchors (test builds and
// private deployments), connect and whole-request time-outs, and one
// connection kept for the next request. Requests are blocking and run one
// at a time; callers run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::mesh::host_reporting {

struct ReportHttpClientOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{30'000};
    // PEM certificates trusted beside the system's roots.
    std::optional<std::filesystem::path> extra_trust_anchors{};
};

struct HttpPost {
    std::string url;  // https only
    std::string_view content_type;
    // The Authorization header's value; never logged.
    std::string_view authorization;
    std::string_view body;
};

// Receives the answer as it arrives. `head` runs once the final header
// block is in; returning false ends the transfer without reading the body.
// `data` returning false ends it too.
class HttpAnswerSink {
public:
    virtual ~HttpAnswerSink() = default;
    virtual bool head(long status, std::optional<std::string_view> content_length) = 0;
    virtual bool data(std::span<const std::uint8_t> frame) = 0;
};

struct HttpExchange {
    long status = 0;
    // The sink ended the transfer, or the body broke off after the head.
    bool body_cut = false;
};

class ReportHttpClient {
public:
    // Fails (Config) when libcurl cannot start or the trust-anchor file
    // holds no readable certificate.
    static std::expected<std::shared_ptr<ReportHttpClient>, errors::ServiceError> create(
        ReportHttpClientOptions options);
    ~ReportHttpClient();
    ReportHttpClient(const ReportHttpClient&) = delete;
    ReportHttpClient& operator=(const ReportHttpClient&) = delete;

    // The status of an answer whose head arrived; else the transfer's error
    // text (no header values in it).
    std::expected<HttpExchange, std::string> post(const HttpPost& request, HttpAnswerSink& sink);

    struct State;

private:
    explicit ReportHttpClient(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

using ReportHttpClientPtr = std::shared_ptr<ReportHttpClient>;

}  // namespace korvane::mesh_vpn::mesh::host_reporting
