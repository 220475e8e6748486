#include "mesh_vpn/mesh/host_reporting/report_http_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

namespace korvane::mesh_vpn::mesh::host_reporting {

namespace {

using errors::ServiceError;

ServiceError config_error(std::string text) {
    return ServiceError{ServiceError::Config{std::move(text)}};
}

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

std::expected<std::vector<Certificate>, ServiceError> read_trust_anchors(const std::filesystem::path& file) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), &BIO_free);
    if (!bio) return std::unexpected(config_error("cannot read the trust anchor file " + file.string()));
    std::vector<Certificate> certificates;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        certificates.emplace_back(certificate);
    ERR_clear_error();
    if (certificates.empty())
        return std::unexpected(config_error("the trust anchor file " + file.string() + " holds no certificate"));
    return certificates;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// One transfer's view of the answer as curl hands it over.
struct Transfer {
    HttpAnswerSink* sink = nullptr;
    long status = 0;
    std::optional<std::string> content_length;
    bool head_done = false;
    bool cut_by_sink = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        // A new header block (after an interim answer).
        transfer.content_length.reset();
        transfer.status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            long code = 0;
            for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                code = code * 10 + (line[i] - '0');
            transfer.status = code;
        }
        return bytes;
    }
    if (trim(line).empty()) {
        if (transfer.status >= 100 && transfer.status < 200) return bytes;
        transfer.head_done = true;
        std::optional<std::string_view> length;
        if (transfer.content_length) length = *transfer.content_length;
        if (!transfer.sink->head(transfer.status, length)) {
            transfer.cut_by_sink = true;
            return 0;
        }
        return bytes;
    }
    if (starts_with_no_case(line, "content-length:"))
        transfer.content_length = std::string(trim(line.substr(std::string_view("content-length:").size())));
    return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (!transfer.sink->data(std::span(reinterpret_cast<const std::uint8_t*>(data), bytes))) {
        transfer.cut_by_sink = true;
        return 0;
    }
    return bytes;
}

}  // namespace

struct ReportHttpClient::State {
    ReportHttpClientOptions options;
    std::vector<Certificate> anchors;
    std::mutex mutex;
    CURL* handle = nullptr;

    ~State() {
        if (handle) curl_easy_cleanup(handle);
    }

    static CURLcode add_anchors(CURL*, void* ssl_context, void* user) {
        const auto& state = *static_cast<State*>(user);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
        for (const auto& anchor : state.anchors) {
            if (X509_STORE_add_cert(store, anchor.get()) != 1) ERR_clear_error();
        }
        return CURLE_OK;
    }
};

std::expected<std::shared_ptr<ReportHttpClient>, ServiceError> ReportHttpClient::create(
    ReportHttpClientOptions options) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return std::unexpected(config_error("cannot start the HTTPS client"));
    auto state = std::make_unique<State>();
    if (options.extra_trust_anchors) {
        auto anchors = read_trust_anchors(*options.extra_trust_anchors);
        if (!anchors) return std::unexpected(std::move(anchors.error()));
        state->anchors = std::move(*anchors);
    }
    state->options = std::move(options);
    state->handle = curl_easy_init();
    if (!state->handle) return std::unexpected(config_error("cannot start the HTTPS client"));
    return std::shared_ptr<ReportHttpClient>(new ReportHttpClient(std::move(state)));
}

ReportHttpClient::ReportHttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReportHttpClient::~ReportHttpClient() = default;

std::expected<HttpExchange, std::string> ReportHttpClient::post(const HttpPost& request, HttpAnswerSink& sink) {
    std::lock_guard lock(state_->mutex);
    CURL* curl = state_->handle;
    // Resetting keeps the handle's connection for the next request.
    curl_easy_reset(curl);

    std::string content_type = "Content-Type: " + std::string(request.content_type);
    std::string authorization = "Authorization: " + std::string(request.authorization);
    curl_slist* headers = curl_slist_append(nullptr, content_type.c_str());
    if (headers) headers = curl_slist_append(headers, authorization.c_str());
    // No interim 100-continue round trip before the body.
    if (headers) headers = curl_slist_append(headers, "Expect:");
    std::fill(authorization.begin(), authorization.end(), '\0');
    if (!headers) return std::unexpected(std::string("out of memory"));
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);

    Transfer transfer;
    transfer.sink = &sink;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(state_->options.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(state_->options.request_timeout.count()));
    if (!state_->anchors.empty()) {
        // The shared CA store would keep the added anchors for every handle.
        curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &State::add_anchors);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, state_.get());
    }
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    const CURLcode result = curl_easy_perform(curl);
    // The header list holds the bearer proof: clear it before it is freed.
    for (curl_slist* item = header_list.get(); item; item = item->next) {
        if (starts_with_no_case(item->data, "authorization:"))
            std::fill(item->data, item->data + std::char_traits<char>::length(item->data), '\0');
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (transfer.head_done) return HttpExchange{transfer.status, transfer.cut_by_sink || result != CURLE_OK};
    std::string detail = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(result));
    return std::unexpected(std::move(detail));
}

}  // namespace korvane::mesh_vpn::mesh::host_reporting
