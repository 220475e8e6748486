// The level-2 test relay: a loopback relay that speaks the relay protocol
// to our client, for the circuit and session tests. It has no input or
// output of its own: a transport (the QUIC test relay, or a test directly)
// hands it each message a connection carried and gives it, per connection,
// a function that sends one message back. Time comes from the caller.
//
// What it does:
// - an Ed25519 identity from a test seed;
// - the channel handshake: it checks a client's opening (command 1 or 2,
//   phase Opening, role Client, bound to the connection's exporter) and
//   answers with phase Answer, role Relay, the client's challenge echoed,
//   the client as expected peer, its announcement and the bandwidth
//   assignment the test set; the client is then attached to this relay.
//   An opening comes as the connection's first message, answered as a
//   message, or as a request on a stream of its own (`receive_request`),
//   answered on that stream; a connection may carry openings of further
//   identities, and the same identity may open again. A test may script the
//   answers (`set_answer_script`): any bytes, or none at all;
// - session packets (session envelopes at the hop stage): the layer named by
//   `circuit_hop` is read, its hop session looked up by `hop_session_id`,
//   the hop's proof (the proof at the layer's hop index) checked with the
//   block digest, the BLAKE3 of the layer's bytes and the hop index, the
//   sequence recorded in the session's replay window, the layer opened with
//   the session's cipher, and the envelope forwarded;
// - routed blocks on a circuit (a signed onion layer in `circuit_hop`, or
//   the block's one route entry for the first relay): the layer's
//   `layer_signature` by the block's author is checked, the layer opened
//   with the relay's identity, the hop set-up request it carries answered
//   (kind 1: a challenge offer with a fresh 32-byte token, sealed to the
//   owner and signed; kind 2: the session certificate read against that
//   offer, answered with the recipient confirmation), and, when the round's
//   request names this relay as endpoint, the endpoint proof signed;
// - peer-joined notices (command 25, a node record in a block the relay
//   signs, sent on the client's own connection without a target): a client that attaches hears of the relay
//   itself, its linked relays and every client attached to them; the
//   clients already attached hear of the newcomer;
// - signed envelopes with a `target` (peer-session control, command 37,
//   acknowledgements, anything else) forwarded to the attached client of
//   that identity, here or at a linked relay;
// - with `keep_for_absent`, a mailbox: a message for a client that is not
//   attached (a targeted envelope nobody takes, or a routed block whose last
//   layer names an absent client) is kept, addressed to that client; when
//   the client attaches (and again on `hand_over_kept`, also to a further
//   identity of a connection), each kept message goes to it as a mailbox
//   delivery (command 34, signed by the relay, a MailboxDelivery of a fresh 32-byte
//   id and the kept envelope, addressed to the client) on a bidirectional
//   stream of the relay's. The answer must be the client's receipt: a
//   signed envelope whose signature and proof of work verify, signed by
//   the client, whose block names that id; then the message is deleted,
//   else it stays and the refusal is recorded.
//
// Where the protocol leaves a choice to relays, this relay chooses:
// - a hop forwards the session envelope with `pub_key`, `data` and the
//   proofs unchanged, the next inner layer in `circuit_hop`; the last hop
//   (a layer without an inner layer) hands the envelope to the attached
//   client its layer names, in `target`;
// - the next hop is a linked relay named by its identity text;
// - hop sessions are the recipient half of session authentication under
//   the hop's context, from a kind-2 request or `accept_hop_session`;
// - a routed block is forwarded with `data`, signatures and command
//   unchanged and the next layer in `circuit_hop` (none after the innermost
//   layer), to the attached client or linked relay its layer names;
// - a hop's receipt travels on with the round in `circuit_proof`, as a
//   circuit verification response holding the receipts so far; the
//   endpoint adds its proof (phases 1 and 2) or puts the bare endpoint proof
//   there (phase 0) and the block goes back along the rest of the route;
// - a hop's challenge offer names the plain BLAKE3 of the block bytes it
//   received;
// - a routed block without a command that the last layer hands to an
//   attached client names that client in `target`, as a session packet
//   does.
//
// Relay-to-relay transport is not part of the system: two relays are
// linked in process (`link`). Logs name connections by a process-wide
// counter, never by an address. Every call may come from any thread; a
// relay never holds its lock while it sends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/api/bandwidth_assignment.hpp"
#include "relay/api/channel_binding.hpp"
#include "relay/api/channel_handshake.hpp"
#include "relay/config/network_config.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/pow/difficulty.hpp"
#include "relay/session/circuit_verification.hpp"
#include "relay/session/session_authentication.hpp"
#include "relay/session/session_envelope.hpp"
#include "relay/wire/wire_envelope.hpp"

namespace korvane::testbed::relay_node {

namespace config = korvane::relay::config;
namespace api = korvane::relay::api;
namespace crypto = korvane::relay::crypto;
namespace session = korvane::relay::session;

// A connection's name in the relay's tables and logs: a counter shared by
// every relay of the process, from 1.
using ConnectionId = std::uint64_t;
ConnectionId next_connection_id();

// Sends one message on a connection (a unidirectional stream of its own,
// for the QUIC transport).
using Sender = std::function<void(std::vector<std::uint8_t>)>;
// Asks a connection's client something on a bidirectional stream of the
// relay's; the callback hears the client's answer.
using Exchange =
    std::function<void(std::vector<std::uint8_t>, std::function<void(std::vector<std::uint8_t>)> on_answer)>;

// Why the relay dropped a message it received.
enum class RefusalKind : std::uint8_t {
    NotAnEnvelope,   // neither a session envelope nor a wire envelope
    SignedEnvelope,  // the signed-envelope check refused it
    Handshake,       // the opening failed the channel handshake check
    NotAttached,     // anything but an opening before the handshake
    HopLayer,        // the layer could not be read, or names no hop proof
    UnknownSession,  // no hop session of that id
    HopProof,        // the hop's proof did not verify
    Replay,          // the sequence was seen before
    LayerOpening,    // the layer did not open under the session
    NoRoute,         // nobody to forward to
    Fault,           // the test's fault dropped it
    Receipt,         // a mailbox receipt that did not verify
};

std::string_view text(RefusalKind kind);

// The node record of a peer notice: the node's identity text, its type
// (relay or client), its address and the relay it is attached to.
std::vector<std::uint8_t> node_record(std::string_view identity, bool relay, std::optional<std::string_view> address,
                                      std::optional<std::string_view> home_relay);

struct Refusal {
    ConnectionId connection = 0;
    RefusalKind kind = RefusalKind::NotAnEnvelope;
    std::string detail;
};

// What the relay does to its own hop set-up receipt.
enum class ReceiptFault : std::uint8_t {
    None,
    Drop,       // no receipt
    Duplicate,  // its receipt twice
    Add,        // its receipt and one for a request nobody sent
    Stray,      // its answer under a request id nobody sent, in place of its own
};

// What the relay does with a round it answers as the endpoint.
enum class RoundFault : std::uint8_t {
    None,
    Withhold,  // never returned
    Hold,      // returned only when the test calls `release_held_rounds`
};

// What becomes of a packet the relay forwards: sent on, dropped, sent twice
// at once, or sent on with its copy held back until the relay forwards its
// next packet (so the copy comes after whatever the first one set off).
enum class PacketFate { Forward, Drop, Duplicate, DuplicateAfterNext };

// A packet the relay is about to forward, as its fate hook sees it.
struct ForwardedPacket {
    enum class Kind : std::uint8_t {
        SessionPacket,
        // A routed block the last layer hands to an attached client
        // (circuit set-up rounds excepted).
        RoutedBlock,
    };
    Kind kind = Kind::SessionPacket;
    // Counted over the packets of its kind this relay received (0: the
    // first); routed blocks over those it hands to clients.
    std::size_t ordinal = 0;
    // The next relay or the client it goes to.
    std::string_view next_hop;
};

struct RelayFaults {
    // Session packets, counted over those this relay received (0: the first).
    std::optional<std::size_t> drop_session_packet;
    // Forwarded twice (the next relay or client sees the copy too).
    std::optional<std::size_t> replay_session_packet;
    // Decides what becomes of every other session packet and every routed
    // block handed to a client that the relay forwards (a seeded loss and
    // duplication, say). Runs under the relay's lock, so it must not call
    // the relay.
    std::function<PacketFate(const ForwardedPacket&)> packet_fate;
    ReceiptFault receipt = ReceiptFault::None;
    // The challenge offer's signed bytes are changed after signing.
    bool tamper_challenge = false;
    // The challenge offer names another block's digest than the one received.
    bool offer_other_block = false;
    RoundFault round = RoundFault::None;
    // The round fault applies to rounds of this set-up phase only; to every
    // round when none.
    std::optional<session::CircuitSetupPhase> round_phase = std::nullopt;
    // Sees every signed envelope the relay forwards by its target, before it
    // leaves: the bytes to forward instead, or none to drop it. Runs under
    // the relay's lock, so it must not call the relay.
    std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)> targeted;
};

struct RelayNodeOptions {
    std::array<std::uint8_t, 32> seed{};
    // The address the relay's node records name ("host:port").
    std::string address = "127.0.0.1:8888";
    // The port the relay announces in its handshake answer.
    std::uint16_t listening_port = 8888;
    bool publicly_discoverable = true;
    // The initial assignment the answer grants; none when absent.
    std::optional<api::BandwidthAssignmentRecord> assignment;
    // The proof of work of the blocks the relay authors.
    korvane::relay::pow::Difficulty difficulty{.express = true, .n_bits = 1, .hash_len_chars = 32};
    RelayFaults faults;
    // Keep messages for clients that are not attached (the mailbox).
    bool keep_for_absent = false;
};

// An opening the relay checked, with the answer it would give.
struct ScriptedOpening {
    ConnectionId connection = 0;
    std::string client_identity;
    api::ChannelHandshakeRecord answer;
    // The answer's envelope, as the relay would send it.
    std::vector<std::uint8_t> envelope;
};

// What the relay answers instead: any bytes (the envelope as it is counts as
// the relay's own answer and attaches the client), or none to leave the
// opening unanswered. Runs under the relay's lock, so it must not call the
// relay.
using AnswerScript = std::function<std::optional<std::vector<std::uint8_t>>(const ScriptedOpening&)>;

// A bandwidth assignment a test can grant as it is.
api::BandwidthAssignmentRecord test_bandwidth_assignment();

// The cheapest handshake price, express with one bit, for the client's
// side of both handshakes: clients of a test relay set up in milliseconds.
config::DifficultySettings one_bit_handshake_difficulty();

class RelayNode {
public:
    explicit RelayNode(RelayNodeOptions options);
    RelayNode(const RelayNode&) = delete;
    RelayNode& operator=(const RelayNode&) = delete;

    const crypto::IdentityKey& identity() const { return identity_; }
    std::string identity_text() const { return identity_.text(); }

    // A client connected; `binding` is its TLS session as the relay sees
    // it (the exporter of the relay's side).
    ConnectionId accept_client(std::shared_ptr<const api::ChannelBindingSource> binding, Sender send);
    // How to ask the connection's client something (mailbox deliveries).
    void set_exchange(ConnectionId connection, Exchange exchange);
    // The connection ended: its client is no longer attached.
    void close(ConnectionId connection);
    // Links two relays in process, each the other's neighbour.
    static void link(RelayNode& a, RelayNode& b);
    // Undoes `link`: neither sends to the other from now on.
    static void unlink(RelayNode& a, RelayNode& b);

    // One message a connection carried, received at `now`.
    void receive(ConnectionId from, std::span<const std::uint8_t> bytes, session::SessionInstant now);
    // One request a connection carried on a stream of its own: a channel
    // handshake opening, whose answer goes to `reply`. A refused opening is
    // answered with nothing (an empty answer).
    void receive_request(ConnectionId from, std::span<const std::uint8_t> bytes, session::SessionInstant now,
                         Sender reply);
    // From the next opening on; none for the relay's own answers.
    void set_answer_script(AnswerScript script);

    // The recipient half of a hop session: checks the owner's certificate
    // against what the relay expects and keeps the session; the recipient
    // confirmation to send back.
    std::expected<session::Bytes32, std::string> accept_hop_session(const session::PendingSessionEstablishment& pending,
                                                                    std::span<const std::uint8_t> certificate,
                                                                    session::SessionInstant now);
    // What a pending establishment with this relay as recipient expects.
    session::PendingSessionEstablishment pending_hop_session(const crypto::ParsedPublicKey& owner,
                                                             const session::SessionBindingParameters& binding,
                                                             const session::Bytes32& challenge,
                                                             session::SessionInstant expiry) const;

    // The faults from the next message on.
    void set_faults(RelayFaults faults);

    // Copies, in the order they happened.
    std::vector<Refusal> refusals() const;
    // The identity texts attached to this relay (a connection's further
    // identities after its first).
    std::vector<std::string> attached_clients() const;
    // Requests received, answered or not.
    std::size_t requests() const;
    std::size_t forwarded_session_packets() const;
    // Those of them passed to a linked relay.
    std::size_t session_packets_to_links() const;
    // Routed blocks this relay opened its layer of and passed on (a round
    // passes a relay once on the way out and once on the way back, its
    // endpoint once).
    std::size_t routed_blocks() const;
    // Rounds of `phase` that ended at this relay as their endpoint, withheld
    // and held ones included.
    std::size_t ended_rounds(session::CircuitSetupPhase phase) const;
    // Rounds held by the Hold fault, returned now; how many.
    std::size_t release_held_rounds();
    std::size_t held_rounds() const;
    // Hands what is kept for `identity` over again, as mailbox deliveries
    // to the connection it is attached on (as its client or a further
    // identity); how many went out.
    std::size_t hand_over_kept(std::string_view identity);
    // Messages kept for `identity`, delivered or not.
    std::size_t kept_messages(std::string_view identity) const;
    // Receipts that verified, each deleting its message.
    std::size_t accepted_receipts() const;

private:
    struct Client {
        std::shared_ptr<const api::ChannelBindingSource> binding;
        Sender send;
        std::optional<std::string> identity;  // once the handshake passed
        std::vector<std::string> further_identities;
        Exchange exchange;
    };
    struct KeptMessage {
        std::array<std::uint8_t, 32> id{};
        std::vector<std::uint8_t> envelope;
    };
    struct Link {
        RelayNode* peer = nullptr;
        ConnectionId connection = 0;  // the peer's connection id for this relay
    };
    struct Delivery {
        Sender send;
        std::vector<std::uint8_t> bytes;
    };

    // The handlers run under the lock and queue what they send.
    // A session packet comes decoded (its data hashed, its tables checked)
    // by the one decode that told it from a signed envelope.
    void on_session_envelope(ConnectionId from, std::span<const std::uint8_t> bytes,
                             const session::SessionEnvelope& envelope, session::SessionInstant now,
                             std::vector<Delivery>& out);
    void on_signed_envelope(ConnectionId from, std::span<const std::uint8_t> bytes, std::vector<Delivery>& out);
    // Queues a forwarded packet as its fate says (not dropped), with the
    // copy an earlier packet held back after it.
    void queue_forward(Delivery delivery, PacketFate fate, std::vector<Delivery>& out);
    void on_routed_block(ConnectionId from, const korvane::relay::wire::EnvelopeView& envelope,
                         const crypto::ParsedPublicKey& author, std::vector<Delivery>& out);
    // The receipt answering a hop set-up request, or the refusal's text.
    std::expected<session::HopSetupReceipt, std::string> answer_hop_setup(const crypto::ParsedPublicKey& owner,
                                                                          std::span<const std::uint8_t> request,
                                                                          const session::Bytes32& block_digest,
                                                                          session::SessionInstant now);
    // Who gets what is sent to `identity`: its attached client, or the
    // linked relay of that identity.
    Sender sender_to(std::string_view identity) const;
    // Queues the peer-joined notices of a client that attached here.
    void announce_attachment(const std::string& client, Sender send, std::vector<Delivery>& out);
    // A client attached at a linked relay: remembered, and announced to the
    // clients attached here.
    void on_remote_attachment(const std::string& relay, const std::string& client);
    // A notice to `client` that `node` joined.
    std::optional<std::vector<std::uint8_t>> peer_joined_notice(std::string_view client, std::string_view node,
                                                                bool relay, std::optional<std::string_view> address,
                                                                std::optional<std::string_view> home_relay) const;
    // `request`: the opening came on a stream of its own, which a refusal
    // must end too.
    void on_opening(ConnectionId from, Client& client, std::span<const std::uint8_t> bytes, const Sender& answer_to,
                    bool request, std::vector<Delivery>& out);
    void refuse(ConnectionId from, RefusalKind kind, std::string detail);
    // Keeps a message for the absent `identity`: the envelope's block and
    // signatures under a target naming it.
    void keep(const std::string& identity, const korvane::relay::wire::EnvelopeView& envelope);
    // Queues the mailbox deliveries of what is kept for `identity`, one of
    // the client's identities.
    void deliver_kept(ConnectionId connection, const Client& client, const std::string& identity,
                      std::vector<Delivery>& out);
    void on_receipt(ConnectionId connection, const std::string& identity, const std::array<std::uint8_t, 32>& id,
                    std::span<const std::uint8_t> answer);

    RelayNodeOptions options_;
    crypto::IdentityKey identity_;
    mutable std::mutex lock_;
    std::map<ConnectionId, Client> clients_;
    std::map<std::string, Link, std::less<>> links_;  // by the peer relay's identity text
    std::map<session::Bytes32, std::shared_ptr<session::AcceptedSession>> hop_sessions_;
    // A challenge offer waiting for its certificate until `deadline`; the
    // session it becomes lives until the establishment's expiry.
    struct PendingOffer {
        session::PendingSessionEstablishment establishment;
        session::SessionInstant deadline;
    };
    // By the hop's context.
    std::map<session::Bytes32, PendingOffer> offers_;
    std::vector<Delivery> held_;
    // The copy a `DuplicateAfterNext` packet left, sent after the next one.
    std::optional<Delivery> held_copy_;
    // Clients attached at linked relays: identity text to relay identity.
    std::map<std::string, std::string, std::less<>> remote_clients_;
    std::map<std::string, std::string, std::less<>> link_addresses_;
    AnswerScript answer_script_;
    std::size_t requests_ = 0;
    std::vector<Refusal> refusals_;
    std::size_t session_packets_ = 0;
    std::size_t forwarded_ = 0;
    std::size_t forwarded_to_links_ = 0;
    std::size_t routed_blocks_ = 0;
    std::size_t routed_to_clients_ = 0;
    std::map<session::CircuitSetupPhase, std::size_t> ended_rounds_;
    std::map<std::string, std::vector<KeptMessage>, std::less<>> mailbox_;
    std::size_t accepted_receipts_ = 0;
};

}  // namespace korvane::testbed::relay_node
