/*
 * Tracks an endpoint's connections in a slot table and keeps the routes that lead from connection
 * ids, addresses and reset tokens to those slots. connect_endpoint starts a client connection, and
 * register_connection builds it, fills its slot and files its first route. Afterwards the
 * connection's requests arrive through handle_endpoint_event, which issues or retires ids, swaps
 * reset tokens and, once drained, forgets the connection. Slots are reused, so a route must not
 * outlive the connection it was filed for. Ids, seeds and the hash key of the routes come from
 * generators the endpoint owns.
 */
#include "quic/endpoint/endpoint.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <sstream>

#include "quic/coding/invariant.hpp"
#include "quic/params/transport_parameters.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {
namespace {

// A seed passed by the caller wins over the one in the settings, and system randomness is the last
// resort.
std::array<std::uint8_t, 32> endpoint_seed(const std::optional<std::array<std::uint8_t, 32>>& given,
                                           const EndpointSettings& settings) {
    if (given) {
        return *given;
    }
    if (settings.fixed_rng_seed) {
        return *settings.fixed_rng_seed;
    }
    std::array<std::uint8_t, 32> seed{};
    // RAND_bytes reports success with 1 alone; after any other result the array must not be used
    // as a seed.
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
        invariant_failed("failed to seed random number generator from system");
    }
    return seed;
}

// Erases the route only while it still leads to `value`, so cleaning up an old connection cannot
// cut off a newer one that took over the same key.
template <typename Map, typename Key, typename Value>
void erase_route_to(Map& routes, const Key& key, const Value& value) {
    if (const auto found = routes.find(key); found != routes.end() && found->second == value) {
        routes.erase(found);
    }
}

std::array<std::uint64_t, 2> hash_key(RandomSource& rng) {
    // A braced list is evaluated left to right, so a fixed seed yields the same two halves in the
    // same order.
    return {rng.next_u64(), rng.next_u64()};
}

std::string address_text(const asio::ip::udp::endpoint& address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

}  // namespace

// Reports exhaustion once less than a quarter of the id space is free, which keeps the random
// search in unused_local_id short. With 1-byte ids the space is 256 and the shift is 6: 192 routed
// ids leave 64 free, and 64 >> 6 is 1, so there is still room; 193 leave 63, which shifts to 0.
// Empty ids and those longer than 4 bytes never count as exhausted.
bool local_id_space_exhausted(std::size_t id_length, std::uint64_t routed) {
    if (id_length < 1 || id_length > 4) {
        return false;
    }
    const unsigned __int128 space = static_cast<unsigned __int128>(1) << (8 * id_length);
    // Clamped to zero, as the unsigned subtraction would otherwise wrap to a huge free count.
    const unsigned __int128 free = routed >= space ? 0 : space - routed;
    return (free >> (8 * id_length - 2)) == 0;
}

// Members are initialised in the order the class declares them, whatever this list says: settings_
// has to come before random_ and generator_, and random_ before routes_, which draws its hash key
// from it.
Endpoint::Endpoint(std::shared_ptr<const EndpointSettings> settings, std::shared_ptr<const ServerSettings> server,
                   bool mtu_discovery_allowed, std::optional<std::array<std::uint8_t, 32>> seed)
    : settings_(std::move(settings)),
      server_(std::move(server)),
      mtu_discovery_allowed_(mtu_discovery_allowed),
      random_(endpoint_seed(seed, *settings_)),
      generator_(settings_->local_id_generator_factory()),
      routes_(hash_key(random_)) {}

std::unique_ptr<Endpoint> new_endpoint(std::shared_ptr<const EndpointSettings> settings,
                                       std::shared_ptr<const ServerSettings> server, bool mtu_discovery_allowed,
                                       std::optional<std::array<std::uint8_t, 32>> seed) {
    return std::make_unique<Endpoint>(std::move(settings), std::move(server), mtu_discovery_allowed, seed);
}

bool Endpoint::ids_exhausted() const {
    return local_id_space_exhausted(generator_->id_length(), routes_.local_ids.size());
}

// Draws until an id is not routed yet. An empty id is returned at once, since such ids are not
// filed and would never become unique. Nothing is reserved here: the caller must file the id
// before asking for another, or the same one could come back.
ConnectionId Endpoint::unused_local_id() {
    for (;;) {
        ConnectionId id = generator_->generate();
        if (id.empty() || !routes_.local_ids.contains(id)) {
            return id;
        }
    }
}

std::expected<std::pair<ConnectionIndex, std::unique_ptr<QuicConnection>>, QuicConnectError> Endpoint::connect_endpoint(
    Instant now, const ClientSettings& client, const asio::ip::udp::endpoint& remote, std::string_view server_name) {
    if (ids_exhausted()) {
        return std::unexpected(QuicConnectError::cids_exhausted());
    }
    if (remote.port() == 0 || remote.address().is_unspecified()) {
        return std::unexpected(QuicConnectError::invalid_remote_address(address_text(remote)));
    }
    const auto& versions = settings_->offered_versions;
    if (std::find(versions.begin(), versions.end(), client.version) == versions.end()) {
        return std::unexpected(QuicConnectError::unsupported_version());
    }
    const ConnectionId remote_cid = client.initial_dcid_source();
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kEndpointTarget)) {
        sink->emit(TraceLevel::Trace, kEndpointTarget, "", {{"initial_dcid", remote_cid.to_string()}});
    }
    // The local id is routed only once the connection exists: a start that
    // fails below must leave no route to a slot the next connection reuses.
    const ConnectionId local_cid = unused_local_id();
    // The slot is merely looked up here and filled in register_connection, so no other connection
    // may be inserted in between.
    const ConnectionIndex index{connections_.vacant_slot()};
    // The parameters carry the local id, so it has to be chosen before the TLS session starts.
    const TransportParameters params =
        new_transport_parameters(*client.transport, *settings_, generator_.get(), local_cid, std::nullopt, random_);
    auto tls = client.client_crypto->start_client_session(client.version, server_name, params);
    if (!tls) {
        return std::unexpected(tls.error());
    }
    // The random id is passed twice: as the first destination id, and as the peer's id for now.
    auto connection = register_connection(index, client.version, remote_cid, local_cid, remote_cid,
                                          PathKey{remote, std::nullopt}, now, std::move(*tls), client.transport,
                                          ClientSideData{std::string(server_name), client.client_token_store});
    return std::pair{index, std::move(connection)};
}

std::unique_ptr<QuicConnection> Endpoint::register_connection(
    ConnectionIndex index, std::uint32_t version, const ConnectionId& initial_dst_cid, const ConnectionId& local_cid,
    const ConnectionId& remote_cid, const PathKey& addresses, Instant now, std::unique_ptr<TlsSession> tls,
    std::shared_ptr<const TransportConfig> transport, ConnectionSideData side) {
    ConnectionParams params;
    random_.fill(params.seed);
    const auto* server_side = std::get_if<ServerSideData>(&side);
    // Settled before `side` is moved into the parameters, because the entry and the routing below
    // still need the role.
    const Side role = server_side != nullptr ? Side::Server : Side::Client;
    params.endpoint_config = settings_;
    params.transport_config = std::move(transport);
    params.side = std::move(side);
    params.initial_dst_cid = initial_dst_cid;
    params.local_cid = local_cid;
    params.remote_cid = remote_cid;
    params.remote = addresses.remote;
    params.local_ip = addresses.local_ip;
    params.tls = std::move(tls);
    params.local_id_length = generator_->id_length();
    params.local_id_lifetime = generator_->id_lifetime();
    params.now = now;
    params.version = version;
    params.allow_mtu_discovery = mtu_discovery_allowed_;
    auto connection = std::make_unique<QuicConnection>(std::move(params));

    ConnectionEntry entry;
    entry.initial_dst_cid = initial_dst_cid;
    entry.local_ids.emplace(0, local_cid);
    // Sequence 0 is the id chosen at the start, so the next one issued gets 1.
    entry.ids_issued = 1;
    entry.remote = addresses.remote;
    entry.local_ip = addresses.local_ip;
    entry.side = role;
    // The caller has already used this index, so landing in another slot would send packets to the
    // wrong connection.
    if (connections_.insert(std::move(entry)) != index.value) {
        invariant_failed("connection registered at a slot that was not the next free one");
    }
    // With a local id, packets are routed by it. Without one the addresses must do: a server files
    // the remote and local pair, a client the remote alone, and a later connection with the same
    // key takes the route over.
    if (!local_cid.empty()) {
        routes_.file_local_id(local_cid, index);
    } else if (role == Side::Server) {
        routes_.server_paths.insert_or_assign(addresses, index);
    } else {
        routes_.client_remotes.insert_or_assign(addresses.remote, index);
    }
    return connection;
}

// Sequence numbers continue from ids_issued and are not reused: right after registration, a count
// of 3 gives 1, 2 and 3 and leaves ids_issued at 4.
NewLocalIds Endpoint::issue_local_ids(Instant now, ConnectionIndex index, std::uint64_t count) {
    ConnectionEntry* entry = connections_.get(index.value);
    if (entry == nullptr) {
        invariant_failed("local ids asked for by an unknown connection");
    }
    NewLocalIds out{{}, now};
    for (std::uint64_t i = 0; i < count; ++i) {
        const ConnectionId id = unused_local_id();
        if (!id.empty()) {
            // Filed inside the loop so that the next draw sees this id as taken.
            routes_.file_local_id(id, index);
        }
        const std::uint64_t sequence = entry->ids_issued++;
        entry->local_ids.insert_or_assign(sequence, id);
        out.ids.push_back(IssuedId{sequence, id, compute_reset_token(*settings_->reset_hmac_key, id)});
    }
    return out;
}

std::optional<ConnectionInput> Endpoint::handle_endpoint_event(ConnectionIndex index, EndpointUpdate update) {
    // Handled ahead of the check below: draining an unknown connection is logged and ignored,
    // while any other update for one breaks an invariant.
    if (std::holds_alternative<ConnectionDrained>(update)) {
        if (!connections_.contains(index.value)) {
            emit_trace(TraceLevel::Error, kEndpointTarget, "unknown connection drained",
                       {{"id", std::to_string(index.value)}});
            return std::nullopt;
        }
        forget_connection(index);
        return std::nullopt;
    }
    if (!connections_.contains(index.value)) {
        invariant_failed("endpoint event for a connection that is not in use");
    }
    if (auto* changed = std::get_if<StatelessResetTokenChanged>(&update)) {
        replace_reset_token(index, changed->remote, changed->token);
        return std::nullopt;
    }
    if (auto* more = std::get_if<MoreLocalIdsNeeded>(&update)) {
        return issue_local_ids(more->now, index, more->count);
    }
    const auto& retired = std::get<LocalIdRetired>(update);
    ConnectionEntry& entry = *connections_.get(index.value);
    const auto found = entry.local_ids.find(retired.sequence);
    // A sequence that was never issued or is already retired changes nothing and earns no
    // replacement, so repeating a retirement does not yield extra ids.
    if (found == entry.local_ids.end()) {
        return std::nullopt;
    }
    // Copied out, as erasing the entry invalidates what `found` refers to.
    const ConnectionId id = found->second;
    entry.local_ids.erase(found);
    emit_trace(TraceLevel::Trace, kEndpointTarget,
               "peer retired CID " + std::to_string(retired.sequence) + ": " + id.to_string());
    routes_.forget_local_id(id);
    if (retired.replacement_wanted) {
        return issue_local_ids(retired.now, index, 1);
    }
    return std::nullopt;
}

void Endpoint::forget_connection(ConnectionIndex index) {
    // Removal hands back the entry, which holds the keys needed to find the routes; the slot is
    // free from here on.
    const ConnectionEntry entry = connections_.remove(index.value);
    if (entry.side == Side::Server && !entry.initial_dst_cid.empty()) {
        erase_route_to(routes_.initial_dst_ids, entry.initial_dst_cid, InitialRoute{index});
    }
    // Ids retired earlier have left both this map and the routes, so the remaining ones are what
    // is left to unroute.
    for (const auto& [sequence, id] : entry.local_ids) {
        routes_.forget_local_id(id);
    }
    // Keys a peer chooses may be shared: a later connection filed under the
    // same addresses or first id owns the route now and keeps it.
    erase_route_to(routes_.server_paths, PathKey{entry.remote, entry.local_ip}, index);
    // Both address tables are tried whatever the side; a missing key is simply passed over.
    erase_route_to(routes_.client_remotes, entry.remote, index);
    if (entry.reset_token) {
        routes_.remove_reset_token(entry.reset_token->first, entry.reset_token->second, index);
    }
}

void Endpoint::replace_reset_token(ConnectionIndex index, const asio::ip::udp::endpoint& remote,
                                   const ResetToken& token) {
    ConnectionEntry& entry = *connections_.get(index.value);
    // The old token's route goes first, because the entry is about to be overwritten and would no
    // longer hold the key to find it.
    if (entry.reset_token) {
        routes_.remove_reset_token(entry.reset_token->first, entry.reset_token->second, index);
    }
    entry.reset_token = std::pair{remote, token};
    if (routes_.insert_reset_token(remote, token, index)) {
        emit_trace(TraceLevel::Warn, kEndpointTarget, "duplicate reset token");
    }
}

}  // namespace korvane::quic
