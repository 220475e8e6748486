// The direct send of session packets end to end over UDP loopback: A, a
// client of ours on its own QUIC connection to the first level-2 test relay,
// which is linked in process to a second one where B is attached. The test
// plays the network layer over the real pieces: the channel handshake and
// its assignment, the relays' notices folded into A's route graph, the
// circuit A -> first -> second verified with the set-up rounds, the peer
// session set up with controls the relays carry by target, route selection,
// the circuit's send slot, the sealed session packet and the emission gate.
// Each relay checks its hop's proof and records the sequence in its replay
// window before it peels its layer; B checks the endpoint proof and opens
// the payload with its end of the peer session.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvat/client/session/session_packet_seal.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/api/connection_binding.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/circuit_sessions.hpp"
#include "relay/circuit/node_record_update.hpp"
#include "relay/circuit/route_selection.hpp"
#include "relay/circuit/verification_entry_points.hpp"
#include "relay/crypto/session_cipher_record.hpp"
#include "relay/dht/gossip/node_record_reader.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/session/session_envelope.hpp"
#include "relay/transport/batched_uni_sender/first_hop/relay_setup_sender.hpp"
#include "relay/transport/direct_sender/session_packet_direct.hpp"
#include "relay/transport/quic_client/connect_race.hpp"
#include "relay/transport/quic_client/quic_config.hpp"
#include "relay/transport/quic_client/request_senders.hpp"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/signed_envelope_verification.hpp"
#include "support/circuit_setup_peers.hpp"
#include "support/quic_client_peers.hpp"
#include "testbed/relay_node/quic_relay.hpp"

// Where g++ 12 inlines a coroutine into the one that spawns it, it takes
// Asio's recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::client {
namespace {

namespace rt = platform::runtime;
namespace api = relay::api;
namespace circuit = relay::circuit;
namespace crypto = relay::crypto;
namespace dht = relay::dht;
namespace protocol = relay::protocol;
namespace session = relay::session;
namespace transport = relay::transport;
namespace wire = relay::wire;
using relay::AnyError;
using testbed::relay_node::RefusalKind;
using testbed::relay_node::RelayNode;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Matched by receive_at_a, which reads the node record inside such a message and applies it to A's
// route graph under the key that signed the envelope.
constexpr std::uint16_t kPeerJoinedCommand = 25;
// Used both when NetworkOfA picks the route and when it takes the send slot on that route's
// circuit, so the two choices rest on the same base difficulty.
const relay::pow::Difficulty kBase = relay::pow::smallest_difficulty(true);

// Gives content whose position can be checked. The factor 13 is odd, so the values repeat only
// after 256 bytes: index 0 gives 5, index 1 gives 18, and index 20 gives 265, stored as 9. A
// shifted, cut or reordered payload therefore does not compare equal by accident.
Bytes payload_of(std::size_t size) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i)
        payload[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return payload;
}

// What A's receive task learnt from the first relay.
struct Seen {
    // Guards the three fields below: the receive task writes them on a runtime thread while the
    // test thread polls and the set-up sender looks up difficulties.
    std::mutex lock;
    bool handshake_answered = false;
    // Keyed by relay identity text. The transparent std::less<> lets the set-up sender search with
    // a string_view without building a string.
    std::map<std::string, relay::pow::Difficulty, std::less<>> assigned;
    std::vector<std::string> refusals;
};

// A's receive task: the handshake answer, peer notices, set-up answers and
// the controls B sends back.
rt::Task<void> receive_at_a(quic::driver::QuicConnectionHandle connection,
                            std::shared_ptr<const transport::RelayQuicClient> client,
                            std::shared_ptr<circuit::CircuitManager> manager, relay::test::PeerEnd a,
                            std::shared_ptr<Seen> seen, std::shared_ptr<const api::ChannelBindingSource> binding,
                            api::Challenge challenge) {
    // Messages are taken one at a time, so each is fully handled before the next stream is
    // accepted. One that cannot be read, verified or parsed is skipped and the loop goes on; only
    // a failed accept ends the task. A command that matches none of the branches is offered to the
    // circuit's set-up rounds.
    for (;;) {
        auto stream = co_await connection.accept_uni_stream();
        if (!stream) co_return;
        auto message = co_await stream->read_stream_to_end(protocol::kMaxStreamBytes);
        // Verification comes before the envelope is read, so no branch below acts on a message
        // whose signature check failed.
        if (!message || !wire::verify_signed_envelope(*message)) continue;
        const auto view = wire::read_envelope_view(*message);
        if (!view || !view->cmd) continue;
        if (*view->cmd == protocol::kChannelHandshakeCommand) {
            const auto verified = wire::verify_signed_digest(*view);
            if (!verified) continue;
            const auto block = wire::parse_block_view(verified->view.data);
            if (!block) continue;
            // The answer has to match the challenge A sent in its opening and the binding of this
            // very connection. The caller must therefore pass in the same two values it used to
            // build that opening.
            const auto answer = api::verify_relay_handshake_answer(*verified, *block, binding, a.text(), std::nullopt,
                                                                   api::ChannelHandshakeRole::Relay, challenge);
            // Two levels to test: a check that failed, and a check that ran but yielded no answer.
            // Neither marks the handshake as answered.
            if (!answer || !*answer) continue;
            const std::lock_guard guard(seen->lock);
            // Set before the assignment is stored, but under the same lock, so whoever sees the
            // flag also sees the difficulty that came with it.
            seen->handshake_answered = true;
            // The assignment is optional. Without one the handshake still counts as answered, and
            // the set-up sender's lookup for this relay finds nothing.
            if (const auto& assignment = (*answer)->handshake.initial_bandwidth_assignment) {
                seen->assigned[(*answer)->identity] = assignment->difficulty;
                (void)circuit::build_identity_difficulty_policy(*manager, (*answer)->identity, assignment->difficulty,
                                                                assignment->work_quantum_bytes);
            }
        } else if (*view->cmd == kPeerJoinedCommand) {
            const auto block = wire::parse_block_view(view->data);
            if (!block) continue;
            if (const auto node = dht::gossip::read_node_record(0, block->data()))
                circuit::apply_node_record(*manager, view->pub_key, *node);
        } else if (*view->cmd == protocol::kPeerSessionControlCommand) {
            auto reply = relay::test::deliver(a, *message);
            // Three outcomes: an error is kept as a refusal, an empty reply means there is nothing
            // to send, and a filled one goes back through the first relay.
            if (!reply) {
                const std::lock_guard guard(seen->lock);
                seen->refusals.push_back(reply.error());
            } else if (*reply) {
                (void)co_await transport::send_message_uni(*client, **reply);
            }
        } else {
            (void)relay::test::hand_setup_answer(*manager, *message);
        }
    }
}

// A's controls to B, through the first relay.
class ControlsThroughRelay final : public transport::PeerControlSender {
public:
    ControlsThroughRelay(std::shared_ptr<const transport::RelayQuicClient> client,
                         std::shared_ptr<const crypto::IdentityKey> identity, std::string peer)
        : client_(std::move(client)), identity_(std::move(identity)), peer_(std::move(peer)) {}

    // Wraps the control in an envelope that names the peer and hands it to the first relay.
    // Success covers only that send; B's reply arrives later, through receive_at_a. A transport
    // failure is turned into the peer session's own error type with its message kept.
    rt::Task<std::expected<void, session::PeerSessionError>> send_control(Bytes control) override {
        const Bytes envelope = relay::test::carry_control(*identity_, std::move(control), peer_);
        // The envelope is a named local so that its bytes stay alive while the coroutine is
        // suspended in the send.
        auto sent = co_await transport::send_message_uni(*client_, envelope);
        if (!sent) {
            co_return std::unexpected(
                session::PeerSessionError{session::PeerSessionError::Transport{sent.error().message()}});
        }
        co_return std::expected<void, session::PeerSessionError>{};
    }

private:
    std::shared_ptr<const transport::RelayQuicClient> client_;
    std::shared_ptr<const crypto::IdentityKey> identity_;
    std::string peer_;
};

// B, attached in process to the second relay: controls are answered through
// it, session packets kept.
struct PeerB {
    PeerB(RelayNode& at, std::shared_ptr<rt::Clock> clock) : relay(&at), end(172, std::move(clock)) {
        // The callback captures this, so a PeerB must stay at one address once attached; the rig
        // holds it by unique_ptr. The binding is ready here because member initializers run before
        // the constructor body.
        connection = at.accept_client(binding, [this](Bytes message) { take(std::move(message)); });
        api::Challenge challenge{};
        challenge.fill(0x52);
        // Opens B's channel with the binding given to accept_client above. The relay's answer
        // comes back to take(), which drops it, since it is neither a session packet nor a
        // control.
        at.receive(connection, relay::test::channel_opening(*end.identity, *binding, challenge),
                   session::SessionClock::now());
    }

    void take(Bytes message) {
        // Session packets are tried first and kept unopened, so the test decides when open() runs.
        // A decoding error and a message of another kind both fall through to the control branch.
        const auto decoded = session::decode_session_envelope(message);
        if (decoded && *decoded) {
            const std::lock_guard guard(lock);
            packets.push_back(std::move(message));
            return;
        }
        const auto view = wire::read_envelope_view(message);
        // The comparison is with an optional, so an envelope without a command also differs and is
        // dropped.
        if (!view || view->cmd != protocol::kPeerSessionControlCommand) return;
        auto reply = relay::test::deliver(end, message);
        if (!reply) {
            const std::lock_guard guard(lock);
            refusals.push_back(reply.error());
        } else if (*reply) {
            // The lock is not held here. The relay may call take() again from within receive, and
            // a std::mutex must not be locked twice by one thread.
            relay->receive(connection, **reply, session::SessionClock::now());
        }
    }

    // Returns a copy made under the lock, so the test can index and open packets while the relay
    // may still be delivering more.
    std::vector<Bytes> received() {
        const std::lock_guard guard(lock);
        return packets;
    }

    // B's checks of a packet from `owner`: its target, the proof of work, the
    // endpoint proof under B's end of the session, a sequence new to B's
    // replay window; then the payload it opens to.
    std::expected<Bytes, std::string> open(std::span<const std::uint8_t> received, std::string_view owner) {
        const auto decoded = session::decode_session_envelope(received);
        if (!decoded || !*decoded) return std::unexpected(std::string("not a session envelope"));
        const session::SessionEnvelope& envelope = **decoded;
        if (envelope.target != end.text()) return std::unexpected(std::string("addressed elsewhere"));
        if (envelope.owner != owner) return std::unexpected(std::string("another owner"));
        if (!wire::block_has_valid_proof(envelope.block)) return std::unexpected(std::string("no proof of work"));
        const auto proof = session::endpoint_proof(envelope);
        if (!proof) return std::unexpected(session::to_string(proof.error()));
        // The session is found by the id the proof names, then has to be one B has accepted; an
        // entry still in set-up is turned away.
        const auto ours = circuit::require_active_session(*end.manager, proof->session_id);
        if (!ours || !(*ours)->accepted()) return std::unexpected(std::string("no session of B's"));
        // The proof is checked against the digest of the block that arrived, so a proof lifted
        // from another packet does not pass.
        const auto sequence = session::verify_session_packet(*(*ours)->accepted(), *proof,
                                                             session::SessionPacketContext{envelope.block_digest},
                                                             end.manager->clock->now());
        if (!sequence) return std::unexpected(sequence.error().message());
        // The sequence is recorded only after the proof has passed, so a packet refused earlier
        // uses up no number. Recording it also means a packet can be opened once: a second open()
        // of the same bytes fails here.
        if (auto fresh = (*ours)->replay_window().accept_sequence(*sequence); !fresh)
            return std::unexpected(fresh.error().message());
        auto opened = crypto::open_with_session_cipher((*ours)->accepted()->record.cipher, envelope.block.data());
        if (!opened) return std::unexpected(opened.error().message());
        return std::move(*opened);
    }

    RelayNode* relay;
    relay::test::PeerEnd end;
    std::shared_ptr<testbed::relay_node::SharedBinding> binding =
        std::make_shared<testbed::relay_node::SharedBinding>(172);
    testbed::relay_node::ConnectionId connection = 0;
    // Guards packets and refusals, which take() fills from the relay's callback.
    std::mutex lock;
    std::vector<Bytes> packets;
    std::vector<std::string> refusals;
};

// The network and session layers of A over the real pieces.
class NetworkOfA final : public transport::SessionSendNetwork {
public:
    NetworkOfA(std::shared_ptr<circuit::CircuitManager> manager,
               std::shared_ptr<const transport::RelayQuicClient> client, relay::test::PeerEnd a,
               std::string first_relay)
        : manager_(std::move(manager)),
          client_(std::move(client)),
          a_(std::move(a)),
          first_relay_(std::move(first_relay)) {
        // Built from the member a_, because the parameter a has already been moved from by the
        // time the body runs.
        identity_ = transport::SessionSendIdentity{a_.identity, a_.manager};
    }

    // This network knows one sender. Any key other than A's public key gets nullopt, so a send
    // under another identity finds no entry.
    std::optional<transport::SessionSendIdentity> registered_identity_entry(
        std::span<const std::uint8_t> key) override {
        return std::ranges::equal(key, a_.identity->public_key().bytes()) ? std::optional(identity_) : std::nullopt;
    }
    std::shared_ptr<transport::PeerControlSender> peer_control_sender(const transport::SessionSendIdentity&,
                                                                      std::string_view peer) override {
        return std::make_shared<ControlsThroughRelay>(client_, a_.identity, std::string(peer));
    }
    // Does not actually wait: it picks among the circuits the manager holds now and fails at once
    // if none fits. That is enough here because the rig creates this object only after the circuit
    // has been verified.
    rt::Task<std::expected<transport::SessionSendRoute, std::string>> await_route_to_target(
        const transport::SessionSendIdentity&, std::string_view target) override {
        auto chosen =
            circuit::select_target_route(*manager_, target, 0, kBase, a_.identity->public_key(), std::nullopt);
        if (!chosen) co_return std::unexpected(chosen.error().message());
        co_return transport::SessionSendRoute{manager_, *chosen, circuit::circuit_first_hop(*manager_, *chosen)};
    }
    // Reports the relay A is really connected to, whatever the route says;
    // session_first_hop_matches then compares the two.
    std::expected<transport::FirstHopView, std::string> first_hop_identity_view(
        const transport::SessionSendIdentity&, const transport::SessionSendRoute&) override {
        return transport::FirstHopView{first_relay_, transport::direct_relay_connection(*client_)};
    }
    // A route without a first hop and a route that starts at another relay give different errors.
    // Without this check a packet sealed for one relay's hop could be sent down the connection to
    // another.
    std::expected<void, std::string> session_first_hop_matches(const transport::FirstHopView& view,
                                                               const transport::SessionSendRoute& route) override {
        if (!route.first_hop) return std::unexpected(std::string("session circuit first hop is unavailable"));
        if (*route.first_hop != view.relay_identity)
            return std::unexpected(std::string("connected relay is not the session circuit first hop"));
        return {};
    }
    // Turns a payload into a packet ready to send: take a slot on the chosen circuit, seal, derive
    // the deadline from the sealed block, then wait for room at the emission gate. The gate comes
    // last because it needs the final envelope size, so a failure there comes after the seal has
    // taken its sequence number.
    rt::Task<std::expected<transport::PreparedSessionPacket, AnyError>> send_session_packet(
        const transport::SessionSendIdentity&, const transport::SessionSendRoute& route,
        std::shared_ptr<session::AuthenticatedSession> peer_session, transport::SessionPayload payload) override {
        // Taken from the peer session's own binding, so the target passed to the slot and the seal
        // is the recipient that session was made for.
        const std::string target = crypto::identity_text(peer_session->binding().recipient);
        auto slot = circuit::select_circuit_send_slot(*manager_, route.circuit_id, target, kBase);
        if (!slot) co_return std::unexpected(AnyError(transport::SessionSendError{circuit::to_string(slot.error())}));
        auto sealed = seal_session_packet(
            SealRequest{*peer_session, *a_.identity, *slot, target, payload.bytes(), *manager_->clock});
        if (!sealed.is<SealOutcome::Sealed>())
            co_return std::unexpected(AnyError(transport::SessionSendError{debug_form(sealed)}));
        auto envelope = std::move(std::get<SealOutcome::Sealed>(sealed.kind).envelope);
        const auto decoded = session::decode_session_envelope(envelope.bytes());
        // The deadline follows the timestamp signed into the block, not the moment of the call, so
        // time spent waiting at the gate counts against the packet. The decoded view reads the
        // envelope's bytes, which is why this comes before the envelope is moved out.
        auto deadline = circuit::signed_timestamp_deadline((**decoded).block.timestamp());
        if (!deadline) co_return std::unexpected(AnyError(deadline.error()));
        auto reservation = co_await transport::acquire_managed_emission_reservation(gate_, envelope.size(), *deadline);
        if (!reservation) co_return std::unexpected(std::move(reservation.error()));
        // Ties the reserved room to the gate, the deadline and the size it was made for. It
        // travels with the packet and is drawn on in admit_managed_payload.
        transport::ManagedPayloadReservation managed(gate_, *deadline, envelope.size(), std::move(*reservation));
        co_return transport::PreparedSessionPacket{std::move(envelope), std::move(managed), *deadline};
    }
    rt::Task<std::expected<void, AnyError>> admit_managed_payload(const transport::SessionSendIdentity&,
                                                                  const transport::FirstHopView&,
                                                                  transport::PreparedSessionPacket& packet) override {
        // Asks for the sealed envelope's size, the same figure the reservation was made with; the
        // payload's own size would be smaller.
        co_return co_await transport::reserve_managed_payload_emission(packet.reservation, packet.envelope.size());
    }

private:
    std::shared_ptr<circuit::CircuitManager> manager_;
    std::shared_ptr<const transport::RelayQuicClient> client_;
    relay::test::PeerEnd a_;
    std::string first_relay_;
    // One gate for the life of this object, so all packets sent through it share the same limits.
    transport::EmissionGate gate_ = transport::new_emission_gate();
    transport::SessionSendIdentity identity_;
};

// A on the first relay over QUIC, B at the second, and A's verified circuit
// through both.
struct TwoRelays {
    // Each step needs the one before it. A step that fails adds a test failure and returns,
    // leaving network null, because gtest's ASSERT macros cannot be used in a constructor. Tests
    // must therefore check ready() before using the rig.
    TwoRelays() {
        manager =
            circuit::new_circuit_manager(std::make_shared<relay::config::NetworkConfig>(), clock, runtime.handle());
        second = std::make_unique<RelayNode>(relay::test::in_process_relay(171));
        testbed::relay_node::QuicRelayOptions options;
        options.node = relay::test::in_process_relay(170);
        auto started = testbed::relay_node::QuicRelay::start(std::move(options));
        if (!started) {
            ADD_FAILURE() << testbed::relay::message(started.error());
            return;
        }
        first = std::move(*started);
        RelayNode::link(first->node(), *second);

        auto made = runtime.block_on(connect(relay::test::udp_address(first->address())));
        // Two ways to fail: the task gave no result, or it returned a message. An empty string
        // means connected.
        if (!made || !made->empty()) {
            ADD_FAILURE() << (made ? *made : made.error().message());
            return;
        }
        // Only possible after connect(), since the binding is drawn from the live connection.
        const auto binding = std::make_shared<api::ConnectionBindingSource>(*client->connection);
        api::Challenge challenge{};
        challenge.fill(0x51);
        // Started before the opening is sent, so the accept loop is there for the relay's answer.
        // It gets the same binding and challenge as the opening; with others the answer would be
        // refused and the wait below would time out.
        receiver.emplace(
            runtime.spawn(receive_at_a(*client->connection, client, manager, a, seen, binding, challenge)));
        const auto sent = runtime.block_on(
            transport::send_message_uni(*client, relay::test::channel_opening(*a.identity, *binding, challenge)));
        EXPECT_TRUE(sent && *sent);
        b = std::make_unique<PeerB>(*second, clock);

        const std::string first_id = first->node().identity_text();
        const std::string second_id = second->identity_text();
        // Polls until everything the path needs has arrived, because the handshake answer and the
        // notices are handled on runtime threads in no order the test controls.
        const bool known = relay::test::eventually([&] {
            {
                const std::lock_guard guard(seen->lock);
                if (!seen->handshake_answered) return false;
            }
            // Compares the whole list, so B has to be known at the second relay and at no other.
            if (circuit::target_attachment_relays(*manager, b->end.text()) != std::vector<std::string>{second_id})
                return false;
            // The relays' node records come in notices of their own, which
            // may be taken after the one naming B's relay.
            const std::shared_lock graph(manager->route_graph_lock);
            // Both records must be present before the path is built, as nodes.at() throws for a
            // missing key.
            return manager->route_graph.nodes.contains(first_id) && manager->route_graph.nodes.contains(second_id);
        });
        if (!known) {
            ADD_FAILURE() << "A did not learn where B is attached and both relays";
            return;
        }
        // The path runs in hop order and starts with A itself, then the first relay, then the
        // second.
        std::vector<dht::NodeRecord> path{dht::new_node_record(a.text(), "127.0.0.1", 0, 0)};
        {
            // A shared lock is enough to copy the two records. The block ends before
            // register_circuit, so the manager is not called with its graph lock still held here.
            const std::shared_lock graph(manager->route_graph_lock);
            path.push_back(manager->route_graph.nodes.at(first_id));
            path.push_back(manager->route_graph.nodes.at(second_id));
        }
        id = circuit::register_circuit(*manager, path, circuit::RegistrationMode::planned).value_or("");
        const auto setup = std::make_shared<transport::RelaySetupSender>(
            [client = client, first_id](std::string_view relay) -> std::shared_ptr<const transport::RelayQuicClient> {
                // A has a connection to the first relay only, so any other name gets null.
                return relay == first_id ? client : nullptr;
            },
            [seen = seen](std::string_view relay) -> std::optional<relay::pow::Difficulty> {
                const std::lock_guard guard(seen->lock);
                const auto found = seen->assigned.find(relay);
                if (found == seen->assigned.end()) return std::nullopt;
                return found->second;
            });
        // Blocks the test thread while receive_at_a, on the runtime, feeds the set-up answers to
        // the same manager. Without that task running, the rounds would get no answers.
        auto verified = runtime.block_on(circuit::verify_circuit_session(manager, {a.identity, setup}, id));
        if (!verified || !*verified) {
            ADD_FAILURE() << "the circuit was not verified: " << (verified ? verified->error() : "no result");
            return;
        }
        // Set last, so a non-null network means the circuit has been verified.
        network = std::make_unique<NetworkOfA>(manager, client, a, first_id);
    }

    ~TwoRelays() {
        // Empty when the constructor returned before the spawn. Otherwise the loop would run for
        // as long as the connection yields streams, so it is aborted and then joined, and is no
        // longer running when the members are destroyed.
        if (receiver) {
            receiver->abort();
            (void)runtime.block_on(receiver->join());
        }
    }

    // Returns an empty string on success and the error text otherwise. The client is stored before
    // the connection is made, so after a failure it exists but has no usable connection.
    rt::Task<std::string> connect(asio::ip::udp::endpoint address) {
        auto made = transport::create_relay_quic_client(transport::builtin_default_quic_settings());
        if (!made) co_return made.error().message();
        client = std::make_shared<transport::RelayQuicClient>(std::move(*made));
        // Parentheses, not braces: a list of one element, so the connect race has a single
        // candidate.
        std::vector<asio::ip::udp::endpoint> addresses(1, address);
        auto connected = co_await transport::connect_relay_addresses(*client, std::move(addresses));
        co_return connected ? std::string() : connected.error().message();
    }

    // Blocks until the send has finished and folds two error layers into one: the runtime giving
    // no result, and the send itself failing. Success does not mean B has the packet, so tests
    // have to poll for it.
    std::expected<void, transport::SessionSendError> send(const Bytes& payload) {
        const auto key = a.identity->public_key().bytes();
        auto done = runtime.block_on(transport::send_session_packet_direct(
            *network, std::span<const std::uint8_t>(key), b->end.text(), transport::SessionPayload(payload)));
        if (!done) return std::unexpected(transport::SessionSendError{done.error().message()});
        return std::move(*done);
    }

    bool ready() const { return network != nullptr; }

    // Declared first and so destroyed last, after the objects that run on it or hold its handle.
    rt::Runtime runtime{rt::Runtime::multi_thread(2, "direct-over-relays")};
    // Shared by A, B and A's circuit manager, so they agree on the time. Nothing here advances it,
    // so a slow run does not make sessions or timestamps expire.
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<circuit::CircuitManager> manager;
    std::unique_ptr<RelayNode> second;  // outlives the first, which links to it
    std::unique_ptr<testbed::relay_node::QuicRelay> first;
    relay::test::PeerEnd a{169, clock};
    std::unique_ptr<PeerB> b;
    std::shared_ptr<transport::RelayQuicClient> client;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::optional<rt::JoinHandle<void>> receiver;
    circuit::CircuitId id;
    std::unique_ptr<NetworkOfA> network;
};

// Sends two packets over one rig. The first shows a clean crossing, with each relay forwarding
// once and refusing nothing; the second is duplicated on the way, and the evidence is one replay
// refusal at the second relay plus a single new packet at B.
TEST(SessionPacketDirectOverRelays, APayloadReachesBByteExactThroughBothRelaysAndAReplayedCopyIsDropped) {
    TwoRelays rig;
    ASSERT_TRUE(rig.ready());
    const Bytes first = payload_of(1'200);
    const auto sent = rig.send(first);
    ASSERT_TRUE(sent) << sent.error().text;
    ASSERT_TRUE(relay::test::eventually([&] { return rig.b->received().size() == 1; }));
    // An error from open() compares unequal to the payload, so this line covers B's checks as well
    // as the bytes.
    EXPECT_EQ(rig.b->open(rig.b->received()[0], rig.a.text()), first);
    EXPECT_EQ(rig.first->node().forwarded_session_packets(), 1u);
    EXPECT_EQ(rig.second->forwarded_session_packets(), 1u);
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(rig.first->node().refusals().empty()) << rig.first->node().refusals().front().detail;
    EXPECT_TRUE(rig.second->refusals().empty()) << rig.second->refusals().front().detail;
    EXPECT_TRUE(rig.b->refusals.empty());
    // The set-up rounds have already crossed this circuit, yet the count is 1: only the payload
    // send is counted as a use.
    EXPECT_EQ(rig.manager->circuits.get(rig.id)->use_count, 1u);

    // The first relay forwards the next packet twice: the second relay's
    // replay window drops the copy, and B gets the packet once.
    testbed::relay_node::RelayFaults replay;
    replay.replay_session_packet = 1;
    // Set after the first packet has arrived and been counted, so only the next one is affected.
    rig.first->node().set_faults(replay);
    const Bytes second = payload_of(65'536);
    const auto again = rig.send(second);
    ASSERT_TRUE(again) << again.error().text;
    // Waits for the refusal rather than for B's packet: it shows that the copy did reach the
    // second relay. Counting B's packets earlier could pass merely because the copy was still on
    // its way.
    ASSERT_TRUE(relay::test::eventually([&] { return !rig.second->refusals().empty(); }));
    const auto refusals = rig.second->refusals();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals.front().kind, RefusalKind::Replay);
    // Two is the right total, one packet from each send, so only a third would be the copy. The
    // exact count is asserted afterwards, once there has been time for a late arrival.
    EXPECT_TRUE(relay::test::stays_false([&] { return rig.b->received().size() > 2; }));
    ASSERT_EQ(rig.b->received().size(), 2u);
    // Opens under the same session as the first packet, so it also shows that the second send
    // carried a new sequence number.
    EXPECT_EQ(rig.b->open(rig.b->received()[1], rig.a.text()), second);
}

}  // namespace
}  // namespace korvane::corvat::client
