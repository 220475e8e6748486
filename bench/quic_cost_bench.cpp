// What a QUIC client costs per datagram: our client (endpoint and
// connection, as the drivers use them) or the testbed's libngtcp2 client
// against the in-memory libngtcp2 server, on one manual clock, through a
// 32 MiB download (the server's source) or echo (the client sends, the
// server echoes). Both clients offer the same ALPN, negotiate AES-128-GCM,
// announce 1,250,000-byte stream windows and check every byte against the
// pattern. Only the client's own calls are counted: under callgrind (run
// with --collect-atstart=no, as scripts/quic-cost.sh does) the collection is
// switched on around them, and the heap allocations made inside them are
// counted, in total and over the second half of the transfer (the steady
// state, which must be 0 per datagram).
//
//   quic_cost_bench ours|ngtcp2 download|echo [MiB]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KORVANE_COLLECT_TOGGLE() CALLGRIND_TOGGLE_COLLECT
#else
#define KORVANE_COLLECT_TOGGLE() ((void)0)
#endif

#include "counting_allocations.hpp"
#include "quic/coding/packet_buffer_pool.hpp"
#include "quic/endpoint/endpoint.hpp"
#include "quic/endpoint_driver/quic_endpoint.hpp"
#include "quic/packet/packet_header.hpp"
#include "quic/tls/gnutls_session.hpp"
#include "testbed/client/client_connection.hpp"
#include "testbed/in_memory/ngtcp2_server.hpp"
#include "testbed/protocol/constants.hpp"
#include "testbed/protocol/pattern.hpp"

namespace {

namespace quic = korvane::quic;
namespace testbed = korvane::testbed;

constexpr std::uint64_t kStreamWindow = 1'250'000;
constexpr std::uint64_t kStepNanos = 1'000'000;
constexpr std::uint16_t kServerPort = 4433;
constexpr std::uint16_t kClientPort = 50000;
// Datagrams handed over at once, as many as the endpoint driver receives in
// one batch.
constexpr std::size_t kReceiveBatch = quic::endpoint_driver::kReceiveChunks;

// Counts what the client does inside one scope: instructions (under
// callgrind) and heap allocations.
struct Counted {
    static inline std::uint64_t allocations = 0;
    std::uint64_t before;
    Counted() : before(g_allocations.load(std::memory_order_relaxed)) { KORVANE_COLLECT_TOGGLE(); }
    ~Counted() {
        KORVANE_COLLECT_TOGGLE();
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

std::vector<std::uint8_t> source_request(std::uint64_t count) {
    std::vector<std::uint8_t> request(testbed::protocol::kSourceRequestBytes);
    for (std::size_t i = 0; i < request.size(); ++i) {
        request[request.size() - 1 - i] = static_cast<std::uint8_t>(count >> (8 * i));
    }
    return request;
}

using Datagrams = std::vector<std::vector<std::uint8_t>>;

class Client {
public:
    virtual ~Client() = default;
    // Starts the transfer once the handshake is done.
    virtual void start(bool download, std::uint64_t bytes) = 0;
    // One receive batch, in order.
    virtual void receive(std::span<const std::vector<std::uint8_t>> datagrams, std::uint64_t now) = 0;
    // Everything the client has to send now, appended to `out`.
    virtual void send(std::uint64_t now, Datagrams& out) = 0;
    virtual std::optional<std::uint64_t> expiry() const = 0;
    virtual void on_timer(std::uint64_t now) = 0;
    virtual bool handshake_done() const = 0;
    // The bytes that came back, all matching the pattern; none after a mismatch.
    virtual std::optional<std::uint64_t> received() const = 0;
    virtual bool finished() const = 0;
};

// Our client: the endpoint routes each datagram to the connection as a view
// of the pooled area it was received into (as the endpoint driver has the
// socket receive into pooled areas; the copy into the area stands for the
// kernel's and is not counted), and once a receive batch is in, the
// connection's events are drained and its stream read, as the connection
// driver does after emptying its inbox.
class OurClient final : public Client {
public:
    OurClient() {
        quic::TlsSessionSettings tls;
        tls.alpn_protocols = {"pirvola-session-v2"};
        tls.credentials = std::make_shared<quic::TlsCredentials>();
        tls.verifier = quic::accept_any_certificate();
        auto transport = std::make_shared<quic::TransportConfig>(*quic::default_transport_configuration());
        transport->stream_receive_window = quic::VarInt::from_u32(kStreamWindow);
        quic::ClientSettings settings(*quic::new_quic_client_crypto_config(tls));
        settings.transport = transport;
        // Path MTU discovery on, as the endpoint driver has it on a socket
        // that does not fragment: the client grows its datagrams to 1,452
        // bytes like the libngtcp2 client.
        endpoint_ = quic::new_endpoint(quic::default_endpoint_config(), nullptr, true);
        auto started = endpoint_->connect_endpoint(at(0), settings, server_, "relay");
        if (!started) {
            std::fprintf(stderr, "connect failed\n");
            std::exit(1);
        }
        index_ = started->first;
        conn_ = std::move(started->second);
        buf_.reserve(16 * 1500);
        areas_.reserve(kReceiveBatch);
    }

    void start(bool download, std::uint64_t bytes) override {
        Counted counted;
        download_ = download;
        total_ = bytes;
        stream_ = *conn_->streams().open(quic::Dir::Bi, true);
        if (download) {
            const auto request = source_request(bytes);
            (void)conn_->streams().write(*stream_, request, true);
            (void)conn_->streams().finish(*stream_);
        }
        std::vector<std::uint8_t> chunk(64 * 1024 + testbed::protocol::kPatternPeriod);
        testbed::protocol::fill_pattern(0, chunk);
        chunk_ = quic::SharedBytes::from_vector(std::move(chunk));
        write_more();
    }

    void receive(std::span<const std::vector<std::uint8_t>> datagrams, std::uint64_t now) override {
        areas_.clear();
        {
            Counted counted;
            for (std::size_t i = 0; i < datagrams.size(); ++i) {
                areas_.push_back(pool_.take_free(kAreaBytes));
            }
        }
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            if (areas_[i])
                std::memcpy(areas_[i]->data(), datagrams[i].data(), std::min(kAreaBytes, datagrams[i].size()));
        }
        Counted counted;
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            const auto& datagram = datagrams[i];
            answer_.clear();
            quic::PacketBytes bytes =
                areas_[i] ? quic::PacketBytes(std::move(areas_[i]), 0, datagram.size()) : quic::PacketBytes(datagram);
            auto outcome = endpoint_->handle_endpoint_datagram(at(now), server_, std::nullopt, std::nullopt,
                                                               std::move(bytes), answer_);
            if (outcome) {
                if (auto* routed = std::get_if<quic::ForConnection>(&*outcome)) {
                    conn_->handle_connection_event(std::move(routed->event));
                }
            }
        }
        after_input();
    }

    void send(std::uint64_t now, Datagrams& out) override {
        for (;;) {
            std::optional<quic::Transmit> t;
            {
                Counted counted;
                buf_.clear();
                t = conn_->poll_transmit_packets(at(now), 10, buf_);
            }
            if (!t) {
                return;
            }
            const std::size_t segment = t->segment_size.value_or(t->size);
            for (std::size_t offset = 0; offset < t->size; offset += segment) {
                const std::size_t len = std::min(segment, t->size - offset);
                out.emplace_back(buf_.begin() + static_cast<std::ptrdiff_t>(offset),
                                 buf_.begin() + static_cast<std::ptrdiff_t>(offset + len));
            }
        }
    }

    std::optional<std::uint64_t> expiry() const override {
        const auto timeout = conn_->next_connection_timeout();
        if (!timeout) {
            return std::nullopt;
        }
        return timeout->since_origin().as_nanos_saturating() - kOrigin;
    }

    void on_timer(std::uint64_t now) override {
        Counted counted;
        conn_->handle_connection_timeout(at(now));
        after_input();
    }

    bool handshake_done() const override { return conn_->handshake_confirmed(); }
    std::optional<std::uint64_t> received() const override {
        return pattern_ok_ ? std::optional(received_) : std::nullopt;
    }
    bool finished() const override { return ended_ || !pattern_ok_; }

private:
    static constexpr std::uint64_t kOrigin = 1'000'000'000'000;
    static quic::Instant at(std::uint64_t now) {
        return quic::Instant::from_origin(quic::Duration::from_nanos(kOrigin + now));
    }

    // What the connection driver does after each input: endpoint updates,
    // application events, reading and writing the stream.
    void after_input() {
        while (auto update = conn_->poll_endpoint_event()) {
            if (auto input = endpoint_->handle_endpoint_event(index_, std::move(*update))) {
                conn_->handle_connection_event(std::move(*input));
            }
        }
        while (conn_->poll_application_event()) {
        }
        while (conn_->streams().poll_event(true)) {
        }
        if (!stream_) {
            return;
        }
        read_stream();
        write_more();
    }

    void read_stream() {
        auto cursor = conn_->streams().begin_read(*stream_, true);
        if (!cursor) {
            return;
        }
        for (;;) {
            auto outcome = cursor->next(1u << 20);
            if (auto* chunk = std::get_if<quic::StreamChunk>(&outcome)) {
                const auto bytes = chunk->bytes.span();
                pattern_ok_ =
                    pattern_ok_ && chunk->offset == received_ && testbed::protocol::matches_pattern(received_, bytes);
                received_ += bytes.size();
                continue;
            }
            ended_ = ended_ || std::holds_alternative<quic::streams::EndOfStream>(outcome);
            return;
        }
    }

    // Echo: the pattern, as far as the stream takes it, handed over as views
    // of one shared buffer that holds it from every offset within one period
    // (as the libngtcp2 client sends from the application's bytes).
    void write_more() {
        while (!download_ && written_ < total_) {
            const std::size_t start = static_cast<std::size_t>(written_ % testbed::protocol::kPatternPeriod);
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size() - start, total_ - written_));
            const auto accepted = conn_->streams_handle().write_shared(*stream_, chunk_.slice(start, n), true);
            if (!accepted || *accepted == 0) {
                return;
            }
            written_ += *accepted;
            if (written_ == total_) {
                (void)conn_->streams_handle().finish(*stream_);
            }
        }
    }

    const asio::ip::udp::endpoint server_{asio::ip::make_address("127.0.0.1"), kServerPort};
    std::unique_ptr<quic::Endpoint> endpoint_;
    quic::ConnectionIndex index_{};
    std::unique_ptr<quic::QuicConnection> conn_;
    quic::OutputBuffer buf_;
    quic::OutputBuffer answer_;
    // As large as the endpoint driver's areas without coalescing.
    static constexpr std::size_t kAreaBytes = 1472;
    quic::PacketBufferPool pool_;
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> areas_;
    std::optional<quic::StreamId> stream_;
    quic::SharedBytes chunk_;
    bool download_ = true;
    std::uint64_t total_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t received_ = 0;
    bool pattern_ok_ = true;
    bool ended_ = false;
};

// The testbed's libngtcp2 client connection, driven on the same link.
class Ngtcp2Client final : public Client {
public:
    Ngtcp2Client()
        : path_(testbed::net::SocketAddress::loopback_v4(kClientPort),
                testbed::net::SocketAddress::loopback_v4(kServerPort)) {
        testbed::client::ClientOptions options;
        options.server = path_.remote;
        options.alpn = {"pirvola-session-v2"};
        options.transport.initial_max_stream_data_bidi_local = kStreamWindow;
        options.transport.initial_max_stream_data_bidi_remote = kStreamWindow;
        options.transport.initial_max_stream_data_uni = kStreamWindow;
        auto credentials = testbed::tls::Credentials::empty();
        auto made = testbed::client::ClientConnection::create(options, path_, 0, *credentials, nullptr);
        if (!made) {
            std::fprintf(stderr, "ngtcp2 client: %s\n", made.error().detail.c_str());
            std::exit(1);
        }
        conn_ = std::move(*made);
        out_.resize(65536);
    }

    void start(bool download, std::uint64_t bytes) override {
        Counted counted;
        ticket_ = download ? conn_->start(true, source_request(bytes), 0, true) : conn_->start(true, {}, bytes, true);
    }
    void receive(std::span<const std::vector<std::uint8_t>> datagrams, std::uint64_t now) override {
        Counted counted;
        for (const auto& datagram : datagrams) {
            conn_->read(datagram, path_, now);
        }
    }
    void send(std::uint64_t now, Datagrams& out) override {
        for (;;) {
            std::size_t n = 0;
            {
                Counted counted;
                n = conn_->write(out_, now);
                if (n == 0) {
                    conn_->sent(now);
                }
            }
            if (n == 0) {
                return;
            }
            out.emplace_back(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }
    std::optional<std::uint64_t> expiry() const override { return conn_->expiry(); }
    void on_timer(std::uint64_t now) override {
        Counted counted;
        conn_->handle_expiry(now);
    }
    bool handshake_done() const override { return conn_->handshake_completed(); }
    std::optional<std::uint64_t> received() const override {
        const auto* stream = ticket_ ? conn_->outgoing(*ticket_) : nullptr;
        if (stream == nullptr || !stream->pattern_ok) {
            return std::nullopt;
        }
        return stream->received_count;
    }
    bool finished() const override {
        const auto* stream = ticket_ ? conn_->outgoing(*ticket_) : nullptr;
        return stream != nullptr && (stream->done() || !stream->pattern_ok);
    }

private:
    testbed::connection::PathStorage path_;
    std::unique_ptr<testbed::client::ClientConnection> conn_;
    std::vector<std::uint8_t> out_;
    std::optional<std::uint64_t> ticket_;
};

struct Figures {
    std::uint64_t received_datagrams = 0;
    std::uint64_t sent_datagrams = 0;
    std::uint64_t allocations = 0;
    std::uint64_t steady_datagrams = 0;
    std::uint64_t steady_allocations = 0;
};

int run(Client& client, bool download, std::uint64_t bytes) {
    std::uint64_t now = 0;
    Datagrams to_server;
    client.send(now, to_server);
    if (to_server.empty()) {
        std::fprintf(stderr, "the client sent nothing\n");
        return 1;
    }
    testbed::in_memory::Ngtcp2ServerOptions options;
    options.source = download;
    options.initial_max_stream_data = kStreamWindow;
    options.initial_max_data = 1u << 30;
    std::string error;
    auto server = testbed::in_memory::Ngtcp2Server::accept(to_server.front(), now, options, error);
    if (!server) {
        std::fprintf(stderr, "the server refused: %s\n", error.c_str());
        return 1;
    }
    for (std::size_t i = 1; i < to_server.size(); ++i) {
        server->receive(to_server[i], now);
    }
    Figures figures;
    Datagrams batch;
    bool started = false;
    std::optional<std::uint64_t> steady_from;
    for (std::uint64_t round = 0; round < 10'000'000 && !client.finished(); ++round) {
        if (!started && client.handshake_done()) {
            client.start(download, bytes);
            started = true;
            Counted::allocations = 0;
            figures = Figures{};
        }
        for (;;) {
            batch.clear();
            while (batch.size() < kReceiveBatch) {
                auto datagram = server->send(now);
                if (!datagram) {
                    break;
                }
                batch.push_back(std::move(*datagram));
            }
            if (batch.empty()) {
                break;
            }
            client.receive(batch, now);
            figures.received_datagrams += batch.size();
        }
        to_server.clear();
        client.send(now, to_server);
        figures.sent_datagrams += to_server.size();
        for (const auto& datagram : to_server) {
            server->receive(datagram, now);
        }
        if (const auto expiry = server->expiry(); expiry && *expiry <= now) {
            server->handle_expiry(now);
        }
        if (started && !steady_from && client.received().value_or(0) >= bytes / 2) {
            steady_from = Counted::allocations;
            figures.steady_datagrams = figures.received_datagrams + figures.sent_datagrams;
        }
        std::uint64_t next = now + kStepNanos;
        if (const auto at = client.expiry(); at && *at > now && *at < next) {
            next = *at;
        }
        if (const auto at = server->expiry(); at && *at > now && *at < next) {
            next = *at;
        }
        now = next;
        if (const auto at = client.expiry(); at && *at <= now) {
            client.on_timer(now);
        }
    }
    figures.allocations = Counted::allocations;
    if (steady_from) {
        figures.steady_allocations = Counted::allocations - *steady_from;
        figures.steady_datagrams = figures.received_datagrams + figures.sent_datagrams - figures.steady_datagrams;
    }
    if (client.received() != bytes) {
        std::fprintf(stderr, "the transfer did not arrive whole (%llu of %llu bytes)\n",
                     static_cast<unsigned long long>(client.received().value_or(0)),
                     static_cast<unsigned long long>(bytes));
        return 1;
    }
    const auto per = [](std::uint64_t n, std::uint64_t d) { return d == 0 ? 0.0 : static_cast<double>(n) / d; };
    std::printf(
        "received_datagrams %llu\nsent_datagrams %llu\nallocations_per_received_datagram %.3f\n"
        "steady_allocations_per_datagram %.3f\n",
        static_cast<unsigned long long>(figures.received_datagrams),
        static_cast<unsigned long long>(figures.sent_datagrams), per(figures.allocations, figures.received_datagrams),
        per(figures.steady_allocations, figures.steady_datagrams));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view which = argc > 1 ? argv[1] : "ours";
    const std::string_view mode = argc > 2 ? argv[2] : "download";
    const std::uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 32;
    if ((which != "ours" && which != "ngtcp2") || (mode != "download" && mode != "echo") || mib == 0) {
        std::fprintf(stderr, "usage: quic_cost_bench ours|ngtcp2 download|echo [MiB]\n");
        return 2;
    }
    std::unique_ptr<Client> client;
    if (which == "ours") {
        client = std::make_unique<OurClient>();
    } else {
        client = std::make_unique<Ngtcp2Client>();
    }
    return run(*client, mode == "download", mib << 20);
}
