// Peer sessions end to end between two network managers through level-2
// test relays on UDP loopback, on a manual clock: session packets reach the
// other end's receive handler byte-exact and in order both ways; challenge
// requests the relay's answers never reach are sent again at 0.5, 1.5 and
// 3.5 s; a confirmation off by one byte and an identity unregistered after
// the challenge end the set-up; a duplicated packet is refused by the replay
// window; the paced send's size, recipient, deadline and reservation
// checks on a real circuit, in each form the admission takes; the owned
// send with its live-session checks and its write limit; the manager's
// owned send of a payload, over the live
// session while one is usable and by circuit-only delivery otherwise,
// failing without a fallback and giving back its credit and preparation
// permit when the session is replaced or a limit passes while it waits;
// and with two relays, a first hop that goes moves the next
// send to the circuit through the other.
// First: it sets the diagnostics the runtime's headers need.
#include "support/peer_session_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "corvat/client/session/owned_send/owned_send.hpp"
#include "corvat/client/session/paced_send.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/peer_session_operations.hpp"
#include "corvat/network/peer_sessions/control_send.hpp"
#include "corvat/network/peer_sessions/establishment.hpp"
#include "corvat/network/peer_sessions/session_send.hpp"
#include "corvat/network/relay_routes.hpp"
#include "quic/driver/stream_handles.hpp"
#include "relay/api/file_transfer_frame.hpp"
#include "relay/circuit/circuit_sessions.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "relay/pow/producer.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/session/session_peer_control.hpp"
#include "relay/transport/emission_gate/emission_gate.hpp"
#include "relay/transport/peer_authentication/peer_authentication.hpp"
#include "relay/wire/routed_block.hpp"
#include "relay/wire/wire_envelope.hpp"
#include "testbed/relay_node/channel_answer.hpp"

namespace korvane::corvat::test {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace session = relay::session;
namespace transport = relay::transport;
using Bytes = std::vector<std::uint8_t>;

// Nanoseconds the wall clock of a send's admission runs ahead.
std::atomic<std::int64_t> admission_wall_offset{0};
relay::circuit::WallNanos admission_wall_clock() {
    auto wall = relay::circuit::wall_clock_now();
    if (wall) *wall += admission_wall_offset.load();
    return wall;
}

class PeerSessionsOverRelay : public PeerSessionRig {
protected:
    explicit PeerSessionsOverRelay(std::size_t relays = 1) : PeerSessionRig(relays) {}
    ~PeerSessionsOverRelay() override { admission_wall_offset = 0; }

    // The peer-session controls relay 0 forwards by target, as they pass.
    struct ControlTraffic {
        struct Control {
            std::string from;
            Bytes bytes;
        };
        std::mutex lock;
        std::vector<std::pair<std::string, rt::Instant>> seen;
        std::vector<rt::Instant> from(const std::string& key) {
            std::lock_guard guard(lock);
            std::vector<rt::Instant> at;
            for (const auto& [sender, when] : seen)
                if (sender == key) at.push_back(when);
            return at;
        }
    };

    // Records every control relay 0 forwards; `pass` may change it and
    // says whether it goes on.
    std::shared_ptr<ControlTraffic> watch_controls(std::function<bool(ControlTraffic::Control&)> pass) {
        auto traffic = std::make_shared<ControlTraffic>();
        testbed::relay_node::RelayFaults faults;
        faults.targeted = [traffic, pass, clock = clock_](std::span<const std::uint8_t> bytes) -> std::optional<Bytes> {
            const auto view = relay::wire::read_envelope_view(bytes);
            if (!view || view->cmd != relay::protocol::kPeerSessionControlCommand)
                return Bytes(bytes.begin(), bytes.end());
            ControlTraffic::Control control{std::string(view->pub_key), Bytes(bytes.begin(), bytes.end())};
            {
                std::lock_guard guard(traffic->lock);
                traffic->seen.emplace_back(control.from, clock->now());
            }
            if (!pass(control)) return std::nullopt;
            return std::move(control.bytes);
        };
        node(0).set_faults(std::move(faults));
        return traffic;
    }

    std::expected<void, transport::SessionSendError> send(End& from, const End& to, const Bytes& payload) {
        const auto key = from.identity->public_key().bytes();
        return run(network::peer_sessions::send_session_payload(from.manager, std::span<const std::uint8_t>(key),
                                                                to.key, payload));
    }

    std::vector<Bytes> received(const End& end) const {
        std::vector<Bytes> payloads;
        for (const auto& message : end.inbox->messages())
            payloads.push_back(message.payload);
        return payloads;
    }
    static std::vector<Bytes> sorted(std::vector<Bytes> payloads) {
        std::ranges::sort(payloads);
        return payloads;
    }

    // The set-up of A's session with B as peer authentication runs it.
    session::FlightOutcome authenticate() {
        auto sender = std::make_shared<network::peer_sessions::NetworkControlSender>(a_.manager, a_.key, b_.key);
        return run(
            transport::authenticate_peer_session(network::identity_peer_sessions(*a_.manager, a_.key), b_.key, sender));
    }

    // A's view on the first hop of the circuit through relay `n`.
    std::optional<network::FirstHop> first_hop(std::string_view circuit) {
        auto hop = network::first_hop_connection(*a_.manager, circuit, a_.key);
        if (!hop) return std::nullopt;
        return std::move(*hop);
    }

    struct Prepared {
        network::FirstHop hop;
        relay::circuit::CircuitId circuit;
        std::shared_ptr<session::AuthenticatedSession> session;
        client::PreparedSessionPacket packet;
    };

    // A packet of `size` from A to B prepared by the paced send over the
    // circuit through relay 0, with the session established first.
    std::expected<Prepared, std::string> prepare(
        std::size_t size, std::string recipient = {},
        relay::metrics::RelayMetrics& metrics = relay::metrics::relay_metrics()) {
        auto established = authenticate();
        if (!established) return std::unexpected(session::to_string(established.error()));
        const auto circuit = network::route_to_target(*a_.manager, a_.key, b_.key, size);
        if (!circuit) return std::unexpected(network::to_string(circuit.error()));
        auto hop = first_hop(*circuit);
        if (!hop) return std::unexpected(std::string("no first hop"));
        auto payload = std::make_shared<const Bytes>(payload_of(size));
        auto packet = run(client::send_session_packet(hop->view, *circuit, recipient.empty() ? b_.key : recipient,
                                                      relay::transport::SessionPayload(payload), *established,
                                                      client::SendPhaseScope::GuardedOwnedControl, metrics));
        if (!packet) return std::unexpected(packet.error().message());
        return Prepared{std::move(*hop), circuit->str(), *established, std::move(*packet)};
    }

    network::PreparedLiveSession live_session(const Prepared& prepared) {
        return network::PreparedLiveSession{
            .identity = a_.key,
            .peer = b_.key,
            .session = prepared.session,
            .circuit = prepared.circuit,
            .first_hop = prepared.hop.relay.str(),
            .first_hop_connection = prepared.hop.view.transport->connection_id().value_or(0),
            .registration = network::identity_peer_sessions(*a_.manager, a_.key),
        };
    }

    // Streams opened on A's connection to relay 0 and left unfinished until
    // the relay grants no more: A's next open waits.
    std::vector<quic::driver::SendStreamHandle> hold_stream_credit() {
        std::vector<quic::driver::SendStreamHandle> held;
        const auto connection =
            a_.manager->relay_connections->get(address(0)).value()->channel_view.transport->connection();
        for (;;) {
            auto opened = run(rt::timeout(*rt::system_clock(), 300ms, connection->open_uni_stream()));
            if (!opened || !*opened) return held;
            held.push_back(std::move(**opened));
        }
    }

    // The owned send of a 1,000-byte packet waiting for its stream, its
    // write limit `limit` from now.
    struct WaitingSend {
        rt::JoinHandle<std::expected<void, relay::AnyError>> send;
        relay::circuit::CircuitId circuit;
        std::uint64_t uses = 0;
    };
    std::optional<WaitingSend> owned_send_waiting_for_its_stream(rt::Duration limit) {
        auto prepared = prepare(1'000);
        EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error());
        if (!prepared) return std::nullopt;
        const auto live = live_session(*prepared);
        auto view = prepared->hop.view;
        const rt::Instant limit_at = clock_->now() + limit;
        const std::uint64_t uses = use_count(prepared->circuit);
        WaitingSend waiting{
            runtime_.spawn(client::send_owned_payload(*a_.manager, view, live, std::move(prepared->packet),
                                                      relay::metrics::relay_metrics(), admission_wall_clock)),
            prepared->circuit, uses};
        // A limit at the signed deadline lies a little before `limit_at`: the
        // time the packet took to get here.
        EXPECT_TRUE(eventually([&] {
            const auto wake = clock_->next_wake();
            return wake && *wake <= limit_at && *wake > limit_at - 100ms;
        })) << "the write limit is armed; next wake in "
            << (clock_->next_wake() ? (*clock_->next_wake() - clock_->now()).count() : -1);
        return waiting;
    }

    // Streams relay 0 opened towards its `connection`th client connection.
    std::size_t streams_to(std::size_t connection) {
        const auto record = relays_[0]->transport().connection(connection);
        if (!record) return 0;
        return static_cast<std::size_t>(std::ranges::count_if(
            record->streams, [](const auto& stream) { return !stream.client_opened && !stream.bidirectional; }));
    }

    std::uint64_t use_count(const relay::circuit::CircuitId& circuit) {
        const auto record = a_.manager->circuits->circuits.get(circuit);
        return record ? record->use_count : 0;
    }

    // What A's emission gate has handed out and not yet got back.
    using GateHoldings = relay::transport::EmissionGateHoldings;
    GateHoldings gate_holdings() {
        const auto gate = network::identity_emission_gate(*a_.manager, a_.key);
        return gate ? relay::transport::emission_gate_holdings(*gate) : GateHoldings{};
    }

    // The manager's owned send of `payload` from A to B.
    rt::Task<std::expected<client::OwnedSendRoad, relay::AnyError>> owned_send(Bytes payload) {
        return client::send_owned_payload(a_.manager, a_.identity->public_key().bytes(), b_.key, std::move(payload),
                                          relay::metrics::relay_metrics(), admission_wall_clock);
    }
};

// Each packet goes on a stream of its own, and a later stream may overtake
// an earlier one on the way: what arrives is compared as a set.
TEST_F(PeerSessionsOverRelay, SessionPacketsReachTheOtherEndByteExactAndOnceBothWays) {
    ASSERT_TRUE(start_both());
    const std::vector<Bytes> to_b{payload_of(1'200), payload_of(65'536, 1), payload_of(524'288, 2)};
    for (const Bytes& payload : to_b) {
        const auto sent = send(a_, b_, payload);
        ASSERT_TRUE(sent) << sent.error().text;
    }
    ASSERT_TRUE(eventually([&] { return b_.inbox->messages().size() == to_b.size(); }))
        << ::testing::PrintToString(b_.logs());
    EXPECT_EQ(sorted(received(b_)), sorted(to_b));
    for (const auto& message : b_.inbox->messages())
        EXPECT_EQ(message.sender, a_.key);

    const std::vector<Bytes> to_a{payload_of(4'096, 3), payload_of(1'200, 4)};
    for (const Bytes& payload : to_a) {
        const auto sent = send(b_, a_, payload);
        ASSERT_TRUE(sent) << sent.error().text;
    }
    ASSERT_TRUE(eventually([&] { return a_.inbox->messages().size() == to_a.size(); }))
        << ::testing::PrintToString(a_.logs());
    EXPECT_EQ(sorted(received(a_)), sorted(to_a));

    const auto oversized = send(a_, b_, payload_of(524'289));
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().text, "Encrypted payload exceeds the supported size");
    EXPECT_TRUE(node(0).refusals().empty());
}

TEST_F(PeerSessionsOverRelay, ChallengeRequestsWhoseAnswersTheRelayDropsAreSentAgainAtHalfOneAndAHalfAndThreeAndAHalf) {
    ASSERT_TRUE(start_both());
    const auto traffic = watch_controls([this](ControlTraffic::Control& control) { return control.from != b_.key; });
    auto flight = session::new_flight_challenge();
    {
        const auto sessions = network::identity_peer_sessions(*a_.manager, a_.key);
        std::lock_guard guard(sessions->state.lock);
        sessions->state.pending_setups.emplace(b_.key, flight);
    }
    const rt::Instant start = clock_->now();
    auto exchange = runtime_.spawn(network::peer_sessions::establish_peer_session(a_.manager, a_.key, b_.key, flight));
    const std::vector<rt::Duration> sends{0ms, 500ms, 1'500ms, 3'500ms};
    for (std::size_t n = 0; n < sends.size(); ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(eventually([&] { return traffic->from(a_.key).size() == n + 1; }));
        if (n + 1 == sends.size()) break;
        const rt::Instant next = start + sends[n + 1];
        ASSERT_TRUE(eventually([&] { return clock_->next_wake() == next; }));
        clock_->advance(next - clock_->now());
    }
    // B answers the fourth before time moves on, as it answered the others.
    EXPECT_TRUE(eventually([&] { return traffic->from(b_.key).size() == sends.size(); }))
        << "B answered each, and the relay dropped them";
    // After the fourth the exchange only waits.
    clock_->advance(60s);
    EXPECT_TRUE(relay::test::stays_false([&] { return traffic->from(a_.key).size() > sends.size(); }));
    std::vector<rt::Duration> at;
    for (const rt::Instant arrival : traffic->from(a_.key))
        at.push_back(arrival - start);
    EXPECT_EQ(at, sends);
    exchange.abort();
    (void)runtime_.block_on(exchange.join());
}

TEST_F(PeerSessionsOverRelay, AConfirmationOffByOneByteEndsTheSetUpWithTheEstablishmentError) {
    ASSERT_TRUE(start_both());
    // The relay changes B's confirmation by one byte on its way to A; the
    // test holds both keys, so the control is sealed and signed again.
    const auto identity_a = a_.identity;
    const auto identity_b = b_.identity;
    watch_controls([identity_a, identity_b](ControlTraffic::Control& control) {
        if (control.from != identity_b->text()) return true;
        const auto view = relay::wire::read_envelope_view(control.bytes);
        if (!view) return true;
        const auto block = relay::wire::parse_block_view(view->data);
        if (!block) return true;
        auto opened = relay::crypto::open_as_identity(*identity_a, block->data());
        if (!opened) return true;
        auto message = session::read_peer_session_control(*opened);
        if (!message) return true;
        auto* confirmation = std::get_if<session::PeerSessionConfirmation>(&message->step);
        if (!confirmation) return true;
        confirmation->confirmation[31] ^= 1;
        const Bytes changed = session::encode_peer_session_control(message->request_id, *confirmation);
        auto sealed = relay::crypto::seal_for_identity(identity_a->public_key(), changed);
        const auto route_entry = block->route_entry(0);
        auto resealed =
            relay::wire::Block::create(0, Bytes(32, 0), kCheapProof, {Bytes(route_entry.begin(), route_entry.end())},
                                       std::move(*sealed), identity_b->text());
        auto envelope = testbed::relay_node::signed_envelope_of(
            *identity_b, std::move(resealed), relay::protocol::kPeerSessionControlCommand, identity_a->text());
        if (envelope) control.bytes = std::move(*envelope);
        return true;
    });
    const auto outcome = authenticate();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is<session::PeerSessionError::Authentication>()) << session::to_string(outcome.error());
    EXPECT_FALSE(relay::circuit::usable_peer_session(*network::identity_peer_sessions(*a_.manager, a_.key), b_.key));
}

// A's sender, as peer authentication gets it, with the identity
// unregistered just before the establishment goes: after the challenge.
class UnregisteringSender final : public transport::PeerControlSender {
public:
    UnregisteringSender(std::shared_ptr<network::NetworkManager> manager, std::string key, std::string peer)
        : manager_(manager),
          key_(key),
          inner_(std::make_shared<network::peer_sessions::NetworkControlSender>(manager, std::move(key),
                                                                                std::move(peer))) {}

    rt::Task<std::expected<void, session::PeerSessionError>> send_control(Bytes control) override {
        const auto message = session::read_peer_session_control(control);
        if (message && std::holds_alternative<session::PeerSessionEstablishment>(message->step))
            network::unregister_local_identity(*manager_, key_);
        co_return co_await inner_->send_control(std::move(control));
    }

private:
    std::shared_ptr<network::NetworkManager> manager_;
    std::string key_;
    std::shared_ptr<network::peer_sessions::NetworkControlSender> inner_;
};

TEST_F(PeerSessionsOverRelay, UnregisteringAfterTheChallengeFailsTheEstablishmentAndNothingLeaves) {
    ASSERT_TRUE(start_both());
    const auto traffic = watch_controls([](ControlTraffic::Control&) { return true; });
    const auto sessions = network::identity_peer_sessions(*a_.manager, a_.key);
    auto sender = std::make_shared<UnregisteringSender>(a_.manager, a_.key, b_.key);
    const auto outcome = run(transport::authenticate_peer_session(sessions, b_.key, sender));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(session::to_string(outcome.error()), "Peer session state is unavailable");
    EXPECT_EQ(traffic->from(b_.key).size(), 1u) << "the challenge came";
    EXPECT_TRUE(relay::test::stays_false([&] { return traffic->from(a_.key).size() > 1; })) << "no establishment left";
}

// B's 32 answering permits are all taken: A's challenge request is dropped
// at B with the event, and nothing answers it.
TEST_F(PeerSessionsOverRelay, WithAllThirtyTwoRepliesRunningTheNextIsDroppedWithTheEvent) {
    ASSERT_TRUE(start_both());
    std::vector<rt::SemaphorePermit> taken;
    for (std::size_t n = 0; n < network::kPeerResponsePermits; ++n)
        taken.push_back(b_.manager->peer_response_permits.try_acquire().value());
    const auto traffic = watch_controls([](ControlTraffic::Control&) { return true; });
    auto setup = runtime_.spawn(transport::authenticate_peer_session(
        network::identity_peer_sessions(*a_.manager, a_.key), b_.key,
        std::make_shared<network::peer_sessions::NetworkControlSender>(a_.manager, a_.key, b_.key)));
    ASSERT_TRUE(eventually([&] { return b_.count_logs("SESSION DROP: response capacity exhausted") == 1; }))
        << ::testing::PrintToString(b_.logs());
    EXPECT_TRUE(traffic->from(b_.key).empty());
    setup.abort();
    (void)runtime_.block_on(setup.join());
}

TEST_F(PeerSessionsOverRelay, ADuplicatedSessionPacketIsRefusedByTheReplayWindow) {
    ASSERT_TRUE(start_both());
    const Bytes first = payload_of(2'000);
    ASSERT_TRUE(send(a_, b_, first));
    ASSERT_TRUE(eventually([&] { return b_.inbox->messages().size() == 1; }));
    const std::size_t streams_before = streams_to(1);
    // The relay forwards the next packet twice.
    testbed::relay_node::RelayFaults faults;
    faults.replay_session_packet = 1;
    node(0).set_faults(faults);
    const Bytes second = payload_of(3'000, 1);
    ASSERT_TRUE(send(a_, b_, second));
    ASSERT_TRUE(eventually([&] { return b_.inbox->messages().size() >= 2; }));
    // The copy reaches B on a stream of its own, and B's replay check drops
    // it.
    EXPECT_TRUE(eventually([&] { return streams_to(1) == streams_before + 2; }));
    EXPECT_TRUE(relay::test::stays_false([&] { return b_.inbox->messages().size() > 2; }, 500ms));
    EXPECT_EQ(received(b_), (std::vector<Bytes>{first, second}));
}

TEST_F(PeerSessionsOverRelay, PacedSendRefusesOversizedPayloadsAndOtherRecipientsBeforeAnyWork) {
    ASSERT_TRUE(start_both());
    relay::metrics::RelayMetrics metrics;
    const auto at_limit = prepare(524'288, {}, metrics);
    ASSERT_TRUE(at_limit) << at_limit.error();

    relay::metrics::RelayMetrics untouched;
    const auto over = prepare(524'289, {}, untouched);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Encrypted payload exceeds the supported size");
    for (const auto& cell : untouched.snapshot_phase_histograms())
        EXPECT_EQ(cell.succeeded + cell.failed + cell.cancelled, 0u) << "nothing timed";

    for (const std::string& recipient : {b_.key.substr(0, 42), b_.key + "A"}) {
        const auto other = prepare(1'200, recipient);
        ASSERT_FALSE(other) << recipient.size();
        EXPECT_EQ(other.error(), "Session recipient does not match target identity");
    }
}

// A seal of up to 64 KiB (a file chunk and more) runs on the send itself;
// a larger one is a proof-of-work job and waits for a permit of the
// producer's budget.
TEST_F(PeerSessionsOverRelay, SealsOfUpTo64KiBNeedNoPermitOfTheProducerALargerOneWaitsForOne) {
    ASSERT_TRUE(start_both());
    ASSERT_TRUE(send(a_, b_, payload_of(1'200)));
    auto permits = relay::pow::producer_budget().try_acquire(relay::pow::producer_budget_permits);
    ASSERT_TRUE(permits);
    const auto key = a_.identity->public_key().bytes();
    const auto spawn_send = [&](std::size_t size) {
        return runtime_.spawn(
            network::peer_sessions::send_session_payload(a_.manager, std::span<const std::uint8_t>(key), b_.key,
                                                         std::make_shared<const Bytes>(payload_of(size, 1))));
    };
    for (const std::size_t size : {std::size_t{relay::api::kFileChunkBytes}, std::size_t{65'536}}) {
        auto sending = spawn_send(size);
        ASSERT_TRUE(eventually([&] { return sending.is_finished(); })) << size;
        const auto sent = join(sending);
        ASSERT_TRUE(sent) << size << ": " << sent.error().text;
    }
    EXPECT_EQ(relay::pow::producer_budget().waiting(), 0u);

    auto larger = spawn_send(65'537);
    ASSERT_TRUE(eventually([&] { return relay::pow::producer_budget().waiting() == 1; }));
    EXPECT_TRUE(relay::test::stays_false([&] { return larger.is_finished(); }));
    { const rt::SemaphorePermit released = std::move(*permits); }
    const auto sent = join(larger);
    ASSERT_TRUE(sent) << sent.error().text;
    ASSERT_TRUE(eventually([&] { return b_.inbox->messages().size() == 4; }));
    EXPECT_EQ(sorted(received(b_)), sorted({payload_of(1'200), payload_of(relay::api::kFileChunkBytes, 1),
                                            payload_of(65'536, 1), payload_of(65'537, 1)}));
}

TEST_F(PeerSessionsOverRelay, AdmissionRefusesAPassedDeadlineAtOnceAndAStartedReservationThatMustGrow) {
    ASSERT_TRUE(start_both());
    auto prepared = prepare(1'200);
    ASSERT_TRUE(prepared) << prepared.error();
    const auto bytes = prepared->packet.packet.bytes();

    // A started reservation smaller than the packet cannot grow.
    const auto gate = prepared->hop.view.channel->upload_pacing->emission_gate();
    auto small = run(transport::acquire_emission_reservation(gate, 100, std::nullopt, false));
    ASSERT_TRUE(small);
    ASSERT_TRUE(transport::start_emission_reservation(*small));
    client::ManagedPayloadPermit started(gate, std::nullopt, 100, std::move(*small));
    const auto grown = run(
        client::admit_managed_payload(prepared->hop.view, bytes, started, client::SendPhaseScope::GuardedOwnedControl));
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().message(), "started emission reservation cannot be resized");

    // Signed 9 s ago: expired before any wait for credit.
    admission_wall_offset = 9'000'000'000;
    const auto late = run(client::admit_managed_payload(prepared->hop.view, bytes, prepared->packet.permit,
                                                        client::SendPhaseScope::GuardedOwnedControl,
                                                        relay::metrics::relay_metrics(), admission_wall_clock));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "signed peer session packet expired before emission");
    EXPECT_TRUE(late.error().chain_contains<transport::SignedSessionPacketExpired>());
    admission_wall_offset = 0;

    // Under the view of another identity channel's gate.
    auto other_view = prepared->hop.view;
    auto other_channel = std::make_shared<network::connection::IdentityChannel>();
    other_channel->upload_pacing = client::new_upload_pacing(clock_);
    other_view.channel = other_channel;
    const auto elsewhere = run(client::admit_managed_payload(other_view, bytes, prepared->packet.permit,
                                                             client::SendPhaseScope::GuardedOwnedControl));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().message(), "managed payload permit belongs to a different relay identity view");
}

// The admission reads the packet's signed time in one of three ways: its
// bytes decoded again, the timestamp its seal handed on with the prepared
// packet, or the deadline already taken from that timestamp. Each judges
// the same time and refuses alike; bytes that fail the decode are still
// refused with the decoder's error.
TEST_F(PeerSessionsOverRelay, EveryFormOfAdmissionJudgesTheTimeTheSealSignedAndRefusesAlike) {
    ASSERT_TRUE(start_both());
    auto prepared = prepare(1'200);
    ASSERT_TRUE(prepared) << prepared.error();
    client::PreparedSessionPacket& packet = prepared->packet;
    const auto bytes = packet.packet.bytes();
    const auto decoded = session::decode_session_envelope(bytes);
    ASSERT_TRUE(decoded && *decoded);
    EXPECT_EQ(packet.signed_timestamp, (**decoded).block.timestamp());

    rt::Clock& clock = *prepared->hop.view.circuits->clock;
    using Admitted = std::expected<rt::Instant, relay::AnyError>;
    using Admit = std::function<Admitted(const network::connection::RelayIdentityView&)>;
    auto& metrics = relay::metrics::relay_metrics();
    const struct {
        const char* form;
        Admit admit;
    } forms[] = {
        {"its bytes",
         [&](const auto& view) {
             return run(client::admit_managed_payload(view, bytes, packet.permit, packet.scope, metrics,
                                                      admission_wall_clock));
         }},
        {"the prepared packet",
         [&](const auto& view) {
             return run(client::admit_managed_payload(view, packet, metrics, admission_wall_clock));
         }},
        {"its deadline",
         [&](const auto& view) -> Admitted {
             // A deadline taken before the wall clock moved on is the
             // deadline as it then stood: the late row passes one already
             // come.
             const auto deadline = admission_wall_offset.load() == 0
                                       ? client::signed_packet_deadline(clock, packet.signed_timestamp)
                                       : Admitted(clock.now());
             if (!deadline) return std::unexpected(deadline.error());
             return run(client::admit_managed_payload(view, bytes, *deadline, packet.permit, packet.scope, metrics));
         }},
    };
    const auto expected = client::signed_packet_deadline(clock, packet.signed_timestamp);
    ASSERT_TRUE(expected);
    auto other_view = prepared->hop.view;
    auto other_channel = std::make_shared<network::connection::IdentityChannel>();
    other_channel->upload_pacing = client::new_upload_pacing(clock_);
    other_view.channel = other_channel;
    for (const auto& [form, admit] : forms) {
        SCOPED_TRACE(form);
        const auto admitted = admit(prepared->hop.view);
        ASSERT_TRUE(admitted) << admitted.error().message();
        // The wall clock moves on between the readings.
        EXPECT_LT(std::chrono::abs(*admitted - *expected), 100ms);

        admission_wall_offset = 9'000'000'000;
        const auto late = admit(prepared->hop.view);
        admission_wall_offset = 0;
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().message(), "signed peer session packet expired before emission");
        EXPECT_TRUE(late.error().chain_contains<transport::SignedSessionPacketExpired>());

        const auto elsewhere = admit(other_view);
        ASSERT_FALSE(elsewhere);
        EXPECT_EQ(elsewhere.error().message(), "managed payload permit belongs to a different relay identity view");
    }

    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
    ASSERT_FALSE(session::decode_session_envelope(cut));
    const auto refused = run(client::admit_managed_payload(prepared->hop.view, cut, packet.permit, packet.scope));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), relay::AnyError(session::decode_session_envelope(cut).error()).message());
}

// The network's own admission, the one a peer-session send retries on: a
// packet whose signed deadline has passed is refused with the expiry among
// the error's causes, which the send reads to decide on a retry.
TEST_F(PeerSessionsOverRelay, TheSessionSendsAdmissionRefusesAnExpiredPacketWithAnErrorItCanStillRead) {
    ASSERT_TRUE(start_both());
    network::peer_sessions::NetworkSessionSend network(a_.manager);
    const auto key = a_.identity->public_key().bytes();
    const auto identity = network.registered_identity_entry(std::span<const std::uint8_t>(key));
    ASSERT_TRUE(identity);
    const auto route = run(network.await_route_to_target(*identity, b_.key));
    ASSERT_TRUE(route) << route.error();
    const auto view = network.first_hop_identity_view(*identity, *route);
    ASSERT_TRUE(view) << view.error();
    const auto session = authenticate();
    ASSERT_TRUE(session);
    const auto payload = std::make_shared<const Bytes>(1'200, std::uint8_t{0x42});

    for (const bool deadline_passed : {false, true}) {
        SCOPED_TRACE(deadline_passed ? "a deadline that has passed" : "the signed deadline");
        auto prepared =
            run(network.send_session_packet(*identity, *route, *session, relay::transport::SessionPayload(payload)));
        ASSERT_TRUE(prepared) << prepared.error().message();
        if (deadline_passed) prepared->deadline = route->circuits->clock->now() - 1ms;
        const auto admitted = run(network.admit_managed_payload(*identity, *view, *prepared));
        if (!deadline_passed) {
            EXPECT_TRUE(admitted) << admitted.error().message();
            EXPECT_TRUE(prepared->deadline);
            continue;
        }
        ASSERT_FALSE(admitted);
        EXPECT_EQ(admitted.error().message(), "signed peer session packet expired before emission");
        EXPECT_TRUE(admitted.error().chain_contains<transport::SignedSessionPacketExpired>());
        EXPECT_FALSE(admitted.error().chain_contains<transport::SessionChanged>());
    }
}

TEST_F(PeerSessionsOverRelay, OwnedSendsWriteWhileTheLiveSessionHoldsAndTouchTheCircuitOnlyOnSuccess) {
    ASSERT_TRUE(start_both());
    auto prepared = prepare(3'000);
    ASSERT_TRUE(prepared) << prepared.error();
    const auto circuit = prepared->circuit;
    const std::uint64_t uses = use_count(circuit);
    const auto live = live_session(*prepared);
    auto view = prepared->hop.view;
    const auto sent = run(client::send_owned_payload(*a_.manager, view, live, std::move(prepared->packet)));
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_TRUE(eventually([&] { return b_.inbox->messages().size() == 1; }));
    EXPECT_EQ(received(b_), std::vector<Bytes>{payload_of(3'000)});
    EXPECT_EQ(use_count(circuit), uses + 1);

    // The live session is replaced before the next send: nothing is written.
    auto again = prepare(1'000);
    ASSERT_TRUE(again) << again.error();
    const auto stale = live_session(*again);
    ASSERT_TRUE(network::invalidate_peer_session(*a_.manager, a_.key, b_.key));
    const auto refused = run(client::send_owned_payload(*a_.manager, again->hop.view, stale, std::move(again->packet)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "prepared live session is no longer current");
    EXPECT_EQ(use_count(circuit), uses + 1);
    EXPECT_TRUE(relay::test::stays_false([&] { return b_.inbox->messages().size() > 1; }));
}

TEST_F(PeerSessionsOverRelay, TheGuardedOwnedSendLetsTheCancellationWin) {
    rt::CancellationToken cancel;
    cancel.cancel();
    auto ready = []() -> rt::Task<std::expected<void, relay::AnyError>> {
        co_return std::expected<void, relay::AnyError>{};
    };
    const auto cancelled = run(client::run_guarded_owned_send(cancel, ready()));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "VPN send cancelled");

    auto failing = []() -> rt::Task<std::expected<void, relay::AnyError>> {
        co_return std::unexpected(relay::AnyError(transport::OwnedSendTimedOut{}));
    };
    const auto failed = run(client::run_guarded_owned_send(rt::CancellationToken(), failing()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "circuit-only delivery failed closed: live session send timed out");
    EXPECT_TRUE(failed.error().chain_contains<transport::OwnedSendTimedOut>());
}

// The write limit: 5 s while the signed deadline is further away, the
// deadline itself when it is nearer; neither failure touches the circuit.
TEST_F(PeerSessionsOverRelay, AnOwnedSendThatCannotOpenItsStreamEndsAtTheEarlierOfFiveSecondsAndItsDeadline) {
    ASSERT_TRUE(start_both());
    // The session and the circuit's verification need streams of their own.
    ASSERT_TRUE(prepare(100));
    const auto held = hold_stream_credit();
    ASSERT_FALSE(held.empty());

    auto waiting = owned_send_waiting_for_its_stream(5s);
    ASSERT_TRUE(waiting);
    clock_->advance(5s);
    const auto timed_out = join(waiting->send);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "live session send timed out");
    EXPECT_EQ(use_count(waiting->circuit), waiting->uses);

    // Signed 7 s ago: 2 s of its 9 are left.
    admission_wall_offset = 7'000'000'000;
    auto near = owned_send_waiting_for_its_stream(2s);
    ASSERT_TRUE(near);
    ASSERT_TRUE(clock_->next_wake());
    clock_->advance(*clock_->next_wake() - clock_->now());
    const auto expired = join(near->send);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().message(), "signed live session packet expired before transport emission");
    EXPECT_EQ(use_count(near->circuit), near->uses);
    EXPECT_TRUE(b_.inbox->messages().empty());
}

// The live session is replaced while the send waits for its stream: once
// the stream opens, the check fails and nothing is written.
TEST_F(PeerSessionsOverRelay, ALiveSessionReplacedWhileTheOwnedSendWaitsStopsItWhenItResumes) {
    ASSERT_TRUE(start_both());
    ASSERT_TRUE(prepare(100));
    auto held = hold_stream_credit();
    ASSERT_FALSE(held.empty());
    auto waiting = owned_send_waiting_for_its_stream(5s);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(network::invalidate_peer_session(*a_.manager, a_.key, b_.key));
    (void)held.back().reset_send_stream(quic::VarInt::from_u32(0));
    held.pop_back();
    const auto stopped = join(waiting->send);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "prepared live session is no longer current");
    EXPECT_EQ(use_count(waiting->circuit), waiting->uses);
    EXPECT_TRUE(relay::test::stays_false([&] { return !b_.inbox->messages().empty(); }));
}

// The relay closes the connection while the send waits on it: the send
// fails with the connection's error and the circuit is not marked used.
TEST_F(PeerSessionsOverRelay, TheRelayClosingUnderAnOwnedSendFailsItAndLeavesTheCircuitUntouched) {
    ASSERT_TRUE(start_both());
    // The session and the circuit's verification need streams of their own.
    ASSERT_TRUE(prepare(100));
    const auto held = hold_stream_credit();
    ASSERT_FALSE(held.empty());
    auto waiting = owned_send_waiting_for_its_stream(5s);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(relays_[0]->transport().close(0, true, 0, "relay going away"));
    const auto failed = join(waiting->send);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message(), "live session send timed out");
    // Retired with the relay's connection, or left as it was.
    const auto record = a_.manager->circuits->circuits.get(waiting->circuit);
    if (record) {
        EXPECT_EQ(record->use_count, waiting->uses);
    }
}

// The manager's owned send chooses its road at the start: circuit-only
// delivery while A holds no usable session with B (which sets one up), the
// owned send over the live session once it does, and circuit-only delivery
// again once that session is gone. Every outcome gives back all it held.
TEST_F(PeerSessionsOverRelay, TheManagersOwnedSendUsesTheLiveSessionWhileOneIsUsableAndCircuitOnlyDeliveryOtherwise) {
    ASSERT_TRUE(start_both());
    const GateHoldings none{};
    struct Step {
        const char* what;
        std::size_t size;
        bool drop_session_first;
        std::expected<client::OwnedSendRoad, std::string> expected;
    };
    const std::vector<Step> steps{
        {"no session yet", 2'000, false, client::OwnedSendRoad::CircuitOnly},
        {"the session it set up", 3'000, false, client::OwnedSendRoad::LiveSession},
        {"the largest payload", 524'288, false, client::OwnedSendRoad::LiveSession},
        {"one byte more", 524'289, false, std::unexpected("Encrypted payload exceeds the supported size")},
        {"the session dropped", 1'400, true, client::OwnedSendRoad::CircuitOnly},
        {"one byte more without a session", 524'289, true,
         std::unexpected("Encrypted payload exceeds the supported size")},
    };
    std::vector<Bytes> delivered;
    for (std::size_t n = 0; n < steps.size(); ++n) {
        const Step& step = steps[n];
        SCOPED_TRACE(step.what);
        if (step.drop_session_first) (void)network::invalidate_peer_session(*a_.manager, a_.key, b_.key);
        const Bytes payload = payload_of(step.size, static_cast<std::uint8_t>(n));
        const auto sent = run(owned_send(payload));
        if (step.expected) {
            ASSERT_TRUE(sent) << sent.error().message();
            EXPECT_EQ(*sent, *step.expected);
            delivered.push_back(payload);
        } else {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().message(), step.expected.error());
        }
        ASSERT_TRUE(eventually([&] { return b_.inbox->messages().size() == delivered.size(); }));
        EXPECT_EQ(gate_holdings(), none);
    }
    EXPECT_EQ(sorted(received(b_)), sorted(delivered));

    // An identity the manager does not hold goes nowhere.
    const auto stranger = relay::crypto::IdentityKey::generate();
    const auto refused =
        run(client::send_owned_payload(a_.manager, stranger.public_key().bytes(), b_.key, payload_of(100)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "live session identity is not registered");
}

// An owned send over the live session that waits for its stream, and what
// then happens to it.
enum class MidSend { SessionReplaced, SignedDeadlinePasses, WriteLimitPasses };

class OwnedSendInterrupted : public PeerSessionsOverRelay, public ::testing::WithParamInterface<MidSend> {};

// Whatever ends the send while it waits, it fails with its own text, writes
// nothing, does not go by circuit-only delivery instead, leaves the circuit
// unused and gives back its credit and its preparation permit.
TEST_P(OwnedSendInterrupted, FailsWithoutFallingBackAndGivesBackWhatItHeld) {
    ASSERT_TRUE(start_both());
    // The session and the circuit's verification need streams of their own.
    relay::circuit::CircuitId circuit;
    {
        // Dropping the unsent packet gives back its credit and permit.
        auto ready = prepare(100);
        ASSERT_TRUE(ready) << ready.error();
        circuit = ready->circuit;
    }
    ASSERT_EQ(gate_holdings(), GateHoldings{});
    auto held = hold_stream_credit();
    ASSERT_FALSE(held.empty());
    if (GetParam() == MidSend::SignedDeadlinePasses) admission_wall_offset = 7'000'000'000;
    const rt::Duration limit = GetParam() == MidSend::SignedDeadlinePasses ? 2s : 5s;
    const std::uint64_t uses = use_count(circuit);
    const rt::Instant limit_at = clock_->now() + limit;

    auto send = runtime_.spawn(owned_send(payload_of(1'000)));
    ASSERT_TRUE(eventually([&] {
        const auto wake = clock_->next_wake();
        return wake && *wake <= limit_at && *wake > limit_at - 100ms;
    })) << "the write limit is armed";
    const GateHoldings waiting = gate_holdings();
    EXPECT_GT(waiting.credit, 0u) << "the reservation is held while the send waits";
    EXPECT_EQ(waiting.preparations, 1u);

    std::string expected;
    switch (GetParam()) {
        case MidSend::SessionReplaced:
            ASSERT_TRUE(network::invalidate_peer_session(*a_.manager, a_.key, b_.key));
            (void)held.back().reset_send_stream(quic::VarInt::from_u32(0));
            held.pop_back();
            expected = "prepared live session is no longer current";
            break;
        case MidSend::SignedDeadlinePasses:
            clock_->advance(*clock_->next_wake() - clock_->now());
            expected = "signed live session packet expired before transport emission";
            break;
        case MidSend::WriteLimitPasses:
            clock_->advance(5s);
            expected = "live session send timed out";
            break;
    }
    const auto ended = join(send);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), expected);
    EXPECT_EQ(gate_holdings(), GateHoldings{});
    EXPECT_EQ(use_count(circuit), uses);
    for (auto& stream : held)
        (void)stream.reset_send_stream(quic::VarInt::from_u32(0));
    EXPECT_TRUE(relay::test::stays_false([&] { return !b_.inbox->messages().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(PeerSessionsOverRelay, OwnedSendInterrupted,
                         ::testing::Values(MidSend::SessionReplaced, MidSend::SignedDeadlinePasses,
                                           MidSend::WriteLimitPasses),
                         [](const ::testing::TestParamInfo<MidSend>& info) -> std::string {
                             switch (info.param) {
                                 case MidSend::SessionReplaced: return "SessionReplaced";
                                 case MidSend::SignedDeadlinePasses: return "SignedDeadlinePasses";
                                 case MidSend::WriteLimitPasses: return "WriteLimitPasses";
                             }
                             return "Unknown";
                         });

class PeerSessionsOverTwoRelays : public PeerSessionsOverRelay {
protected:
    PeerSessionsOverTwoRelays() : PeerSessionsOverRelay(2) {}
};

TEST_F(PeerSessionsOverTwoRelays, AFirstHopThatGoesMovesTheNextSendToTheCircuitThroughTheOther) {
    ASSERT_TRUE(start_both());
    ASSERT_TRUE(send(a_, b_, payload_of(1'200)));
    ASSERT_TRUE(eventually([&] { return b_.inbox->messages().size() == 1; }));
    // The relay the first packet went through.
    std::size_t used = relays_.size();
    for (std::size_t n = 0; n < relays_.size(); ++n)
        if (node(n).forwarded_session_packets() == 1) used = n;
    ASSERT_LT(used, relays_.size());
    const std::size_t other = 1 - used;

    a_.manager->relay_connections->get(address(used)).value()->channel_view.transport->close();
    // The connection leaves the pool before its circuits are retired.
    const std::string departed = relay_identity(used);
    ASSERT_TRUE(eventually([&] {
        bool through_departed = false;
        a_.manager->circuits->circuits.for_each([&](const auto&, const relay::circuit::CircuitRecord& record) {
            if (!record.retired && record.path.size() >= 2 && record.path[1].identity == departed)
                through_departed = true;
        });
        return !a_.manager->relay_connections->get(address(used)) && !through_departed;
    })) << "the connection's end is seen and its circuits retired";
    const auto sent = send(a_, b_, payload_of(1'300));
    ASSERT_TRUE(sent) << sent.error().text;
    ASSERT_TRUE(eventually([&] { return b_.inbox->messages().size() == 2; }));
    EXPECT_EQ(node(other).forwarded_session_packets(), 1u);
    EXPECT_EQ(node(used).forwarded_session_packets(), 1u);
}

}  // namespace
}  // namespace korvane::corvat::test
