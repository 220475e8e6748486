// The relay rig of the benchmarks that send between two network managers:
// one level-2 test relay on UDP loopback granting 1 GB/s each way, and two
// managers, A and B, each with one identity connected by its relay pool, a
// verified circuit from each through the relay, and the peer session set up
// by one payload from A to B; each identity's listener is quiet unless the
// benchmark brings its own. The plain QUIC anchor the benchmarks run beside
// their sends: envelopes from A that the relay forwards to B by target, a
// stream each. Header only.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "corvat/network/connected_relays.hpp"
#include "corvat/network/connection/view_setup_sender.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_sessions/session_send.hpp"
#include "corvat/network/pool/relay_pool.hpp"
#include "corvat/network/receiver/relay_receiver.hpp"
#include "corvat/network/relay_routes.hpp"
#include "platform/runtime/mpsc.hpp"
#include "quiet_listener.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/verification_entry_points.hpp"
#include "relay/metrics/phase_snapshot.hpp"
#include "relay/metrics/relay_metrics.hpp"
#include "relay/transport/quic_client/quic_config.hpp"
#include "relay/transport/quic_client/request_senders.hpp"
#include "relay/wire/recycled_buffers.hpp"
#include "testbed/relay_node/channel_answer.hpp"
#include "testbed/relay_node/quic_relay.hpp"

namespace korvane::bench {

// The processor time of the whole process (every thread, the in-process
// relay included) from its making to `report`, as `cpu_ms_per_MiB` of the
// bytes given.
class ProcessCpu {
public:
    ProcessCpu() : start_(now()) {}

    void report(benchmark::State& state, double bytes) const {
        const double spent_ms = std::chrono::duration<double, std::milli>(now() - start_).count();
        if (bytes > 0) state.counters["cpu_ms_per_MiB"] = spent_ms / (bytes / (1024.0 * 1024.0));
    }

private:
    static std::chrono::nanoseconds now() {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
    std::chrono::nanoseconds start_;
};

// Where a benchmark's sends spent their time: the process-wide send-phase
// cells of the relay client's sends, read before and after the run, each
// phase that recorded steps in between reported as `<phase>_us` (with
// `@<path>` for the paths other than the live-session sends), its mean.
class SendPhaseBreakdown {
public:
    SendPhaseBreakdown() : before_(korvane::relay::metrics::relay_metrics().snapshot_phase_histograms()) {}

    void report(benchmark::State& state) const {
        namespace metrics = korvane::relay::metrics;
        const auto after = metrics::relay_metrics().snapshot_phase_histograms();
        for (std::size_t cell = 0; cell < after.size(); ++cell) {
            const auto delta = metrics::send_phase_interval_delta(after[cell], before_[cell]);
            const std::uint64_t steps = metrics::recorded_steps(delta);
            if (steps == 0) continue;
            std::string name(metrics::debug_form(static_cast<metrics::SendPhase>(delta.phase)));
            if (delta.scope != 0) {
                name += '@';
                name += metrics::debug_form(static_cast<metrics::SendPathKind>(delta.scope));
            }
            state.counters[name + "_us"] = static_cast<double>(delta.total_micros) / static_cast<double>(steps);
        }
    }

private:
    std::array<korvane::relay::metrics::SendPhaseSnapshot, korvane::relay::metrics::send_phase_cell_count> before_;
};

namespace corvat = korvane::corvat;
namespace network = korvane::corvat::network;
namespace relay = korvane::relay;
namespace rt = korvane::platform::runtime;
namespace testbed = korvane::testbed;
using Bytes = std::vector<std::uint8_t>;

inline const relay::pow::Difficulty kOneBit{.express = true, .n_bits = 1, .hash_len_chars = 32};

// For set-up conditions with nothing to wait on: checked every millisecond.
inline bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A count that the benchmark thread waits on without polling: every
// addition wakes the waiter, which sleeps until the count is reached.
class Tally {
public:
    void add(std::size_t n = 1) {
        {
            const std::lock_guard lock(mutex_);
            count_ += n;
        }
        changed_.notify_all();
    }
    std::size_t load() const {
        const std::lock_guard lock(mutex_);
        return count_;
    }
    // Until the count is at least `target`; false after `limit`.
    bool wait_at_least(std::size_t target, std::chrono::seconds limit = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= target; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t count_ = 0;
};

// Keeps a count of the messages handed to it, and gives each one's bytes
// back when done with them, as the VPN's service loop does.
class CountingReceiver final : public corvat::events::IdentityReceiver {
public:
    void on_receive(corvat::events::ReceivedMessage message) override {
        korvane::relay::wire::recycle_bytes(std::move(message.payload));
        received.add();
    }
    Tally received;
};

struct End {
    std::shared_ptr<network::NetworkManager> manager;
    std::string key;
    std::shared_ptr<const relay::crypto::IdentityKey> identity;
    std::shared_ptr<CountingReceiver> inbox = std::make_shared<CountingReceiver>();
    // What the identity's listener is told: messages, events, delivery
    // statuses.
    std::shared_ptr<corvat::events::NetworkEventListener> listener = std::make_shared<QuietListener>();
};

struct Rig {
    // With the listeners given to A's and B's identities, else quiet ones.
    explicit Rig(std::shared_ptr<corvat::events::NetworkEventListener> a_listener = nullptr,
                 std::shared_ptr<corvat::events::NetworkEventListener> b_listener = nullptr) {
        if (a_listener) a.listener = std::move(a_listener);
        if (b_listener) b.listener = std::move(b_listener);
        testbed::relay_node::QuicRelayOptions options;
        options.node.seed.fill(191);
        auto assignment = testbed::relay_node::test_bandwidth_assignment();
        assignment.upload_bytes_per_second = 1'000'000'000;
        assignment.download_bytes_per_second = 1'000'000'000;
        assignment.total_bytes_per_second = 2'000'000'000;
        options.node.assignment = assignment;
        options.node.difficulty = kOneBit;
        auto started = testbed::relay_node::QuicRelay::start(std::move(options));
        if (!started) {
            failure = "the relay did not start";
            return;
        }
        relay_node = std::move(*started);
        if (!start(a, 1) || !start(b, 2))
            failure = "a manager did not connect to the relay";
        else if (!circuit(a, b) || !circuit(b, a))
            failure = "no verified circuit between the managers";
        else if (!warm_up())
            failure = "the first session packet did not arrive";
        else
            ready = true;
    }

    ~Rig() {
        // The session rounds' task ends with its channel, before the
        // managers go.
        rounds.reset();
        if (rounds_task) static_cast<void>(outcomes->stopped.wait_at_least(1));
        for (End* end : {&a, &b}) {
            if (!end->manager) continue;
            end->manager->shutdown.send_replace(true);
            network::close_relay_connections(*end->manager);
            end->manager.reset();
        }
    }

    bool start(End& end, std::uint8_t seed) {
        network::NetworkOptions options;
        auto config = std::make_shared<relay::config::NetworkConfig>();
        config->quic = relay::transport::builtin_default_quic_settings();
        // The relay's one-bit price for the handshakes too: what is timed
        // is the sending, not the set-up.
        const auto cheap = testbed::relay_node::one_bit_handshake_difficulty();
        config->difficulty.relay_handshake = {cheap};
        config->difficulty.client_handshake = {cheap};
        options.network_config = std::move(config);
        options.seed_relays.push_back(relay_node->address().to_string());
        options.target_relay_count = 1;
        end.manager = network::create_network_manager(std::move(options), runtime.handle());
        network::set_circuit_hop_range(*end.manager, 1, 1);
        std::array<std::uint8_t, 32> key_seed{};
        key_seed.fill(seed);
        end.identity =
            std::make_shared<const relay::crypto::IdentityKey>(relay::crypto::IdentityKey::from_seed(key_seed));
        end.key = network::register_local_identity(*end.manager, end.identity, end.listener);
        network::attach_identity_receiver(*end.manager, end.key, end.inbox, end.manager->access_control);
        network::pool::RelayStepState state;
        network::pool::maintain_relay_connections(end.manager, state);
        if (!wait_for([&] { return network::distinct_connected_relays(*end.manager).size() == 1; })) return false;
        return true;
    }

    bool circuit(End& from, const End& to) {
        // The relay's node record comes in a notice of its own, which may be
        // taken after the one naming the target's attachment.
        const auto relay_identity = relay_node->node().identity_text();
        if (!wait_for([&] {
                if (relay::circuit::target_attachment_relays(*from.manager->circuits, to.key).empty()) return false;
                const std::shared_lock graph(from.manager->circuits->route_graph_lock);
                return from.manager->circuits->route_graph.nodes.contains(relay_identity);
            }))
            return false;
        std::vector<relay::dht::NodeRecord> path{relay::dht::new_node_record(from.key, "127.0.0.1", 0, 0)};
        {
            const std::shared_lock graph(from.manager->circuits->route_graph_lock);
            path.push_back(from.manager->circuits->route_graph.nodes.at(relay_identity));
        }
        const auto id = relay::circuit::register_circuit(*from.manager->circuits, std::move(path),
                                                         relay::circuit::RegistrationMode::planned);
        if (!id) return false;
        // Verified as the scheduler would.
        const auto relay_connection =
            from.manager->relay_connections->get(relay_node->address().to_string()).value_or(nullptr);
        const auto view =
            relay_connection ? network::relay_identity_view(*from.manager, *relay_connection, from.key) : std::nullopt;
        if (!view) return false;
        relay::circuit::VerifyingIdentity verifying{view->identity, network::connection::view_setup_sender(*view)};
        auto verified =
            runtime.block_on(relay::circuit::verify_circuit_session(from.manager->circuits, verifying, *id));
        return verified && *verified;
    }

    // `count` copies of `payload` from A to B over their peer session, one
    // after another from one task, as a sender inside the program would send
    // them: the file transfer's session link hands each packet over with
    // its shared owner, and so does this. The task runs for the whole run
    // and this thread hands it each call's round, so that the benchmark's
    // own cost of a round is one wake-up of that task rather than a task's
    // start.
    bool session_send(std::shared_ptr<const Bytes> payload, std::size_t count = 1) {
        if (!rounds) {
            auto [sender, receiver] = rt::mpsc::channel<SessionRound>(1);
            rounds.emplace(std::move(sender));
            rounds_task.emplace(runtime.spawn(send_session_rounds(a.manager, a.identity->public_key().bytes(), b.key,
                                                                  std::move(receiver), outcomes)));
        }
        const std::size_t ended = outcomes->ended.load();
        if (!rounds->try_send(SessionRound{std::move(payload), count})) return false;
        if (!outcomes->ended.wait_at_least(ended + 1)) return false;
        return outcomes->failed.load() == 0;
    }

    // What the relay has done with its own unidirectional streams towards B
    // (its second connection) since the start: opened, and ended, which for
    // a stream of the relay's means B acknowledged every byte and the FIN,
    // or B stopped it. Counted on the relay's thread after each round of its
    // work: the records are never copied, and only the streams recorded
    // since the last round and those still open are looked at.
    struct StreamsToB {
        std::size_t opened = 0;
        std::size_t ended = 0;
    };

    // Until `ready` holds for the counts, woken by the relay's rounds alone
    // (an acknowledgement from B is a datagram the relay reads, so the round
    // that ends a stream is the one that checks); the counts, or none after
    // `limit`.
    std::optional<StreamsToB> streams_to_b(const std::function<bool(const StreamsToB&)>& ready,
                                           std::chrono::seconds limit = std::chrono::seconds(20)) {
        StreamsToB seen;
        const bool reached = relay_node->transport().wait_until(
            [&](const testbed::relay::Records& records) {
                if (records.size() > 1) {
                    const auto& streams = records[1].streams;
                    for (; b_streams_seen < streams.size(); ++b_streams_seen) {
                        const auto& stream = streams[b_streams_seen];
                        if (stream.client_opened || stream.bidirectional) continue;
                        ++b_streams.opened;
                        b_streams_open.push_back(b_streams_seen);
                    }
                    std::erase_if(b_streams_open, [&](std::size_t at) {
                        if (!streams[at].end_order) return false;
                        ++b_streams.ended;
                        return true;
                    });
                }
                seen = b_streams;
                return ready(seen);
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        if (!reached) return std::nullopt;
        return seen;
    }

    // The STOP_SENDING frames B has sent on its relay connection: a stream B
    // stopped ends at the relay without being delivered.
    std::optional<std::uint64_t> b_stops_sent() const {
        const auto connection = b.manager->relay_connections->get(relay_node->address().to_string()).value_or(nullptr);
        const auto client = connection ? connection->channel_view.transport->client() : nullptr;
        if (!client || !client->connection) return std::nullopt;
        return client->connection->connection_stats().frame_tx.stop_sending;
    }

    // `payload` in an envelope signed by A that the relay forwards to B by
    // target.
    std::optional<Bytes> envelope_to_b(Bytes payload) const {
        auto envelope =
            testbed::relay_node::signed_block_envelope(*a.identity, std::move(payload), kOneBit, std::nullopt, b.key);
        if (!envelope) return std::nullopt;
        return std::move(*envelope);
    }

    // Each of `envelopes` on a uni stream of its own from A's relay
    // connection, then the wait until the relay's stream towards B for each
    // has ended with B's acknowledgement of all of it: the plain QUIC anchor
    // beside the managers' sends, which like them ends only once B has what
    // was sent. At most as many streams are on their way as B's receiver
    // reads at once (`kMaxStreamTasks`): a send past that waits for the
    // oldest to end. Waiting only until the relay had opened B's streams,
    // as this did before, let the relay's backlog towards B grow from one
    // iteration to the next until B's connection window was spent on
    // streams B's receiver was not reading yet, and every stream then waited
    // for B's two-second read limit, which drops it; more streams in flight
    // than B reads at once do the same within one call (64 streams of 1 MiB).
    // The failure's text, or none.
    std::optional<std::string> plain_streams(std::span<const Bytes> envelopes) {
        const auto connection = a.manager->relay_connections->get(relay_node->address().to_string()).value_or(nullptr);
        const auto client = connection ? connection->channel_view.transport->client() : nullptr;
        if (!client) return "no relay client";
        // Whatever an earlier call left open ends first.
        const auto before = streams_to_b([](const StreamsToB& counts) { return counts.ended == counts.opened; });
        const auto stops_before = b_stops_sent();
        if (!before || !stops_before) return "the relay did not answer";
        constexpr std::size_t in_flight = network::receiver::kMaxStreamTasks;
        for (std::size_t n = 0; n < envelopes.size(); ++n) {
            if (n >= in_flight) {
                const std::size_t ended = before->opened + n - in_flight + 1;
                if (!streams_to_b([&](const StreamsToB& counts) { return counts.ended >= ended; }))
                    return "B did not receive every stream";
            }
            // The sends up to the next wait, from one task (as the session
            // sends are).
            const std::size_t until = n < in_flight ? std::min(envelopes.size(), in_flight) : n + 1;
            auto sent = runtime.block_on(uni_sends(client, envelopes.subspan(n, until - n)));
            if (!sent.has_value() || !*sent) return "a stream send failed";
            n = until - 1;
        }
        const std::size_t target = before->opened + envelopes.size();
        if (!streams_to_b([&](const StreamsToB& counts) { return counts.ended >= target; }))
            return "B did not receive every stream";
        if (b_stops_sent() != stops_before) return "B stopped a stream";
        return std::nullopt;
    }

    // One call's sends: `count` copies of `payload`, each handed over with
    // the owner.
    struct SessionRound {
        std::shared_ptr<const Bytes> payload;
        std::size_t count = 0;
    };
    // The rounds that ended, of those the ones with a failed send, and
    // whether the task has stopped.
    struct RoundOutcomes {
        Tally ended;
        Tally failed;
        Tally stopped;
    };

    // Each round from `rounds` in turn, until the channel closes.
    static rt::Task<void> send_session_rounds(std::shared_ptr<network::NetworkManager> manager,
                                              relay::crypto::PublicKeyBytes local, std::string target,
                                              rt::mpsc::Receiver<SessionRound> rounds,
                                              std::shared_ptr<RoundOutcomes> outcomes) {
        for (;;) {
            auto receiving = rounds.receive();
            const std::optional<SessionRound> round = co_await std::move(receiving);
            if (!round) break;
            bool sent = true;
            for (std::size_t n = 0; n < round->count && sent; ++n) {
                auto sending = network::peer_sessions::send_session_payload(manager, local, target, round->payload);
                sent = (co_await std::move(sending)).has_value();
            }
            if (!sent) outcomes->failed.add();
            outcomes->ended.add();
        }
        outcomes->stopped.add();
    }

    static rt::Task<bool> uni_sends(std::shared_ptr<const relay::transport::RelayQuicClient> client,
                                    std::span<const Bytes> envelopes) {
        for (const Bytes& envelope : envelopes) {
            auto sending = relay::transport::send_message_uni(*client, envelope);
            if (!(co_await std::move(sending))) co_return false;
        }
        co_return true;
    }

    bool warm_up() {
        if (!session_send(std::make_shared<const Bytes>(100, 1))) return false;
        return b.inbox->received.wait_at_least(1);
    }

    rt::Runtime runtime{rt::Runtime::multi_thread(2, "session-send-bench")};
    std::unique_ptr<testbed::relay_node::QuicRelay> relay_node;
    End a;
    End b;
    // The session sends' task, made by the first `session_send`, and its
    // rounds.
    std::optional<rt::mpsc::Sender<SessionRound>> rounds;
    std::optional<rt::JoinHandle<void>> rounds_task;
    std::shared_ptr<RoundOutcomes> outcomes = std::make_shared<RoundOutcomes>();
    bool ready = false;
    // Why the set-up failed, when it did.
    std::string failure;
    // B's streams the relay's records held at the last count, the counts,
    // and where the streams the relay opened and has not yet ended are in
    // the records; touched on the relay's thread only.
    std::size_t b_streams_seen = 0;
    StreamsToB b_streams;
    std::vector<std::size_t> b_streams_open;
};

}  // namespace korvane::bench
