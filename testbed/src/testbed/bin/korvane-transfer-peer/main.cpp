// korvane-transfer-peer: one end of a file transfer in a process of its
// own, for the tests that move files between processes through test relays.
// It runs a network manager with its scheduler and a file-transfer engine
// on a fresh identity and prints that identity. As the receiving end it
// takes up the first file the named peer offers, receives it into a new
// file and saves it once its digest matched; as the offering end it offers
// one file to its peer and waits until the peer has it. After that either
// end keeps its end of the network up until its standard input ends (at
// most a minute), so that the other end's last exchange finds it there: the
// test closes that input once both ends have seen the transfer completed.
// Built with the tests only; never installed or shipped.
//
//   korvane-transfer-peer --relay <ip>:<port> [--relay ...] [--hops 1|2]
//                         --peer <identity> --into <new file>
//   korvane-transfer-peer --relay <ip>:<port> [--relay ...] [--hops 1|2]
//                         [--peer <identity>] --offer <file>
//
// A relay on a loopback address is taken anywhere, any other address only
// when the program runs outside the initial network namespace (in a
// namespace a test made). `--hops` is the length of the circuits it builds
// (1 unless given; 2 for two linked relays, each end attached to one). An
// offering end without `--peer` reads its peer from its standard input,
// as a line "peer <identity>", once it is ready.
//
// It prints, one line each: "identity <identity text>" at start, "ready"
// once its routes are ready; the receiving end "offered <size>" when the
// offer arrived, the offering end "offering <size>" once it offered; both
// "completed <size>" at the end; while the file moves, every 30 seconds,
// "waiting <how the transfer stands>"; any failure goes to stderr with how
// the transfer stood, and the exit status is 1 (2 for a wrong command line).

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvat/file_transfer/session_link/session_link.hpp"
#include "corvat/file_transfer/task/file_transfer_engine.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/relay_routes.hpp"
#include "corvat/network/scheduler/network_scheduler.hpp"
#include "corvat/network/shutdown/network_shutdown.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/transport/quic_client/quic_config.hpp"
#include "testbed/net/initial_namespace.hpp"
#include "testbed/relay_node/relay_node.hpp"

namespace {

namespace ctx = korvane::corvat::file_transfer::context;
namespace ft = korvane::corvat::file_transfer;
namespace network = korvane::corvat::network;
namespace events = korvane::corvat::events;
namespace relay = korvane::relay;
namespace rt = korvane::platform::runtime;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: korvane-transfer-peer --relay <ip>:<port> [--relay ...] [--hops 1|2]"
    " (--peer <identity> --into <new file> | [--peer <identity>] --offer <file>)\n";

int fail(const std::string& text) {
    std::fprintf(stderr, "korvane-transfer-peer: %s\n", text.c_str());
    return 1;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Everything the process waits for, told by the network layer and the
// engine from their threads.
class Progress final : public events::NetworkEventListener, public ctx::FileTransferObserver {
public:
    bool on_message(events::InboundMessage) override { return false; }
    void on_data(events::ReceivedData) override {}
    void on_event(const events::NetworkEvent&) override {}
    void on_log(const std::string&) override {}
    void on_delivery_status(std::span<const std::uint8_t>, events::DeliveryStatus) override {}
    void on_routes_ready() override {
        mark([&] { routes_ready_ = true; });
    }

    void offer_arrived(const ctx::TransferId& transfer, const ctx::TransferEntry& entry) override {
        mark([&] {
            if (!offer_) offer_.emplace(transfer, entry);
        });
    }
    void download_verified(const ctx::TransferId& transfer) override {
        mark([&] { verified_ = transfer; });
    }
    void transfers_changed() override {
        mark([] {});
    }

    template <class Ready>
    bool wait(Ready ready, std::chrono::seconds limit) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return ready(); });
    }

    bool routes_ready() const { return routes_ready_; }
    const std::optional<std::pair<ctx::TransferId, ctx::TransferEntry>>& offer() const { return offer_; }
    const std::optional<ctx::TransferId>& verified() const { return verified_; }

private:
    template <class Change>
    void mark(Change change) {
        {
            std::lock_guard guard(lock_);
            change();
        }
        changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool routes_ready_ = false;
    std::optional<std::pair<ctx::TransferId, ctx::TransferEntry>> offer_;
    std::optional<ctx::TransferId> verified_;
};

// The relay settings of the test relays: handshakes at their one-bit price.
std::shared_ptr<relay::config::NetworkConfig> loopback_network_config() {
    auto config = std::make_shared<relay::config::NetworkConfig>();
    const auto cheap = korvane::testbed::relay_node::one_bit_handshake_difficulty();
    config->difficulty.relay_handshake = {cheap};
    config->difficulty.client_handshake = {cheap};
    config->quic = relay::transport::builtin_default_quic_settings();
    return config;
}

// Waits until standard input ends (or fails), at most `limit`.
void wait_for_end_of_input(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        char discarded[256];
        const ssize_t n = ::read(STDIN_FILENO, discarded, sizeof discarded);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
}

bool is_loopback(std::string_view address) {
    return address.starts_with("127.") || address.starts_with("[::1]:");
}

struct Arguments {
    std::vector<std::string> relays;
    std::size_t hops = 1;
    std::string peer;
    std::string into;
    std::string offer;
};

// The arguments, or why they are wrong (empty for a plain usage error).
std::expected<Arguments, std::string> parse(int argc, char** argv) {
    Arguments parsed;
    const bool anywhere = korvane::testbed::net::outside_initial_network_namespace();
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (i + 1 >= argc) return std::unexpected(std::string());
        const std::string value = argv[++i];
        if (argument == "--relay") {
            if (!anywhere && !is_loopback(value))
                return std::unexpected("refusing " + value +
                                       ": only a loopback relay in the initial network namespace");
            parsed.relays.push_back(value);
        } else if (argument == "--hops" && (value == "1" || value == "2")) {
            parsed.hops = value == "1" ? 1 : 2;
        } else if (argument == "--peer") {
            parsed.peer = value;
        } else if (argument == "--into") {
            parsed.into = value;
        } else if (argument == "--offer") {
            parsed.offer = value;
        } else {
            return std::unexpected(std::string());
        }
    }
    if (parsed.relays.empty() || parsed.into.empty() == parsed.offer.empty()) return std::unexpected(std::string());
    if (!parsed.into.empty() && parsed.peer.empty()) return std::unexpected(std::string());
    return parsed;
}

// The peer an offering end was not given, from a line "peer <identity>" on
// its standard input.
std::optional<std::string> read_peer(std::chrono::milliseconds limit) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char byte = 0;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        line.push_back(byte);
    }
    line.pop_back();
    constexpr std::string_view kPrefix = "peer ";
    if (!line.starts_with(kPrefix) || line.size() == kPrefix.size()) return std::nullopt;
    return line.substr(kPrefix.size());
}

// One end of the transfer: the manager, its identity and engine, and how
// the one transfer stands.
class TransferEnd {
public:
    TransferEnd(rt::Runtime& runtime, const Arguments& arguments) : runtime_(runtime) {
        network::NetworkOptions options;
        options.network_config = loopback_network_config();
        options.seed_relays = arguments.relays;
        options.target_relay_count = arguments.relays.size();
        manager_ = network::create_network_manager(std::move(options), runtime.handle());
        network::set_circuit_hop_range(*manager_, arguments.hops, arguments.hops);
        identity_ = std::make_shared<const relay::crypto::IdentityKey>(relay::crypto::IdentityKey::generate());
        key_ = network::register_local_identity(*manager_, identity_, progress_);
    }
    ~TransferEnd() {
        if (engine_) {
            engine_->stop(0);
            runtime_.block_on(engine_->join());
        }
        runtime_.block_on(network::shutdown::stop_network_layer(manager_));
    }
    TransferEnd(const TransferEnd&) = delete;
    TransferEnd& operator=(const TransferEnd&) = delete;

    const std::string& key() const { return key_; }
    Progress& progress() { return *progress_; }
    network::NetworkManager& manager() { return *manager_; }
    ft::task::FileTransferEngine& engine() { return *engine_; }

    void start_scheduler() { network::scheduler::start_circuit_scheduler(manager_); }

    // The engine, with `peer` its one transfer peer; the error's text.
    std::optional<std::string> start_engine(const std::string& peer) {
        auto link = ft::session_link::link_transfer_sessions(manager_, identity_);
        receiver_ = link.receiver;
        if (!network::attach_identity_receiver(*manager_, key_, link.receiver, manager_->access_control))
            return "the identity is not registered";
        auto peers = std::make_shared<const ctx::TransferPeerSet>(ctx::TransferPeerSet{peer});
        auto engine = ft::task::start_file_transfer_engine(std::move(link.send), "transfer-peer",
                                                           std::move(link.inbound), progress_, std::move(peers), {},
                                                           runtime_.handle(), rt::system_clock());
        if (!engine) return ft::io::debug_form(engine.error());
        engine_.emplace(std::move(*engine));
        return std::nullopt;
    }

    void follow(const ctx::TransferId& transfer) { transfer_ = transfer; }

    std::optional<std::uint8_t> state() const {
        auto shown = engine_->transfers().entries;
        auto found = shown.find(transfer_);
        if (found == shown.end()) return std::nullopt;
        return found->second.state;
    }
    bool ended() const { return state().value_or(ctx::state_code::kStopped) <= ctx::state_code::kStopped; }
    // How the transfer stands, for the lines that say so.
    std::string standing() const {
        auto shown = engine_->transfers().entries;
        auto found = shown.find(transfer_);
        if (found == shown.end()) return "no entry";
        const ctx::TransferEntry& now = found->second;
        return "state " + std::to_string(now.state) + " (code " + std::to_string(now.final_code) + "), " +
               std::to_string(now.bytes_done) + " of " + std::to_string(now.size) + " bytes, " +
               std::to_string(receiver_->dropped_frames()) + " frames dropped";
    }
    // Waits up to `limit`, saying every 30 seconds how the transfer stands.
    template <class Ready>
    bool wait_saying(Ready ready, std::chrono::seconds limit) {
        for (std::chrono::seconds waited{0}; waited < limit; waited += 30s) {
            if (progress_->wait(ready, std::min<std::chrono::seconds>(30s, limit - waited))) return true;
            say("waiting " + standing());
        }
        return false;
    }

private:
    rt::Runtime& runtime_;
    std::shared_ptr<network::NetworkManager> manager_;
    std::shared_ptr<const relay::crypto::IdentityKey> identity_;
    std::string key_;
    std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
    std::shared_ptr<ft::session_link::TransferFrameReceiver> receiver_;
    std::optional<ft::task::FileTransferEngine> engine_;
    ctx::TransferId transfer_{};
};

int receive_one_file(TransferEnd& end, const Arguments& arguments) {
    if (auto failed = end.start_engine(arguments.peer)) return fail(*failed);
    end.start_scheduler();
    auto& progress = end.progress();
    if (!progress.wait([&] { return progress.routes_ready(); }, 120s)) return fail("no routes");
    say("ready");
    if (!progress.wait([&] { return progress.offer().has_value(); }, 120s)) return fail("no offer");
    const auto [transfer, entry] = *progress.offer();
    if (entry.peer != arguments.peer) return fail("an offer from another peer");
    say("offered " + std::to_string(entry.size));
    end.follow(transfer);

    // A new file: never one that exists, never through a symbolic link.
    korvane::platform::io::OwnedFd file(
        ::open(arguments.into.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail("cannot create " + arguments.into);
    if (auto accepted = end.engine().accept_offer(arguments.peer, transfer, std::move(file)); !accepted)
        return fail(ft::io::debug_form(accepted.error()));
    if (!end.wait_saying([&] { return progress.verified().has_value() || end.ended(); }, 600s))
        return fail("the file did not arrive: " + end.standing());
    if (!progress.verified()) return fail("the transfer ended: " + end.standing());
    if (auto committed = end.engine().commit_inbound_transfer(arguments.peer, transfer, true); !committed)
        return fail(ft::io::debug_form(committed.error()));
    if (!end.wait_saying([&] { return end.ended(); }, 60s))
        return fail("the commit was not settled: " + end.standing());
    if (end.state() != ctx::state_code::kCompleted)
        return fail("the transfer ended in state " + std::to_string(*end.state()));
    say("completed " + std::to_string(entry.size));
    return 0;
}

int offer_one_file(TransferEnd& end, const Arguments& arguments) {
    // The file first: a wrong path fails before the network is joined.
    korvane::platform::io::OwnedFd file(::open(arguments.offer.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return fail("cannot open " + arguments.offer);
    const auto name = std::filesystem::path(arguments.offer).filename().string();
    auto source = ft::io::open_transfer_source(std::move(file), name, std::nullopt);
    if (!source) return fail(ft::io::debug_form(source.error()));
    const std::uint64_t size = source->size();

    end.start_scheduler();
    auto& progress = end.progress();
    if (!progress.wait([&] { return progress.routes_ready(); }, 120s)) return fail("no routes");
    say("ready");
    std::string peer = arguments.peer;
    if (peer.empty()) {
        auto told = read_peer(120s);
        if (!told) return fail("no line \"peer <identity>\" on the standard input");
        peer = std::move(*told);
    }
    if (auto failed = end.start_engine(peer)) return fail(*failed);
    // The offer goes once the relays told where the peer is attached.
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (relay::circuit::target_attachment_relays(*end.manager().circuits, peer).empty()) {
        if (std::chrono::steady_clock::now() >= give_up) return fail("the peer's relay is not known");
        std::this_thread::sleep_for(50ms);
    }
    auto offered = end.engine().offer_file_to_peer(peer, std::move(*source));
    if (!offered) return fail(ft::io::debug_form(offered.error()));
    end.follow(*offered);
    say("offering " + std::to_string(size));
    if (!end.wait_saying([&] { return end.ended(); }, 600s)) return fail("the file did not go: " + end.standing());
    if (end.state() != ctx::state_code::kCompleted) return fail("the transfer ended: " + end.standing());
    say("completed " + std::to_string(size));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        if (!arguments.error().empty()) std::fprintf(stderr, "korvane-transfer-peer: %s\n", arguments.error().c_str());
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    rt::Runtime runtime(rt::Runtime::multi_thread(2, "transfer-peer"));
    TransferEnd end(runtime, *arguments);
    say("identity " + end.key());
    const int status = arguments->offer.empty() ? receive_one_file(end, *arguments) : offer_one_file(end, *arguments);
    if (status == 0) wait_for_end_of_input(60s);
    return status;
}
