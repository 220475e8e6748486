/*
 * Takes bytes from client connections and linked nodes, decides under `lock_` what to do with
 * them, and queues the result as `Delivery` entries that run once the lock is released. A
 * connection's first signed envelope must be a channel opening. Later ones are delivered by target
 * or, like session packets, lose one onion layer and go on to the next hop. Hop sessions are set
 * up through routed blocks: a challenge request leaves an entry in `offers_`, the certificate that
 * follows turns it into an entry in `hop_sessions_`, and session packets are checked against that.
 * Failures are not returned to the sender but recorded through `refuse`.
 */
#include "testbed/relay_node/relay_node.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/logging/logger.hpp"
#include "relay/circuit/session_verification.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/secure_random.hpp"
#include "relay/crypto/session_cipher_record.hpp"
#include "relay/schema/generated/circuit_hop_generated.h"
#include "relay/schema/generated/node_record_generated.h"
#include "relay/schema/generated/wire_envelope_generated.h"
#include "relay/session/session_envelope.hpp"
#include "relay/transport/mailbox_delivery.hpp"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/signed_envelope_verification.hpp"
#include "testbed/relay_node/channel_answer.hpp"
#include "testbed/relay_node/circuit_setup.hpp"

namespace korvane::testbed::relay_node {

namespace {

constexpr const char* kLogTarget = "testbed::relay_node";

namespace wire = korvane::relay::wire;
namespace schema = korvane::relay::schema;

// The peer-joined notice's command.
constexpr std::uint16_t kPeerJoinedCommand = 25;
// A mailbox delivery's command.
constexpr std::uint16_t kMailboxDeliveryCommand = 34;

// How long a challenge offer waits for its certificate.
constexpr auto kOfferLifetime = std::chrono::seconds(60);
// How long a hop session lives: a relay's longest, which a client's request
// never exceeds.
constexpr auto kHopSessionLifetime = korvane::relay::circuit::kHopSessionLifetimeCap;

}  // namespace

// One counter serves the whole process, so an id handed to a link can't equal the id of a client
// on either node. `on_signed_envelope` depends on this, since it tells links from clients by
// looking the id up in `clients_`.
ConnectionId next_connection_id() {
    static std::atomic<ConnectionId> counter{0};
    // The first id is 1, as `fetch_add` returns the value before the addition. Relaxed order is
    // enough because the ids need to be distinct and order no other memory.
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// at a new kind. The final return serves values outside the enum.
std::string_view text(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::NotAnEnvelope: return "not an envelope";
        case RefusalKind::SignedEnvelope: return "signed envelope refused";
        case RefusalKind::Handshake: return "channel handshake refused";
        case RefusalKind::NotAttached: return "message before the channel handshake";
        case RefusalKind::HopLayer: return "unreadable hop layer";
        case RefusalKind::UnknownSession: return "unknown hop session";
        case RefusalKind::HopProof: return "hop proof refused";
        case RefusalKind::Replay: return "replayed session packet";
        case RefusalKind::LayerOpening: return "hop layer did not open";
        case RefusalKind::NoRoute: return "no route to the next hop";
        case RefusalKind::Fault: return "dropped by a fault";
        case RefusalKind::Receipt: return "mailbox receipt refused";
    }
    return "not an envelope";
}

config::DifficultySettings one_bit_handshake_difficulty() {
    return config::DifficultySettings{.mode = config::PowModeCode::express,
                                      .t_cost = 1,
                                      .m_cost = 8,
                                      .p_cost = 1,
                                      .n_bits = 1,
                                      .hash_len_chars = 32,
                                      .compression_level = 0,
                                      .compression_type = 0};
}

api::BandwidthAssignmentRecord test_bandwidth_assignment() {
    api::BandwidthAssignmentRecord record;
    record.difficulty = {.express = true, .n_bits = 1, .hash_len_chars = 32};
    // 12,500,000 bytes per second is 100 Mbit/s. The total equals the upload and the download
    // figure and is not their sum.
    record.total_bytes_per_second = 12'500'000;
    record.upload_bytes_per_second = 12'500'000;
    record.download_bytes_per_second = 12'500'000;
    record.generation = 1;
    record.valid_for_milliseconds = 60'000;
    record.work_quantum_bytes = 65'536;
    return record;
}

// Members are initialized in the order of their declaration, so `options_` has to be declared
// before `identity_`, which reads the seed from it after the move. The same seed is used for the
// whole life of the node.
RelayNode::RelayNode(RelayNodeOptions options)
    : options_(std::move(options)), identity_(crypto::IdentityKey::from_seed(options_.seed)) {}

// The client starts without an identity, and that absence is what makes `on_signed_envelope` treat
// its next signed envelope as a channel opening. The binding source is kept because the opening is
// answered against it later.
ConnectionId RelayNode::accept_client(std::shared_ptr<const api::ChannelBindingSource> binding, Sender send) {
    const ConnectionId id = next_connection_id();
    const std::lock_guard guard(lock_);
    clients_.emplace(id, Client{std::move(binding), std::move(send), std::nullopt, {}, {}});
    KLOG_DEBUG(kLogTarget, "relay accepted a client connection", platform::logging::field("connection", id));
    return id;
}

// Gives the connection a way to send a request and get its answer, which `deliver_kept` needs. Set
// it before the client's opening arrives: otherwise the kept messages are skipped at attachment
// and wait for `hand_over_kept`. An unknown connection is ignored.
void RelayNode::set_exchange(ConnectionId connection, Exchange exchange) {
    const std::lock_guard guard(lock_);
    if (const auto found = clients_.find(connection); found != clients_.end())
        found->second.exchange = std::move(exchange);
}

// Forgets the connection and the identities attached through it. Kept messages are stored by
// identity and hop sessions by session id, so both outlast the connection.
void RelayNode::close(ConnectionId connection) {
    const std::lock_guard guard(lock_);
    clients_.erase(connection);
}

// Both directions are set up here, each with its own connection id. A link holds a bare pointer to
// the peer, so the nodes must be unlinked before either is destroyed. Clients that are already
// attached get no notice of the new link, since notices go out when a client attaches.
void RelayNode::link(RelayNode& a, RelayNode& b) {
    const ConnectionId a_to_b = next_connection_id();  // b's name for the link from a
    const ConnectionId b_to_a = next_connection_id();
    {
        // The two locks are taken one after the other and not nested, so two threads linking the
        // same pair in opposite order can't deadlock. For a moment one side knows the link and the
        // other doesn't.
        const std::lock_guard guard(a.lock_);
        // The id stored beside `&b` is the one `a` passes to `b.receive`, so `b` records its
        // refusals of messages from `a` under `a_to_b`.
        a.links_[b.identity_text()] = Link{&b, a_to_b};
        a.link_addresses_[b.identity_text()] = b.options_.address;
    }
    const std::lock_guard guard(b.lock_);
    b.links_[a.identity_text()] = Link{&a, b_to_a};
    b.link_addresses_[a.identity_text()] = a.options_.address;
}

// Erasing a name that isn't there changes nothing, so a pair may be unlinked more than once, for
// example when both owners do it as they go. The locks are taken in turn, as in `link`.
void RelayNode::unlink(RelayNode& a, RelayNode& b) {
    {
        const std::lock_guard guard(a.lock_);
        a.links_.erase(b.identity_text());
        a.link_addresses_.erase(b.identity_text());
    }
    const std::lock_guard guard(b.lock_);
    b.links_.erase(a.identity_text());
    b.link_addresses_.erase(a.identity_text());
}

std::vector<std::uint8_t> node_record(std::string_view identity, bool relay, std::optional<std::string_view> address,
                                      std::optional<std::string_view> home_relay) {
    // A FlatBuffers string or vector can't be created while a table is being built, so the parts
    // are made first and the table last. A null offset leaves its optional field out of the
    // record.
    flatbuffers::FlatBufferBuilder builder;
    const auto key = builder.CreateString(identity);
    const auto where = address ? builder.CreateString(*address) : flatbuffers::Offset<flatbuffers::String>();
    const auto home = home_relay ? builder.CreateString(*home_relay) : flatbuffers::Offset<flatbuffers::String>();
    // Fresh random bytes give two records about the same node different event ids.
    std::array<std::uint8_t, 16> event{};
    crypto::fill_secure_random(event);
    const auto event_id = builder.CreateVector(event.data(), event.size());
    builder.Finish(schema::CreateNodeRecord(builder, key, relay ? schema::NodeType::Relay : schema::NodeType::Client,
                                            where, home, event_id));
    // The bytes are copied out because the buffer belongs to the builder, which ends with this
    // function.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// Builds a node record and wraps it in an envelope signed by this relay. When the envelope can't
// be built the result is empty, and the callers leave that one notice out and carry on.
std::optional<std::vector<std::uint8_t>> RelayNode::peer_joined_notice(
    std::string_view client, std::string_view node, bool relay, std::optional<std::string_view> address,
    std::optional<std::string_view> home_relay) const {
    // Sent on the client's own connection: a direct notice names no target
    // (a target marks a message that was routed to the client).
    static_cast<void>(client);
    auto envelope = signed_block_envelope(identity_, node_record(node, relay, address, home_relay), options_.difficulty,
                                          kPeerJoinedCommand, std::nullopt);
    if (!envelope) return std::nullopt;
    return std::move(*envelope);
}

// Tells the newcomer who is here and tells the others about the newcomer. The caller holds
// `lock_`, so nothing is sent from here. With one link and client B attached, a new client C is
// told of this relay, the linked relay and B, in that order, then of known remote clients; B is
// told of C, and the linked node is told that C attached here.
void RelayNode::announce_attachment(const std::string& client, Sender send, std::vector<Delivery>& out) {
    const std::string self = identity_text();
    std::vector<std::vector<std::uint8_t>> notices;
    const auto add = [&](auto notice) {
        if (notice) notices.push_back(std::move(*notice));
    };
    add(peer_joined_notice(client, self, true, options_.address, std::nullopt));
    for (const auto& [relay, address] : link_addresses_)
        add(peer_joined_notice(client, relay, true, address, std::nullopt));
    for (const auto& [id, attached] : clients_) {
        // This skips connections that haven't finished their opening and also the newcomer itself,
        // whose identity is already set by now. A second connection with the same identity is
        // skipped too.
        if (attached.identity && *attached.identity != client) {
            add(peer_joined_notice(client, *attached.identity, false, std::nullopt, self));
            if (auto notice = peer_joined_notice(*attached.identity, client, false, std::nullopt, self)) {
                out.push_back({attached.send, std::move(*notice)});
            }
        }
    }
    for (const auto& [remote, relay] : remote_clients_)
        add(peer_joined_notice(client, remote, false, std::nullopt, relay));
    for (auto& notice : notices)
        out.push_back({send, std::move(notice)});
    // The call into the peer is wrapped as a delivery with empty bytes so that it runs after
    // `lock_` is released. Made here directly, it would take the peer's lock while holding this
    // one, and two relays announcing to each other could deadlock.
    for (const auto& [name, link] : links_) {
        RelayNode* peer = link.peer;
        out.push_back(
            {[peer, self, client](std::vector<std::uint8_t>) { peer->on_remote_attachment(self, client); }, {}});
    }
}

// Records which relay the client is at and passes the news to the clients attached here. It isn't
// handed on to this node's own links, so an attachment is announced across one link and no
// further. A later announcement for the same client replaces the earlier relay.
void RelayNode::on_remote_attachment(const std::string& relay, const std::string& client) {
    std::vector<Delivery> out;
    {
        const std::lock_guard guard(lock_);
        remote_clients_[client] = relay;
        for (const auto& [id, attached] : clients_) {
            if (!attached.identity) continue;
            if (auto notice = peer_joined_notice(*attached.identity, client, false, std::nullopt, relay)) {
                out.push_back({attached.send, std::move(*notice)});
            }
        }
    }
    for (auto& delivery : out)
        delivery.send(std::move(delivery.bytes));
}

// Decoding has three outcomes: an error means the bytes are no envelope, a value means a session
// packet, and success without a value means the bytes are to be read as a signed envelope.
void RelayNode::receive(ConnectionId from, std::span<const std::uint8_t> bytes, session::SessionInstant now) {
    std::vector<Delivery> out;
    {
        const std::lock_guard guard(lock_);
        const auto decoded = session::decode_session_envelope(bytes);
        if (!decoded) {
            refuse(from, RefusalKind::NotAnEnvelope, session::to_string(decoded.error()));
        } else if (decoded->has_value()) {
            on_session_envelope(from, bytes, **decoded, now, out);
        } else {
            on_signed_envelope(from, bytes, out);
        }
    }
    // The lock is released by now. A link's sender calls the peer's `receive` on this same thread,
    // and that node may in turn call back into this one, which could deadlock if `lock_` were
    // still held.
    for (auto& delivery : out)
        delivery.send(std::move(delivery.bytes));
}

// The signature is checked before anything else, so the branches below work on an envelope whose
// signer is known. They are tried in this order: channel opening, circuit layer, local target,
// link.
void RelayNode::on_signed_envelope(ConnectionId from, std::span<const std::uint8_t> bytes, std::vector<Delivery>& out) {
    const auto verified = wire::verify_signed_envelope(bytes);
    if (!verified) {
        refuse(from, RefusalKind::SignedEnvelope, wire::message(verified.error()));
        return;
    }
    const auto client = clients_.find(from);
    // An id that isn't in `clients_` is taken to be a link's. Such a sender has no opening to
    // make, and its targeted messages may go to local clients only.
    const bool from_link = client == clients_.end();
    if (!from_link && !client->second.identity) {
        on_opening(from, client->second, bytes, client->second.send, false, out);
        return;
    }
    const auto target = verified->envelope.target;
    // An envelope with a circuit layer is routed by that layer even if it also names a target. One
    // without a target has to carry its route in the block.
    if (verified->envelope.circuit_hop || !target) {
        on_routed_block(from, verified->envelope, verified->signer, out);
        return;
    }
    // Declared outside the `if` because `bytes` points into it until the function ends.
    std::optional<std::vector<std::uint8_t>> rewritten;
    // The hook gets the whole envelope and returns the bytes to send on, or nothing to drop it. It
    // runs under `lock_`, so it must not call methods of this node that take the lock. The target
    // was read beforehand, so changing it in the returned bytes doesn't change the routing here.
    if (options_.faults.targeted) {
        rewritten = options_.faults.targeted(bytes);
        if (!rewritten) {
            refuse(from, RefusalKind::Fault, "targeted envelope dropped");
            return;
        }
        bytes = *rewritten;
    }
    // A message from a linked relay is delivered here or nowhere, so that
    // two relays never hand one message back and forth.
    for (const auto& [id, attached] : clients_) {
        if (attached.identity == *target) {
            out.push_back({attached.send, {bytes.begin(), bytes.end()}});
            return;
        }
    }
    if (from_link) {
        refuse(from, RefusalKind::NoRoute, "target not attached here");
        return;
    }
    // The target is a linked relay itself, so the message goes to that one peer.
    if (const auto link = links_.find(*target); link != links_.end()) {
        RelayNode* peer = link->second.peer;
        const ConnectionId connection = link->second.connection;
        out.push_back({[peer, connection](std::vector<std::uint8_t> message) {
                           peer->receive(connection, message, session::SessionClock::now());
                       },
                       {bytes.begin(), bytes.end()}});
        return;
    }
    // This node doesn't look up where the target is attached, so a copy goes to each linked node.
    // A peer that has the client delivers it, and a peer that hasn't records `NoRoute`.
    for (const auto& [name, link] : links_) {
        RelayNode* peer = link.peer;
        const ConnectionId connection = link.connection;
        out.push_back({[peer, connection](std::vector<std::uint8_t> message) {
                           peer->receive(connection, message, session::SessionClock::now());
                       },
                       {bytes.begin(), bytes.end()}});
    }
    // With links in place the message has already been handed on, so keeping it as well could
    // deliver it twice. The mailbox is therefore reached from here only on a node with no links.
    if (!links_.empty()) return;
    if (options_.keep_for_absent) {
        keep(std::string(*target), verified->envelope);
        return;
    }
    refuse(from, RefusalKind::NoRoute, "target not attached");
}

// A request is treated as a channel opening whether or not the connection is attached already. An
// unknown connection gets an empty reply so that its stream ends, and it still counts in
// `requests_`.
void RelayNode::receive_request(ConnectionId from, std::span<const std::uint8_t> bytes, session::SessionInstant,
                                Sender reply) {
    std::vector<Delivery> out;
    {
        const std::lock_guard guard(lock_);
        ++requests_;
        const auto client = clients_.find(from);
        if (client == clients_.end()) {
            refuse(from, RefusalKind::NotAttached, "request on an unknown connection");
            out.push_back({std::move(reply), {}});
        } else {
            on_opening(from, client->second, bytes, reply, true, out);
        }
    }
    for (auto& delivery : out)
        delivery.send(std::move(delivery.bytes));
}

void RelayNode::set_answer_script(AnswerScript script) {
    const std::lock_guard guard(lock_);
    answer_script_ = std::move(script);
}

// Answers one channel opening and, if it is the connection's first, attaches the client. `request`
// tells whether the opening came as a request, whose refusal needs an empty answer, or as a plain
// message, whose refusal is only recorded. The caller holds `lock_`.
void RelayNode::on_opening(ConnectionId from, Client& client, std::span<const std::uint8_t> bytes,
                           const Sender& answer_to, bool request, std::vector<Delivery>& out) {
    AnswerSettings settings{.listening_port = options_.listening_port,
                            .publicly_discoverable = options_.publicly_discoverable,
                            .assignment = options_.assignment,
                            .difficulty = options_.difficulty};
    auto answer = answer_channel_opening(identity_, bytes, client.binding, settings);
    if (!answer) {
        refuse(from, RefusalKind::Handshake, std::move(answer.error()));
        // A request is still answered, so that its stream ends.
        if (request) out.push_back({answer_to, {}});
        return;
    }
    // The script sees the finished answer and chooses among three outcomes. No value sends
    // nothing, different bytes are sent in place of the answer, and in both cases the client stays
    // unattached. Returning the same envelope lets the normal path go on. The script runs under
    // `lock_`, so it must not call methods of this node that take it.
    if (answer_script_) {
        auto scripted =
            answer_script_(ScriptedOpening{from, answer->client_identity, answer->record, answer->envelope});
        if (!scripted) return;
        if (*scripted != answer->envelope) {
            out.push_back({answer_to, std::move(*scripted)});
            return;
        }
    }
    // Queued ahead of the notices and kept messages, so that the client is sent the answer to its
    // opening first.
    out.push_back({answer_to, std::move(answer->envelope)});
    // A further opening on an attached connection is answered, but its identity is only noted,
    // once, for `hand_over_kept` and `attached_clients`. It causes no notices, and messages
    // targeted at it aren't delivered to this connection, since the routing compares the first
    // identity.
    if (client.identity) {
        const auto& known = client.further_identities;
        if (*client.identity != answer->client_identity &&
            std::find(known.begin(), known.end(), answer->client_identity) == known.end()) {
            client.further_identities.push_back(std::move(answer->client_identity));
        }
        return;
    }
    KLOG_DEBUG(kLogTarget, "relay attached a client", platform::logging::field("connection", from));
    // The identity has to be stored before the two calls below, which both read it from the
    // client.
    client.identity = std::move(answer->client_identity);
    announce_attachment(*client.identity, client.send, out);
    deliver_kept(from, client, *client.identity, out);
}

// Stores the message under the absent client's identity. The envelope is rebuilt with an explicit
// target and without the circuit layer, circuit proof and ttl. The author's key, signature and
// data are carried over as they came.
void RelayNode::keep(const std::string& identity, const wire::EnvelopeView& envelope) {
    wire::WireEnvelopeFields fields{.pub_key = envelope.pub_key,
                                    .sig = envelope.sig,
                                    .data = envelope.data,
                                    .target = std::string_view(identity),
                                    .csig = envelope.csig,
                                    .cpub = envelope.cpub,
                                    .cmd = envelope.cmd};
    const auto kept = wire::build_wire_envelope(fields);
    const auto bytes = kept.bytes();
    KeptMessage message{{}, {bytes.begin(), bytes.end()}};
    // The random id is what the client's receipt must name before `on_receipt` removes the
    // message, so two kept copies of one envelope are acknowledged separately.
    crypto::fill_secure_random(message.id);
    mailbox_[identity].push_back(std::move(message));
    KLOG_DEBUG(kLogTarget, "relay kept a message for an absent client");
}

// Queues each kept message as a request to the client. Nothing is removed here: a message stays in
// the mailbox until its receipt is accepted, so calling this again before then sends it again. The
// caller holds `lock_`.
void RelayNode::deliver_kept(ConnectionId connection, const Client& client, const std::string& identity,
                             std::vector<Delivery>& out) {
    const auto kept = mailbox_.find(identity);
    if (kept == mailbox_.end() || !client.exchange) return;
    for (const KeptMessage& message : kept->second) {
        const auto delivery = korvane::relay::transport::build_mailbox_delivery(message.id, message.envelope);
        auto envelope = signed_block_envelope(identity_, delivery, options_.difficulty, kMailboxDeliveryCommand,
                                              std::string_view(identity));
        // A message whose envelope can't be built is skipped and stays in the mailbox, and the
        // others still go out.
        if (!envelope) continue;
        // The lambda runs after `lock_` is released, when the client entry or the mailbox may have
        // changed, so it captures copies and no references to either.
        Exchange exchange = client.exchange;
        const std::array<std::uint8_t, 32> id = message.id;
        out.push_back({[this, exchange, connection, identity, id](std::vector<std::uint8_t> request) {
                           exchange(std::move(request),
                                    [this, connection, identity, id](std::vector<std::uint8_t> answer) {
                                        on_receipt(connection, identity, id, answer);
                                    });
                       },
                       std::move(*envelope)});
    }
}

// Called with the client's answer to a delivery, outside the lock, so it takes the lock itself.
// The answer has to carry a valid signature, be signed by the identity the message was kept for,
// and name this message's id. If one of these fails, the message stays kept.
void RelayNode::on_receipt(ConnectionId connection, const std::string& identity, const std::array<std::uint8_t, 32>& id,
                           std::span<const std::uint8_t> answer) {
    const std::lock_guard guard(lock_);
    const auto verified = wire::verify_signed_envelope(answer);
    if (!verified) {
        refuse(connection, RefusalKind::Receipt, wire::message(verified.error()));
        return;
    }
    if (verified->signer.text() != identity) {
        refuse(connection, RefusalKind::Receipt, "receipt signed by another identity");
        return;
    }
    const auto block = wire::parse_block_view(verified->envelope.data);
    // A block that can't be parsed is turned into a receipt error, so that the single check below
    // covers both a bad block and a bad receipt.
    const auto named = block ? korvane::relay::transport::read_mailbox_receipt(block->data())
                             : std::unexpected(korvane::relay::transport::MailboxError{
                                   korvane::relay::transport::MailboxError::InvalidFlatBuffer{block.error()}});
    if (!named || *named != id) {
        refuse(connection, RefusalKind::Receipt, "receipt names another message");
        return;
    }
    auto& kept = mailbox_[identity];
    std::erase_if(kept, [&](const KeptMessage& message) { return message.id == id; });
    // This counts accepted receipts, not removed messages: a second valid receipt for the same id
    // removes nothing but is still counted.
    ++accepted_receipts_;
}

// Resends the kept messages of an identity to a connection that attached it, either first or
// through a further opening. The result is the number of deliveries queued, not of receipts: with
// three messages kept and one whose envelope can't be built, it is 2.
std::size_t RelayNode::hand_over_kept(std::string_view identity) {
    std::vector<Delivery> out;
    std::size_t handed = 0;
    {
        const std::lock_guard guard(lock_);
        for (const auto& [connection, client] : clients_) {
            const auto& further = client.further_identities;
            if (client.identity != identity && std::find(further.begin(), further.end(), identity) == further.end())
                continue;
            deliver_kept(connection, client, std::string(identity), out);
            handed = out.size();
            // The first matching connection is the one used, even when it has no exchange; the
            // result is then 0.
            break;
        }
    }
    for (auto& delivery : out)
        delivery.send(std::move(delivery.bytes));
    return handed;
}

std::size_t RelayNode::kept_messages(std::string_view identity) const {
    const std::lock_guard guard(lock_);
    const auto found = mailbox_.find(identity);
    return found == mailbox_.end() ? 0 : found->second.size();
}

std::size_t RelayNode::accepted_receipts() const {
    const std::lock_guard guard(lock_);
    return accepted_receipts_;
}

// Checks a session packet's hop proof against the stored session, opens the layer with the session
// cipher and sends the rest on. The caller holds `lock_`.
void RelayNode::on_session_envelope(ConnectionId from, std::span<const std::uint8_t> bytes,
                                    const session::SessionEnvelope& envelope, session::SessionInstant now,
                                    std::vector<Delivery>& out) {
    // Numbered from 0 before any check, so packets that are refused later use up a number too. The
    // packet faults below select packets by this number.
    const std::size_t ordinal = session_packets_++;
    if (envelope.target) {
        // A hop that peeled the last layer hands the packet to a client.
        for (const auto& [id, attached] : clients_) {
            if (attached.identity == *envelope.target) {
                out.push_back({attached.send, {bytes.begin(), bytes.end()}});
                return;
            }
        }
        refuse(from, RefusalKind::NoRoute, "session packet target not attached");
        return;
    }
    // A copy, so that the layer's tables are aligned for reading.
    const std::vector<std::uint8_t> layer(envelope.circuit_hop->begin(), envelope.circuit_hop->end());
    flatbuffers::Verifier verifier(layer.data(), layer.size());
    // Passing null means no file identifier is looked for; the check covers the structure, which
    // must hold before the fields are read in place.
    if (!verifier.VerifyBuffer<schema::EncryptedHopLayer>(nullptr)) {
        refuse(from, RefusalKind::HopLayer, "not an encrypted hop layer");
        return;
    }
    const auto* encrypted = flatbuffers::GetRoot<schema::EncryptedHopLayer>(layer.data());
    const auto* id_bytes = encrypted->hop_session_id();
    if (id_bytes == nullptr || id_bytes->size() != 32) {
        refuse(from, RefusalKind::HopLayer, "layer without a 32-byte hop session id");
        return;
    }
    session::Bytes32 session_id{};
    std::copy(id_bytes->begin(), id_bytes->end(), session_id.begin());
    const std::uint16_t hop_index = encrypted->hop_index();
    // The last proof is the endpoint's, never a hop's.
    if (hop_index + 1u >= envelope.proofs->size()) {
        refuse(from, RefusalKind::HopLayer, "hop index names no hop proof");
        return;
    }
    const auto proof = session::read_session_proof(*envelope.proofs->Get(hop_index));
    if (!proof || proof->session_id != session_id) {
        refuse(from, RefusalKind::HopLayer, "hop proof names another session");
        return;
    }
    // Sessions get here through `answer_hop_setup` or `accept_hop_session`.
    const auto found = hop_sessions_.find(session_id);
    if (found == hop_sessions_.end()) {
        refuse(from, RefusalKind::UnknownSession, "");
        return;
    }
    const session::AcceptedSession& hop = *found->second;
    // The proof is checked against the block digest, the hash of the layer exactly as it arrived
    // and this hop's index. The hash must therefore be taken over the still encrypted layer.
    const session::SessionPacketContext context{.a = envelope.block_digest,
                                                .b = std::nullopt,
                                                .c = std::nullopt,
                                                .d = crypto::blake3_hash(layer),
                                                .e = hop_index};
    const auto sequence = session::verify_session_packet(hop, *proof, context, now);
    if (!sequence) {
        const bool replay = sequence.error().kind() == session::SessionEstablishmentError::Kind::Replay;
        refuse(from, replay ? RefusalKind::Replay : RefusalKind::HopProof, sequence.error().message());
        return;
    }
    // The sequence number is recorded after the proof has been verified, so a packet with a bad
    // proof can't use up a number. It is recorded before the layer is opened, so a packet whose
    // layer then fails to open has used its number and can't be sent again.
    if (auto accepted = hop.replay->accept_sequence(*sequence); !accepted) {
        refuse(from, RefusalKind::Replay, accepted.error().message());
        return;
    }
    const auto* sealed = encrypted->encrypted_layer();
    const auto plaintext = crypto::open_with_session_cipher(hop.record.cipher, {sealed->data(), sealed->size()});
    if (!plaintext) {
        refuse(from, RefusalKind::LayerOpening, plaintext.error().message());
        return;
    }
    flatbuffers::Verifier inner_verifier(plaintext->data(), plaintext->size());
    if (!inner_verifier.VerifyBuffer<schema::CircuitHopLayer>(nullptr)) {
        refuse(from, RefusalKind::LayerOpening, "not a circuit hop layer");
        return;
    }
    const auto* opened = flatbuffers::GetRoot<schema::CircuitHopLayer>(plaintext->data());
    const std::string next_hop = opened->next_hop()->str();
    const auto* inner = opened->inner_layer();
    // A missing inner layer and an empty one mean the same: this is the last hop, and `next_hop`
    // names the receiving client.
    const bool last_hop = inner == nullptr || inner->size() == 0;

    // The proofs are passed on complete and in their order, because the later hops find theirs by
    // index.
    std::vector<session::SessionProofFields> proofs;
    for (const auto* entry : *envelope.proofs) {
        auto fields = session::read_session_proof(*entry);
        if (!fields) return;  // the decoder already checked every proof
        proofs.push_back(*fields);
    }
    // The new envelope carries either a target or an inner layer. The last hop writes the target,
    // and a node that receives such a packet takes the delivery branch at the top of this method.
    auto forwarded =
        last_hop ? session::encode_session_envelope(envelope.owner, envelope.block.bytes(), proofs,
                                                    std::string_view(next_hop), std::nullopt)
                 : session::encode_session_envelope(envelope.owner, envelope.block.bytes(), proofs, std::nullopt,
                                                    std::span<const std::uint8_t>(inner->data(), inner->size()));
    if (!forwarded) {
        refuse(from, RefusalKind::NoRoute, session::to_string(forwarded.error()));
        return;
    }
    PacketFate fate = PacketFate::Forward;
    // The two faults that name a packet number come first, and `packet_fate` isn't asked when one
    // of them matches. If both name the same packet, it is dropped.
    if (options_.faults.drop_session_packet == ordinal)
        fate = PacketFate::Drop;
    else if (options_.faults.replay_session_packet == ordinal)
        fate = PacketFate::Duplicate;
    else if (options_.faults.packet_fate)
        fate = options_.faults.packet_fate({ForwardedPacket::Kind::SessionPacket, ordinal, next_hop});
    if (fate == PacketFate::Drop) {
        refuse(from, RefusalKind::Fault, "session packet dropped");
        return;
    }
    Sender send = sender_to(next_hop);
    if (!send) {
        refuse(from, RefusalKind::NoRoute, "next hop not reachable: " + next_hop);
        return;
    }
    const auto finished = forwarded->bytes();
    // Counted once per packet, so a duplicate sent by a fault doesn't add to it and a dropped
    // packet isn't included.
    ++forwarded_;
    if (links_.contains(next_hop)) ++forwarded_to_links_;
    queue_forward({std::move(send), {finished.begin(), finished.end()}}, fate, out);
}

// Queues a delivery together with the extra copies its fate asks for. If packet 1 has
// `DuplicateAfterNext` and packet 2 plain `Forward`, the receivers see 1, 2, 1. If nothing follows
// packet 1, its copy stays in `held_copy_`. Session packets and routed blocks share that one slot.
void RelayNode::queue_forward(Delivery delivery, PacketFate fate, std::vector<Delivery>& out) {
    if (fate == PacketFate::Duplicate) out.push_back({delivery.send, delivery.bytes});
    // The earlier copy is taken out before a new one is stored. When packets 1 and 2 both have
    // `DuplicateAfterNext`, the order is 1, 2, 1, and the copy of 2 follows packet 3.
    std::optional<Delivery> earlier = std::exchange(held_copy_, std::nullopt);
    if (fate == PacketFate::DuplicateAfterNext) held_copy_ = Delivery{delivery.send, delivery.bytes};
    out.push_back(std::move(delivery));
    if (earlier) out.push_back(std::move(*earlier));
}

// Opens this relay's layer of a block that travels a circuit, answers a hop set-up request found
// in it, adds the endpoint proof if the round ends here, and forwards the rebuilt envelope. The
// author's key, signature and data go on unchanged, so the next node can verify the same
// signature. The caller holds `lock_`.
void RelayNode::on_routed_block(ConnectionId from, const wire::EnvelopeView& envelope,
                                const crypto::ParsedPublicKey& author, std::vector<Delivery>& out) {
    const auto now = session::SessionClock::now();
    const auto block = wire::parse_block_view(envelope.data);
    if (!block) {
        refuse(from, RefusalKind::HopLayer, block.error());
        return;
    }
    std::span<const std::uint8_t> layer;
    // The layer comes from the envelope once a relay has peeled one. Before that it may be the
    // single route entry inside the block; zero entries or several are refused.
    if (envelope.circuit_hop) {
        layer = *envelope.circuit_hop;
    } else if (block->route_count() == 1) {
        layer = block->route_entry(0);
    } else {
        refuse(from, RefusalKind::NoRoute, "envelope with neither a target nor a circuit layer");
        return;
    }
    // This digest is what the layer's signature and the endpoint proof cover. The hop set-up below
    // uses another one, the plain hash of the envelope's data.
    const auto circuit_digest = wire::envelope_block_circuit_digest(envelope.data);
    if (!circuit_digest) {
        refuse(from, RefusalKind::HopLayer, circuit_digest.error());
        return;
    }
    auto opened = open_signed_hop_layer(identity_, author, *circuit_digest, layer);
    if (!opened) {
        refuse(from, RefusalKind::HopLayer, std::move(opened.error()));
        return;
    }

    // Failing to read a verification request is normal here: it means the block carries something
    // else and is simply forwarded.
    const auto request = session::read_circuit_verification_request(block->data());
    const bool setup_round = request && request->setup_phase != session::CircuitSetupPhase::None;
    std::optional<std::vector<std::uint8_t>> circuit_proof;
    if (envelope.circuit_proof) circuit_proof.emplace(envelope.circuit_proof->begin(), envelope.circuit_proof->end());
    std::vector<session::HopSetupReceipt> receipts;
    if (setup_round && circuit_proof) receipts = travelling_receipts(*circuit_proof);
    bool receipts_changed = false;
    // If the set-up request can't be answered, the whole block is dropped, so the round doesn't go
    // on without this hop's receipt.
    if (opened->hop_payload) {
        const auto block_digest = crypto::blake3_hash(envelope.data);
        auto receipt = answer_hop_setup(author, *opened->hop_payload, block_digest, now);
        if (!receipt) {
            refuse(from, RefusalKind::HopLayer, std::move(receipt.error()));
            return;
        }
        receipts_changed = true;
        switch (options_.faults.receipt) {
            case ReceiptFault::None: receipts.push_back(std::move(*receipt)); break;
            case ReceiptFault::Drop: break;
            case ReceiptFault::Duplicate:
                receipts.push_back(*receipt);
                receipts.push_back(std::move(*receipt));
                break;
            case ReceiptFault::Add: {
                // The response is copied before `receipt` is moved into the list below. The extra
                // receipt thus repeats a genuine response under a random request id.
                session::HopSetupReceipt extra{receipt->response, {}};
                crypto::fill_secure_random(extra.request_id);
                receipts.push_back(std::move(*receipt));
                receipts.push_back(std::move(extra));
                break;
            }
            case ReceiptFault::Stray:
                crypto::fill_secure_random(receipt->request_id);
                receipts.push_back(std::move(*receipt));
                break;
        }
    }

    bool round_ends_here = false;
    if (request && request->endpoint == identity_text()) {
        // The endpoint of the round: its proof goes back with the block.
        const auto proof = endpoint_proof(identity_, *circuit_digest, request->challenge, request->circuit_id);
        // In a set-up round the proof travels inside a response together with the collected
        // receipts. In any other round the proof buffer goes back by itself.
        circuit_proof = setup_round ? verification_response(std::span<const std::uint8_t>(proof), receipts) : proof;
        round_ends_here = true;
        // Counted when the proof is made, before forwarding, so a round that is then withheld,
        // held or can't be sent on is included.
        ++ended_rounds_[request->setup_phase];
    } else if (setup_round && receipts_changed) {
        circuit_proof = verification_response(std::nullopt, receipts);
    }

    Sender send = sender_to(opened->next_hop);
    const bool last_layer = opened->inner_layer.empty();
    // A block is kept only when this is the last layer, it carries no command, and the next hop is
    // not a linked relay. In the remaining cases an unreachable next hop is refused.
    if (!send && last_layer && !envelope.cmd && options_.keep_for_absent && !links_.contains(opened->next_hop)) {
        keep(opened->next_hop, envelope);
        return;
    }
    if (!send) {
        refuse(from, RefusalKind::NoRoute, "next hop not reachable: " + opened->next_hop);
        return;
    }
    wire::WireEnvelopeFields fields{.pub_key = envelope.pub_key,
                                    .sig = envelope.sig,
                                    .data = envelope.data,
                                    .target = envelope.target,
                                    .csig = envelope.csig,
                                    .cpub = envelope.cpub,
                                    .cmd = envelope.cmd,
                                    .ttl = envelope.ttl};
    // The peeled layer takes the place of the one received. In the last layer the field stays
    // unset, so the receiver doesn't take the envelope for one with another layer to open.
    if (!opened->inner_layer.empty()) fields.circuit_hop = wire::Bytes(opened->inner_layer);
    // The client the last layer hands a message to is named, as a session
    // packet's is.
    const bool to_client = std::any_of(clients_.begin(), clients_.end(),
                                       [&](const auto& entry) { return entry.second.identity == opened->next_hop; });
    if (last_layer && !envelope.cmd && !envelope.target && to_client)
        fields.target = std::string_view(opened->next_hop);
    if (circuit_proof) fields.circuit_proof = wire::Bytes(*circuit_proof);
    const auto forwarded = wire::build_wire_envelope(fields);
    const auto bytes = forwarded.bytes();
    Delivery delivery{std::move(send), {bytes.begin(), bytes.end()}};
    // Counted before the faults are applied, so blocks that are withheld, held or dropped by a
    // fault are included.
    ++routed_blocks_;
    const auto& faults = options_.faults;
    // The round faults act only on the relay that is the round's endpoint, and, when `round_phase`
    // is set, only on rounds of that phase.
    const bool faulted_round =
        round_ends_here && (!faults.round_phase || (request && request->setup_phase == *faults.round_phase));
    if (faulted_round && faults.round == RoundFault::Withhold) {
        refuse(from, RefusalKind::Fault, "round withheld");
        return;
    }
    if (faulted_round && faults.round == RoundFault::Hold) {
        // The finished delivery, sender included, waits for `release_held_rounds`. The next hop is
        // thus the one that was found now and isn't looked up again.
        held_.push_back(std::move(delivery));
        return;
    }
    PacketFate fate = PacketFate::Forward;
    // The hook is asked only about plain blocks handed to an attached client, so verification
    // rounds pass untouched. `routed_to_clients_` advances only when it is asked: the first such
    // block it sees is number 0, whatever was forwarded before.
    if (last_layer && to_client && !request && faults.packet_fate)
        fate = faults.packet_fate({ForwardedPacket::Kind::RoutedBlock, routed_to_clients_++, opened->next_hop});
    if (fate == PacketFate::Drop) {
        refuse(from, RefusalKind::Fault, "routed block dropped");
        return;
    }
    queue_forward(std::move(delivery), fate, out);
}

// Handles the two steps of a hop session's set-up. A challenge request yields a signed, sealed
// offer and an entry in `offers_`; the establishment request with the same context then presents
// the certificate and gets the confirmation back. Either answer is returned as a receipt under the
// request's id.
std::expected<session::HopSetupReceipt, std::string> RelayNode::answer_hop_setup(const crypto::ParsedPublicKey& owner,
                                                                                 std::span<const std::uint8_t> bytes,
                                                                                 const session::Bytes32& block_digest,
                                                                                 session::SessionInstant now) {
    auto request = read_hop_setup_request(bytes);
    if (!request) return std::unexpected(std::move(request.error()));
    if (request->kind == session::kHopChallengeRequest) {
        session::Bytes32 token{};
        crypto::fill_secure_random(token);
        // The digest of these 32 bytes is no block's digest.
        const session::Bytes32 named_block =
            options_.faults.offer_other_block ? crypto::blake3_hash(block_digest) : block_digest;
        auto offer =
            hop_challenge_offer(identity_, owner, *request, token, named_block, options_.faults.tamper_challenge);
        if (!offer) return std::unexpected(std::move(offer.error()));
        // Two times are stored: the session's expiry and the much shorter deadline for the
        // certificate. A second request with the same context replaces the entry, so the earlier
        // token is forgotten.
        offers_[request->context] =
            PendingOffer{session::PendingSessionEstablishment{now + kHopSessionLifetime, owner.bytes(),
                                                              identity_.public_key().bytes(), token,
                                                              session::kHopSessionRole, request->context},
                         now + kOfferLifetime};
        return session::HopSetupReceipt{std::move(*offer), request->request_id};
    }
    if (request->kind == session::kHopSessionEstablishment) {
        const auto pending = offers_.find(request->context);
        if (pending == offers_.end()) return std::unexpected(std::string("no challenge offer for this context"));
        // The deadline itself is already too late: for an offer made at second 0, a certificate at
        // second 59 is still read and one at second 60 finds the offer expired.
        if (now >= pending->second.deadline) {
            offers_.erase(pending);
            return std::unexpected(std::string("challenge offer expired"));
        }
        if (!request->session_certificate) return std::unexpected(std::string("establishment without a certificate"));
        auto accepted = session::read_session_certificate(pending->second.establishment, identity_,
                                                          *request->session_certificate, now);
        // A missing or refused certificate leaves the offer in place, so the owner can try again
        // until the deadline. Only success or expiry erases it.
        if (!accepted) return std::unexpected(accepted.error().message());
        offers_.erase(pending);
        // Copied out because `accepted` is moved into the session table next.
        const session::Bytes32 confirmation = accepted->recipient_confirmation;
        hop_sessions_[accepted->record.binding.session_id] =
            std::make_shared<session::AcceptedSession>(std::move(*accepted));
        return session::HopSetupReceipt{{confirmation.begin(), confirmation.end()}, request->request_id};
    }
    return std::unexpected(std::string("unknown hop setup request kind"));
}

// Finds the way to the next hop: an attached client first, then a linked relay, otherwise an empty
// sender, which the callers must test. Unlike a targeted message, a next hop that isn't known here
// is not tried on the links. The caller holds `lock_`.
Sender RelayNode::sender_to(std::string_view identity) const {
    for (const auto& [id, attached] : clients_) {
        if (attached.identity == identity) return attached.send;
    }
    if (const auto link = links_.find(identity); link != links_.end()) {
        RelayNode* peer = link->second.peer;
        const ConnectionId connection = link->second.connection;
        return [peer, connection](std::vector<std::uint8_t> message) {
            peer->receive(connection, message, session::SessionClock::now());
        };
    }
    return {};
}

// Takes the whole list under the lock and sends after releasing it, so a round held in the
// meantime waits for the next call. The deliveries go out directly, without passing through
// `queue_forward`.
std::size_t RelayNode::release_held_rounds() {
    std::vector<Delivery> held;
    {
        const std::lock_guard guard(lock_);
        held.swap(held_);
    }
    for (auto& delivery : held)
        delivery.send(std::move(delivery.bytes));
    return held.size();
}

std::size_t RelayNode::held_rounds() const {
    const std::lock_guard guard(lock_);
    return held_.size();
}

// Registers a hop session from a pending establishment that the caller supplies, without a
// challenge offer or an entry in `offers_`. The certificate is read before the lock is taken, as
// this needs only the arguments and the node's identity. A session already stored under the same
// id is replaced.
std::expected<session::Bytes32, std::string> RelayNode::accept_hop_session(
    const session::PendingSessionEstablishment& pending, std::span<const std::uint8_t> certificate,
    session::SessionInstant now) {
    auto accepted = session::read_session_certificate(pending, identity_, certificate, now);
    if (!accepted) return std::unexpected(accepted.error().message());
    // The confirmation and the id are copied before `accepted` is moved into the table.
    const session::Bytes32 confirmation = accepted->recipient_confirmation;
    const session::Bytes32 id = accepted->record.binding.session_id;
    const std::lock_guard guard(lock_);
    hop_sessions_[id] = std::make_shared<session::AcceptedSession>(std::move(*accepted));
    return confirmation;
}

// Builds the value `accept_hop_session` expects, with this node as the recipient. Nothing is
// stored in the node, so the caller has to keep the result until the certificate is there.
session::PendingSessionEstablishment RelayNode::pending_hop_session(const crypto::ParsedPublicKey& owner,
                                                                    const session::SessionBindingParameters& binding,
                                                                    const session::Bytes32& challenge,
                                                                    session::SessionInstant expiry) const {
    return session::PendingSessionEstablishment{expiry,    owner.bytes(), identity_.public_key().bytes(),
                                                challenge, binding.role,  binding.context};
}

std::vector<Refusal> RelayNode::refusals() const {
    const std::lock_guard guard(lock_);
    return refusals_;
}

// Lists the identities by connection, the first identity followed by the further ones. Connections
// that haven't finished their opening add nothing, and an identity attached on two connections
// appears twice.
std::vector<std::string> RelayNode::attached_clients() const {
    const std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& [id, client] : clients_) {
        if (client.identity) out.push_back(*client.identity);
        out.insert(out.end(), client.further_identities.begin(), client.further_identities.end());
    }
    return out;
}

std::size_t RelayNode::requests() const {
    const std::lock_guard guard(lock_);
    return requests_;
}

std::size_t RelayNode::forwarded_session_packets() const {
    const std::lock_guard guard(lock_);
    return forwarded_;
}

std::size_t RelayNode::session_packets_to_links() const {
    const std::lock_guard guard(lock_);
    return forwarded_to_links_;
}

// Replaces the whole set of faults, so a fault left out of the new set is switched off. The packet
// counters keep running: after five session packets, the next one to drop is number 5, not 0.
// Rounds already held stay held.
void RelayNode::set_faults(RelayFaults faults) {
    const std::lock_guard guard(lock_);
    options_.faults = std::move(faults);
}

std::size_t RelayNode::routed_blocks() const {
    const std::lock_guard guard(lock_);
    return routed_blocks_;
}

// Phases are counted separately, rounds outside a set-up under `None`. A phase in which no round
// has ended gives 0, and the lookup adds no entry for it.
std::size_t RelayNode::ended_rounds(session::CircuitSetupPhase phase) const {
    const std::lock_guard guard(lock_);
    const auto found = ended_rounds_.find(phase);
    return found == ended_rounds_.end() ? 0 : found->second;
}

// Takes no lock, because its callers hold `lock_` already. The detail is logged before it is moved
// into the list.
void RelayNode::refuse(ConnectionId from, RefusalKind kind, std::string detail) {
    KLOG_DEBUG(kLogTarget, "relay dropped a message", platform::logging::field("connection", from),
               platform::logging::field("reason", text(kind)), platform::logging::field("detail", detail));
    refusals_.push_back(Refusal{from, kind, std::move(detail)});
}

}  // namespace korvane::testbed::relay_node
