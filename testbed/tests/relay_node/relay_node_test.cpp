// The level-2 test relay driven in process: its channel handshake answer as
// our client checks it, and a hand-built session packet crossing two linked
// relays to a client attached to the second, with the replay window, the
// hop proofs and the session-packet faults on the way.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "relay/api/channel_handshake.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/session_cipher_record.hpp"
#include "relay/dht/gossip/node_record_reader.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/schema/generated/circuit_hop_generated.h"
#include "relay/schema/generated/wire_envelope_generated.h"
#include "relay/session/circuit_verification.hpp"
#include "relay/session/session_envelope.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/circuit_hop_envelope.hpp"
#include "relay/wire/routed_block.hpp"
#include "relay/wire/signed_envelope_verification.hpp"
#include "relay/wire/wire_envelope.hpp"
#include "relay_node/node_clients.hpp"
#include "testbed/relay_node/channel_answer.hpp"
#include "testbed/relay_node/relay_node.hpp"

namespace korvane::testbed::relay_node {
namespace {

using namespace std::chrono_literals;
namespace wire = korvane::relay::wire;
namespace protocol = korvane::relay::protocol;

using namespace test;

TEST(RelayNodeHandshake, ItsAnswerPassesTheClientsCheckAndAttachesTheClient) {
    RelayNode relay(relay_options(1));
    TestClient client(11, relay);
    const auto answer = client.handshake(relay);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->identity, relay.identity_text());
    ASSERT_TRUE(answer->relay_announcement);
    // The port set in relay_options comes back inside the relay's own announcement.
    EXPECT_EQ(answer->relay_announcement->listening_port, 8888);
    EXPECT_EQ(answer->handshake.initial_bandwidth_assignment, test_bandwidth_assignment());
    EXPECT_EQ(answer->handshake.expected_peer, client.identity.text());
    // The handshake is what puts the client on this list; accepting its connection alone does not.
    EXPECT_EQ(relay.attached_clients(), std::vector<std::string>{client.identity.text()});
}

TEST(RelayNodeHandshake, RequestsAreAnsweredOnTheirOwnStreamOrAsScripted) {
    RelayNode relay(relay_options(1));
    TestClient client(11, relay);
    // The relay answers before `receive_request` returns.
    const auto request = [&](const std::vector<std::uint8_t>& opening) {
        // Tells three outcomes apart: nullopt when the reply callback was never called, an empty
        // vector when it was called with no bytes, and otherwise the answer. The callback writes
        // to this local by reference, so it must not be called after the request returns.
        std::optional<std::vector<std::uint8_t>> reply;
        relay.receive_request(client.connection, opening, session::SessionClock::now(),
                              [&reply](std::vector<std::uint8_t> bytes) { reply = std::move(bytes); });
        return reply;
    };

    const auto first = request(client.opening());
    ASSERT_TRUE(first);
    EXPECT_TRUE(check_answer(*first, client.binding, client.identity.text(), client.challenge));
    // A further identity on the same connection, and the first one again.
    const auto further = crypto::IdentityKey::from_seed(seed(12));
    // Signed by another identity but bound to the same connection, so one connection carries two
    // identities, each getting an answer addressed to itself.
    const auto second = request(opening_envelope(further, *client.binding, client.challenge));
    ASSERT_TRUE(second);
    EXPECT_TRUE(check_answer(*second, client.binding, further.text(), client.challenge));
    EXPECT_TRUE(request(client.opening()));
    // The repeated opening was answered again but added no second entry, and the list keeps the
    // order in which the identities first attached.
    EXPECT_EQ(relay.attached_clients(), (std::vector<std::string>{client.identity.text(), further.text()}));
    EXPECT_TRUE(client.inbox->empty()) << "answers go on the request's stream only";

    // The copy keeps the identity, challenge and inbox; only its binding is replaced. The request
    // still goes in on the original connection, so the binding is the one thing that does not fit,
    // and having attached earlier does not help.
    TestClient elsewhere = client;
    elsewhere.binding = std::make_shared<SharedBinding>(99);
    EXPECT_EQ(request(elsewhere.opening()), std::vector<std::uint8_t>{}) << "a refusal ends the stream empty";
    EXPECT_EQ(relay.refusals().back().kind, RefusalKind::Handshake);

    std::vector<std::string> scripted_for;
    // Once set, the script decides each valid opening's reply. Returning nullopt leaves the
    // request without a reply, while returned bytes are sent as they are, even when they are no
    // handshake answer.
    relay.set_answer_script([&](const ScriptedOpening& opening) -> std::optional<std::vector<std::uint8_t>> {
        scripted_for.push_back(opening.client_identity);
        EXPECT_EQ(opening.answer.peer_challenge, client.challenge);
        // The entry was added just above, so the size is 1 on the first call and 2 on the second:
        // first silence, then the bytes 1, 2, 3.
        if (scripted_for.size() == 1) return std::nullopt;
        return std::vector<std::uint8_t>{1, 2, 3};
    });
    EXPECT_EQ(request(client.opening()), std::nullopt) << "left unanswered";
    EXPECT_EQ(request(client.opening()), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(scripted_for.size(), 2u);
    // Three answered openings, one refused and two scripted make six, so refused and unanswered
    // requests are counted too.
    EXPECT_EQ(relay.requests(), 6u);
}

TEST(RelayNodeHandshake, OpeningsBoundElsewhereOrDamagedAreRefusedAndLeaveTheClientUnattached) {
    struct Row {
        const char* name;
        // Takes the client as an argument because each row runs against a fresh relay and the
        // opening has to come from the client connected to it.
        std::function<std::vector<std::uint8_t>(const TestClient&)> opening;
        RefusalKind refusal;
    };
    const std::vector<Row> rows{
        {"another connection's exporter",
         [](const TestClient& client) {
             // Changing the copy's binding leaves the real client, bound under 12, as it was. The
             // opening is correctly signed and mined, and only its exporter value belongs
             // elsewhere.
             TestClient other = client;
             other.binding = std::make_shared<SharedBinding>(99);
             return other.opening();
         },
         RefusalKind::Handshake},
        {"a command that is no handshake", [](const TestClient& client) { return client.opening(37); },
         RefusalKind::Handshake},
        {"a damaged signature",
         [](const TestClient& client) {
             auto bytes = client.opening();
             auto view = wire::read_envelope_view(bytes);
             // The view points into `bytes`, so the difference of the two pointers is the
             // signature's offset in the buffer. Flipping one bit there leaves the envelope
             // readable, which is why the refusal is SignedEnvelope and not NotAnEnvelope.
             const auto at = static_cast<std::size_t>(view->sig.data() - bytes.data());
             bytes[at] ^= 1;
             return bytes;
         },
         RefusalKind::SignedEnvelope},
        {"not an envelope", [](const TestClient&) { return std::vector<std::uint8_t>(40, 7); },
         RefusalKind::NotAnEnvelope},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new relay for each row keeps the refusal list empty at the start, so the single entry
        // checked below comes from this row's opening.
        RelayNode relay(relay_options(1));
        TestClient client(12, relay);
        relay.receive(client.connection, row.opening(client), session::SessionClock::now());
        EXPECT_TRUE(client.inbox->empty());
        EXPECT_TRUE(relay.attached_clients().empty());
        ASSERT_EQ(relay.refusals().size(), 1u);
        EXPECT_EQ(relay.refusals()[0].kind, row.refusal) << relay.refusals()[0].detail;
        EXPECT_EQ(relay.refusals()[0].connection, client.connection);
    }
}

// Owner A on relay 1, target B on relay 2, one hop session with each relay
// under its hop's context, and a session packet built by hand.
struct TwoRelayCircuit {
    // The relays are declared before the clients because members are built in that order and each
    // client registers with its relay in its constructor.
    RelayNode first;
    RelayNode second;
    TestClient owner;
    TestClient target;
    // The owner's side of each hop session, indexed by hop: 0 is with the first relay, 1 with the
    // second.
    std::vector<session::EstablishedSession> hops;
    // The owner's session with the target itself. It is optional only because it is filled at the
    // end of the constructor.
    std::optional<session::InitiatedSession> endpoint;
    // One fixed instant for setting up the sessions and for each packet received, so that checks
    // against time do not depend on how long mining takes.
    session::SessionInstant now = session::SessionClock::now();

    explicit TwoRelayCircuit(RelayFaults first_faults = {}, RelayFaults second_faults = {})
        : first(relay_options(1, first_faults)),
          second(relay_options(2, second_faults)),
          owner(21, first),
          target(22, second) {
        RelayNode::link(first, second);
        EXPECT_TRUE(owner.handshake(first));
        EXPECT_TRUE(target.handshake(second));
        // Both hops are bound to this same full path and circuit name; the hop number is what
        // makes their contexts differ.
        const std::vector<std::string> path{owner.identity.text(), first.identity_text(), second.identity_text(),
                                            target.identity.text()};
        RelayNode* relays[] = {&first, &second};
        for (std::uint64_t hop = 0; hop < 2; ++hop) {
            const auto binding = session::hop_session_context(path, "circuit-1", 1, hop, 7);
            EXPECT_TRUE(binding);
            session::Bytes32 challenge{};
            // Hop 0 uses bytes of 0x40 and hop 1 bytes of 0x41. The owner and the relay must be
            // given the same challenge and context, or the two sides would not agree on the
            // session.
            challenge.fill(static_cast<std::uint8_t>(0x40 + hop));
            auto initiated = session::build_session_establishment(owner.identity, relays[hop]->identity().public_key(),
                                                                  *binding, challenge, {7200, 0}, now);
            EXPECT_TRUE(initiated);
            // The relay has to hold the pending session before it can accept the certificate. Its
            // confirmation then turns the owner's initiated session into an established one, and
            // only that is kept in `hops`.
            const auto pending =
                relays[hop]->pending_hop_session(owner.identity.public_key(), *binding, challenge, now + 30s);
            const auto confirmation = relays[hop]->accept_hop_session(pending, initiated->certificate, now);
            EXPECT_TRUE(confirmation) << confirmation.error();
            // Moves the initiated session away, so the certificate had to be handed to the relay
            // before this.
            auto established = session::verify_session_confirmation_tag(std::move(*initiated), *confirmation, now);
            EXPECT_TRUE(established);
            hops.push_back(std::move(*established));
        }
        session::Bytes32 challenge{};
        // The certificate is not delivered to the target here, so this session stays at the
        // initiated stage. That is enough for the owner to make endpoint proofs, whose session id
        // the tests compare.
        auto peer = session::build_session_establishment(owner.identity, target.identity.public_key(), {}, challenge,
                                                         {7200, 0}, now);
        EXPECT_TRUE(peer);
        endpoint = std::move(*peer);
    }

    // Seals the next node's identity and the inner layer under one hop's session cipher, then
    // wraps the result with the hop number and session id, which stay outside the sealed part. The
    // bytes are copied out because the builder's buffer ends with this call.
    std::vector<std::uint8_t> layer(std::size_t hop, std::string_view next, std::span<const std::uint8_t> inner) {
        const auto plaintext = wire::build_hop_layer(next, inner, std::nullopt);
        const auto sealed = crypto::seal_with_session_cipher(hops[hop].record.cipher, plaintext);
        EXPECT_TRUE(sealed);
        flatbuffers::FlatBufferBuilder builder;
        builder.Finish(wire::build_encrypted_layer(builder, *sealed, std::nullopt, static_cast<std::uint16_t>(hop),
                                                   hops[hop].record.binding.session_id));
        return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
    }

    // A session packet carrying `payload` from the owner to the target,
    // numbered `sequence` at both hops.
    std::vector<std::uint8_t> packet(std::vector<std::uint8_t> payload, std::uint64_t sequence) {
        // Built from the inside out: the layer for the second relay names the target and holds
        // nothing further, and the layer for the first relay names the second and encloses it.
        const auto inner = layer(1, target.identity.text(), {});
        const auto outer = layer(0, second.identity_text(), inner);
        auto block = wire::Block::create(0, std::vector<std::uint8_t>(32, 0), kCheap, {outer}, std::move(payload),
                                         owner.identity.text());
        const std::atomic<bool> cancel{false};
        // Mining changes the block, so it has to come before encoding and hashing. The proofs
        // below are made over the digest of the final bytes, and a change to the block after this
        // point would no longer match them.
        EXPECT_TRUE(wire::mine_block_proof(block, cancel));
        const auto encoded = wire::encode_block(block);
        const auto bytes = encoded->bytes();
        const auto digest = crypto::blake3_hash(bytes);
        std::vector<session::SessionProofFields> proofs;
        const std::vector<std::uint8_t>* layers[] = {&outer, &inner};
        for (std::uint16_t hop = 0; hop < 2; ++hop) {
            // Each hop's proof is tied to the block's digest, to the hash of that hop's own layer
            // and to the hop number, so a proof made for one relay does not fit the other.
            // `layers[0]` is the outer layer and `layers[1]` the inner one.
            const session::SessionPacketContext context{
                .a = digest, .b = std::nullopt, .c = std::nullopt, .d = crypto::blake3_hash(*layers[hop]), .e = hop};
            proofs.push_back(*session::authenticate_session_packet(hops[hop].record, sequence, context));
        }
        // Comes after the two hop proofs, giving three in all. It is made over the block's digest
        // alone, since the target sees neither layer. The order matters to the tests as well: the
        // damaged-tag case picks the first hop's proof by index 0.
        proofs.push_back(
            *session::authenticate_session_packet(endpoint->record, sequence, session::SessionPacketContext{digest}));
        // Only the outer layer travels as the envelope's circuit hop; the inner one is sealed
        // within it and comes to light when the first relay opens its layer.
        auto envelope = session::encode_session_envelope(owner.identity.text(), bytes, proofs, std::nullopt, outer);
        EXPECT_TRUE(envelope);
        const auto finished = envelope->bytes();
        return {finished.begin(), finished.end()};
    }

    // Requires the target's handshake to have succeeded: its answer is the one message subtracted
    // here.
    std::size_t delivered() const { return target.inbox->size() - 1; }  // after the handshake answer
};

TEST(RelayNodeSessionPackets, AHandBuiltPacketCrossesTwoRelaysToTheAttachedTarget) {
    TwoRelayCircuit circuit;
    const std::vector<std::uint8_t> payload{'p', 'i', 'n', 'g'};
    const auto sent = circuit.packet(payload, 0);
    circuit.first.receive(circuit.owner.connection, sent, circuit.now);
    // In process, the packet has crossed both relays by the time `receive` returns, so the count
    // can be checked at once. On failure the text shows the first relay's refusal if it has one,
    // otherwise the second's.
    ASSERT_EQ(circuit.delivered(), 1u) << (circuit.first.refusals().empty() ? circuit.second.refusals().at(0).detail
                                                                            : circuit.first.refusals().at(0).detail);
    const auto& received = circuit.target.inbox->back();
    const auto decoded = session::decode_session_envelope(received);
    ASSERT_TRUE(decoded && *decoded);
    const auto& envelope = **decoded;
    EXPECT_EQ(envelope.target, circuit.target.identity.text());
    // The second relay opened the last layer, so what reaches the target has no hop layer left.
    EXPECT_FALSE(envelope.circuit_hop);
    EXPECT_EQ(envelope.owner, circuit.owner.identity.text());
    const auto original = session::decode_session_envelope(sent);
    // The block must arrive with the same bytes it was sent with, because the endpoint proof is
    // made over their digest.
    EXPECT_TRUE(std::ranges::equal(envelope.block.bytes(), (*original)->block.bytes()));
    EXPECT_TRUE(std::ranges::equal(envelope.block.data(), payload));
    // The endpoint proof is still there after both hops and names the owner's session with the
    // target, not one of the hop sessions.
    const auto endpoint = session::endpoint_proof(envelope);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->session_id, circuit.endpoint->record.binding.session_id);
    EXPECT_EQ(circuit.first.forwarded_session_packets(), 1u);
    EXPECT_EQ(circuit.second.forwarded_session_packets(), 1u);
    // The first relay passed it over the link, the second to its client.
    EXPECT_EQ(circuit.first.session_packets_to_links(), 1u);
    EXPECT_EQ(circuit.second.session_packets_to_links(), 0u);
    EXPECT_TRUE(circuit.first.refusals().empty());
    EXPECT_TRUE(circuit.second.refusals().empty());

    // Unlinked, the first relay has nowhere to send the next one.
    RelayNode::unlink(circuit.first, circuit.second);
    // Numbered 1 and not 0, so the packet is new to the replay window and the missing route is the
    // only reason to refuse it.
    circuit.first.receive(circuit.owner.connection, circuit.packet(payload, 1), circuit.now);
    EXPECT_EQ(circuit.delivered(), 1u);
    ASSERT_EQ(circuit.first.refusals().size(), 1u);
    EXPECT_EQ(circuit.first.refusals()[0].kind, RefusalKind::NoRoute);
    // Still 1 from the first packet: one that finds no route is not counted as passed to a link.
    EXPECT_EQ(circuit.first.session_packets_to_links(), 1u);
}

TEST(RelayNodeSessionPackets, ReplaysDamagedProofsAndUnknownSessionsStopAtTheFirstRelay) {
    TwoRelayCircuit circuit;
    // Starts at 5, which shows that a session's first packet need not be numbered 0.
    const auto sent = circuit.packet({1, 2, 3}, 5);
    circuit.first.receive(circuit.owner.connection, sent, circuit.now);
    // The very same bytes again, so number 5 has already been used at the first relay. The copy
    // stops there and the target still has one message.
    circuit.first.receive(circuit.owner.connection, sent, circuit.now);
    EXPECT_EQ(circuit.delivered(), 1u);
    ASSERT_EQ(circuit.first.refusals().size(), 1u);
    EXPECT_EQ(circuit.first.refusals()[0].kind, RefusalKind::Replay);

    // A later number passes; a damaged tag of the first hop does not.
    auto damaged = circuit.packet({4}, 6);
    const auto decoded = session::decode_session_envelope(damaged);
    // Index 0 is the first hop's proof, following the order in which `packet` adds them. The
    // decoded envelope points into `damaged`, so the tag's address gives its offset in that
    // buffer.
    const auto* tag = (*decoded)->proofs->Get(0)->tag();
    // Changes one bit of the tag and no length or offset, so the envelope still decodes and the
    // refusal comes from checking the proof.
    damaged[static_cast<std::size_t>(tag->data() - damaged.data())] ^= 0x80;
    circuit.first.receive(circuit.owner.connection, damaged, circuit.now);
    EXPECT_EQ(circuit.first.refusals().back().kind, RefusalKind::HopProof);
    // Number 7 passes after the damaged 6, so a failed proof does not stop the session. Deliveries
    // are now 5 and 7, which makes two.
    circuit.first.receive(circuit.owner.connection, circuit.packet({5}, 7), circuit.now);
    EXPECT_EQ(circuit.delivered(), 2u);

    // A relay that never accepted the session knows nothing of it.
    RelayNode stranger(relay_options(3));
    TestClient client(23, stranger);
    // The packet is well formed and carries valid proofs, but its hop session was set up with the
    // circuit's first relay only. This client has not made a handshake either, and the refusal is
    // still about the session.
    stranger.receive(client.connection, circuit.packet({6}, 8), circuit.now);
    ASSERT_EQ(stranger.refusals().size(), 1u);
    EXPECT_EQ(stranger.refusals()[0].kind, RefusalKind::UnknownSession);
}

TEST(RelayNodeSessionPackets, FaultsDropAPacketOrReplayItIntoTheNextRelaysWindow) {
    {
        // The fault sits on the second relay and counts its session packets from 0. Packet 0
        // crosses the link and is dropped there, recorded as a Fault; packet 1 is not affected and
        // arrives.
        TwoRelayCircuit circuit(
            {}, RelayFaults{.drop_session_packet = 0, .replay_session_packet = {}, .packet_fate = {}, .targeted = {}});
        circuit.first.receive(circuit.owner.connection, circuit.packet({1}, 0), circuit.now);
        EXPECT_EQ(circuit.delivered(), 0u);
        ASSERT_EQ(circuit.second.refusals().size(), 1u);
        EXPECT_EQ(circuit.second.refusals()[0].kind, RefusalKind::Fault);
        circuit.first.receive(circuit.owner.connection, circuit.packet({2}, 1), circuit.now);
        EXPECT_EQ(circuit.delivered(), 1u);
    }
    {
        // Here the first relay has the fault and sends its packet 0 on twice. The second relay
        // delivers the first copy and refuses the other as a Replay, so the target receives one
        // message and the refusal appears on the second relay only.
        TwoRelayCircuit circuit(
            RelayFaults{.drop_session_packet = {}, .replay_session_packet = 0, .packet_fate = {}, .targeted = {}});
        circuit.first.receive(circuit.owner.connection, circuit.packet({1}, 0), circuit.now);
        EXPECT_EQ(circuit.delivered(), 1u);
        ASSERT_EQ(circuit.second.refusals().size(), 1u);
        EXPECT_EQ(circuit.second.refusals()[0].kind, RefusalKind::Replay);
    }
}

TEST(RelayNodeForwarding, SignedEnvelopesReachTheTargetHereOrAtTheLinkedRelay) {
    RelayNode first(relay_options(1));
    RelayNode second(relay_options(2));
    RelayNode::link(first, second);
    TestClient a(31, first);
    TestClient b(32, first);
    TestClient c(33, second);
    ASSERT_TRUE(a.handshake(first));
    ASSERT_TRUE(b.handshake(first));
    ASSERT_TRUE(c.handshake(second));
    const std::string b_text = b.identity.text();
    const std::string c_text = c.identity.text();
    // Not a session packet but a plain signed envelope with a target, so no circuit or hop session
    // is needed. Both named strings must outlive these calls, as the target is passed as a view.
    const auto to_b = signed_block_envelope(a.identity, {1}, kCheap, 37, std::string_view(b_text));
    const auto to_c = signed_block_envelope(a.identity, {2}, kCheap, 37, std::string_view(c_text));
    first.receive(a.connection, *to_b, session::SessionClock::now());
    // c is attached to the other relay, so this one travels over the link, whereas the message to
    // b stays within the first relay.
    first.receive(a.connection, *to_c, session::SessionClock::now());
    // Two messages: the handshake answer and then the forwarded envelope, unchanged.
    ASSERT_EQ(b.inbox->size(), 2u);
    EXPECT_EQ(b.inbox->back(), *to_b);
    ASSERT_EQ(c.inbox->size(), 2u);
    EXPECT_EQ(c.inbox->back(), *to_c);

    // Before its handshake a client is not attached and nothing reaches it.
    TestClient late(34, second);
    const std::string late_text = late.identity.text();
    first.receive(a.connection, *signed_block_envelope(a.identity, {3}, kCheap, 37, std::string_view(late_text)),
                  session::SessionClock::now());
    EXPECT_TRUE(late.inbox->empty());
    // The refusal is recorded at the second relay, which shows that the first passed the envelope
    // over the link and the search for the target ended there.
    EXPECT_EQ(second.refusals().back().kind, RefusalKind::NoRoute);
}

// What a client's notices say: each node's identity, whether it is a
// relay, its address and its relay, as our reader reads them.
std::vector<std::string> joined(const TestClient& client, const RelayNode& sender) {
    // Keeps the order in which the notices came, which the tests compare. A notice that fails
    // verification or cannot be read fails the test and is left out of the list.
    std::vector<std::string> out;
    for (const auto& notice : *client.notices) {
        const auto verified = wire::verify_signed_envelope(notice);
        EXPECT_TRUE(verified);
        if (!verified) continue;
        // The signer is the relay that sent the notice, even when the notice tells of another
        // node.
        EXPECT_EQ(verified->envelope.pub_key, sender.identity_text());
        // Sent on the client's own connection: a direct notice, no target.
        EXPECT_FALSE(verified->envelope.target);
        const auto block = wire::parse_block_view(verified->envelope.data);
        const auto node = korvane::relay::dht::gossip::read_node_record(0, block->data());
        EXPECT_TRUE(node);
        if (!node) continue;
        out.push_back(node->pub_key.substr(0, 4) +
                      (node->node_type == korvane::relay::dht::gossip::NodeType::Relay ? " relay " : " client ") +
                      node->address.value_or("-") + " " + node->home_relay.value_or("-").substr(0, 4));
    }
    return out;
}

TEST(RelayNodeNotices, ClientsHearOfTheRelaysAndOfEachOtherWhenTheyAttach) {
    RelayNodeOptions first_options = relay_options(1);
    RelayNodeOptions second_options = relay_options(2);
    second_options.address = "127.0.0.2:8888";
    RelayNode first(first_options);
    RelayNode second(second_options);
    RelayNode::link(first, second);
    TestClient a(51, first);
    ASSERT_TRUE(a.handshake(first));
    const auto short_name = [](const std::string& text) { return text.substr(0, 4); };
    const std::string r1 = short_name(first.identity_text());
    const std::string r2 = short_name(second.identity_text());
    // The relay a client attaches to comes first and the linked one after it. No client is listed
    // yet, as nobody else is attached.
    EXPECT_EQ(joined(a, first),
              (std::vector<std::string>{r1 + " relay 127.0.0.1:8888 -", r2 + " relay 127.0.0.2:8888 -"}));

    TestClient b(52, second);
    ASSERT_TRUE(b.handshake(second));
    const std::string a_name = short_name(a.identity.text());
    const std::string b_name = short_name(b.identity.text());
    // The same order seen from the other side: b's own relay, then the first relay, then a, which
    // attached earlier at the other end of the link. A client's notice has no address but does
    // name its relay.
    EXPECT_EQ(joined(b, second),
              (std::vector<std::string>{r2 + " relay 127.0.0.2:8888 -", r1 + " relay 127.0.0.1:8888 -",
                                        a_name + " client - " + r1}));
    ASSERT_EQ(a.notices->size(), 3u) << "the client attached first hears of the newcomer";
    // Drops the two relay notices already checked, leaving the one about b. The assertion above
    // guarantees three entries, so the range is valid.
    a.notices->erase(a.notices->begin(), a.notices->begin() + 2);
    EXPECT_EQ(joined(a, first), (std::vector<std::string>{b_name + " client - " + r2}));
}

}  // namespace
}  // namespace korvane::testbed::relay_node
