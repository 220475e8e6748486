// korvane-transfer-peer: the receiving end of a file transfer in a process
// of its own, for the tests that move files between processes through test
// relays on loopback. It runs a network manager with its scheduler and a
// file-transfer engine on a fresh identity, prints that identity, then
// takes up the first file the named peer offers, receives it into a new
// file and saves it once its digest matched. After that it keeps its end
// of the network up until its standard input ends (at most a minute), so
// that the sender's last exchange finds it there: the test closes that
// input once the sender has seen the transfer completed. Built with the
// tests only; never installed or shipped.
//
//   korvane-transfer-peer --relay <loopback ip>:<port> [--relay ...]
//                         --peer <identity> --into <new file>
//
// It prints, one line each: "identity <identity text>" at start, "ready"
// once its routes are ready, "offered <size>" when the offer arrived and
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/file_transfer/session_link/session_link.hpp"
#include "corvat/file_transfer/task/file_transfer_engine.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/relay_routes.hpp"
#include "corvat/network/scheduler/network_scheduler.hpp"
#include "corvat/network/shutdown/network_shutdown.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/transport/quic_client/quic_config.hpp"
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
    "usage: korvane-transfer-peer --relay <loopback ip>:<port> [--relay ...] --peer <identity> --into <new file>\n";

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
    std::string peer;
    std::string into;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments parsed;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (argument == "--relay" && is_loopback(value))
            parsed.relays.push_back(value);
        else if (argument == "--peer")
            parsed.peer = value;
        else if (argument == "--into")
            parsed.into = value;
        else
            return std::nullopt;
    }
    if (parsed.relays.empty() || parsed.peer.empty() || parsed.into.empty()) return std::nullopt;
    return parsed;
}

int receive_one_file(rt::Runtime& runtime, const Arguments& arguments) {
    network::NetworkOptions options;
    options.network_config = loopback_network_config();
    options.seed_relays = arguments.relays;
    options.target_relay_count = arguments.relays.size();
    auto manager = network::create_network_manager(std::move(options), runtime.handle());
    network::set_circuit_hop_range(*manager, 1, 1);
    auto identity = std::make_shared<const relay::crypto::IdentityKey>(relay::crypto::IdentityKey::generate());
    auto progress = std::make_shared<Progress>();
    const std::string key = network::register_local_identity(*manager, identity, progress);
    say("identity " + key);

    auto link = ft::session_link::link_transfer_sessions(manager, identity);
    if (!network::attach_identity_receiver(*manager, key, link.receiver, manager->access_control))
        return fail("the identity is not registered");
    auto peers = std::make_shared<const ctx::TransferPeerSet>(ctx::TransferPeerSet{arguments.peer});
    auto engine =
        ft::task::start_file_transfer_engine(std::move(link.send), "transfer-peer", std::move(link.inbound), progress,
                                             std::move(peers), {}, runtime.handle(), rt::system_clock());
    if (!engine) return fail(ft::io::debug_form(engine.error()));
    network::scheduler::start_circuit_scheduler(manager);

    int status = 0;
    const auto finish = [&](int code) {
        engine->stop(0);
        runtime.block_on(engine->join());
        runtime.block_on(network::shutdown::stop_network_layer(manager));
        return code;
    };
    if (!progress->wait([&] { return progress->routes_ready(); }, 120s)) return finish(fail("no routes"));
    say("ready");
    if (!progress->wait([&] { return progress->offer().has_value(); }, 120s)) return finish(fail("no offer"));
    const auto [transfer, entry] = *progress->offer();
    if (entry.peer != arguments.peer) return finish(fail("an offer from another peer"));
    say("offered " + std::to_string(entry.size));

    // A new file: never one that exists, never through a symbolic link.
    korvane::platform::io::OwnedFd file(
        ::open(arguments.into.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return finish(fail("cannot create " + arguments.into));
    if (auto accepted = engine->accept_offer(arguments.peer, transfer, std::move(file)); !accepted)
        return finish(fail(ft::io::debug_form(accepted.error())));
    const auto state = [&]() -> std::optional<std::uint8_t> {
        auto shown = engine->transfers().entries;
        auto found = shown.find(transfer);
        if (found == shown.end()) return std::nullopt;
        return found->second.state;
    };
    const auto ended = [&] { return state().value_or(ctx::state_code::kStopped) <= ctx::state_code::kStopped; };
    // How the transfer stands, for the lines that say so.
    const auto standing = [&] {
        auto shown = engine->transfers().entries;
        auto found = shown.find(transfer);
        if (found == shown.end()) return std::string("no entry");
        const ctx::TransferEntry& now = found->second;
        return "state " + std::to_string(now.state) + " (code " + std::to_string(now.final_code) + "), " +
               std::to_string(now.bytes_done) + " of " + std::to_string(now.size) + " bytes, " +
               std::to_string(link.receiver->dropped_frames()) + " frames dropped";
    };
    // Waits up to `limit`, saying every 30 seconds how the transfer stands.
    const auto wait_saying = [&](auto ready, std::chrono::seconds limit) {
        for (std::chrono::seconds waited{0}; waited < limit; waited += 30s) {
            if (progress->wait(ready, std::min<std::chrono::seconds>(30s, limit - waited))) return true;
            say("waiting " + standing());
        }
        return false;
    };
    if (!wait_saying([&] { return progress->verified().has_value() || ended(); }, 600s))
        return finish(fail("the file did not arrive: " + standing()));
    if (!progress->verified()) return finish(fail("the transfer ended: " + standing()));
    if (auto committed = engine->commit_inbound_transfer(arguments.peer, transfer, true); !committed)
        return finish(fail(ft::io::debug_form(committed.error())));
    if (!wait_saying(ended, 60s)) return finish(fail("the commit was not settled: " + standing()));
    if (state() != ctx::state_code::kCompleted)
        status = fail("the transfer ended in state " + std::to_string(*state()));
    if (status == 0) {
        say("completed " + std::to_string(entry.size));
        wait_for_end_of_input(60s);
    }
    return finish(status);
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    rt::Runtime runtime(rt::Runtime::multi_thread(2, "transfer-peer"));
    return receive_one_file(runtime, *arguments);
}
