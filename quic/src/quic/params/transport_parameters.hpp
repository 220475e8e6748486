// QUIC transport parameters: the record each side announces in the TLS
// handshake, how the local set is built from the configuration, the
// encoding (random parameter order plus a random reserved parameter, so
// peers cannot come to depend on one layout) and the validating decoder.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "quic/coding/byte_writer.hpp"
#include "quic/coding/shared_bytes.hpp"
#include "quic/coding/varint.hpp"
#include "quic/packet/connection_id.hpp"
#include "quic/protocol/protocol_constants.hpp"

namespace korvane::quic {

struct TransportConfig;
struct EndpointSettings;
class LocalIdGenerator;
class RandomSource;

enum class TransportParameterCode : std::uint64_t {
    OriginalDestinationConnectionId = 0x00,
    MaxIdleTimeout = 0x01,
    StatelessResetToken = 0x02,
    MaxUdpPayloadSize = 0x03,
    InitialMaxData = 0x04,
    InitialMaxStreamDataBidiLocal = 0x05,
    InitialMaxStreamDataBidiRemote = 0x06,
    InitialMaxStreamDataUni = 0x07,
    InitialMaxStreamsBidi = 0x08,
    InitialMaxStreamsUni = 0x09,
    AckDelayExponent = 0x0a,
    MaxAckDelay = 0x0b,
    DisableActiveMigration = 0x0c,
    PreferredAddress = 0x0d,
    ActiveConnectionIdLimit = 0x0e,
    InitialSourceConnectionId = 0x0f,
    RetrySourceConnectionId = 0x10,
    ReservedTransportParameter = 0x1b,
    MaxDatagramFrameSize = 0x20,
    GreaseQuicBit = 0x2ab2,
    MinAckDelayDraft07 = 0xff04de1b,
};

std::string_view debug_name(TransportParameterCode code);

// The encoder's default order; a write order permutes these positions.
inline constexpr std::array<TransportParameterCode, 21> kTransportParameterOrder{
    TransportParameterCode::MaxIdleTimeout,
    TransportParameterCode::MaxUdpPayloadSize,
    TransportParameterCode::InitialMaxData,
    TransportParameterCode::InitialMaxStreamDataBidiLocal,
    TransportParameterCode::InitialMaxStreamDataBidiRemote,
    TransportParameterCode::InitialMaxStreamDataUni,
    TransportParameterCode::InitialMaxStreamsBidi,
    TransportParameterCode::InitialMaxStreamsUni,
    TransportParameterCode::AckDelayExponent,
    TransportParameterCode::MaxAckDelay,
    TransportParameterCode::ActiveConnectionIdLimit,
    TransportParameterCode::ReservedTransportParameter,
    TransportParameterCode::StatelessResetToken,
    TransportParameterCode::DisableActiveMigration,
    TransportParameterCode::MaxDatagramFrameSize,
    TransportParameterCode::PreferredAddress,
    TransportParameterCode::OriginalDestinationConnectionId,
    TransportParameterCode::InitialSourceConnectionId,
    TransportParameterCode::RetrySourceConnectionId,
    TransportParameterCode::GreaseQuicBit,
    TransportParameterCode::MinAckDelayDraft07,
};

struct PreferredAddress {
    std::optional<asio::ip::udp::endpoint> address_v4;
    std::optional<asio::ip::udp::endpoint> address_v6;
    ConnectionId connection_id;
    ResetToken stateless_reset_token;

    friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

// A parameter with an id of the reserved form 31 * N + 27 and random
// content, written so that peers keep skipping unknown parameters.
struct ReservedTransportParameter {
    VarInt id;
    std::array<std::uint8_t, 16> payload{};
    std::size_t payload_len = 0;

    friend bool operator==(const ReservedTransportParameter&, const ReservedTransportParameter&) = default;
};

struct TransportParameters {
    VarInt max_idle_timeout = VarInt::from_u32(0);
    VarInt max_udp_payload_size = VarInt::from_u32(kMaxUdpPayloadSize);
    VarInt initial_max_data = VarInt::from_u32(0);
    VarInt initial_max_stream_data_bidi_local = VarInt::from_u32(0);
    VarInt initial_max_stream_data_bidi_remote = VarInt::from_u32(0);
    VarInt initial_max_stream_data_uni = VarInt::from_u32(0);
    VarInt initial_max_streams_bidi = VarInt::from_u32(0);
    VarInt initial_max_streams_uni = VarInt::from_u32(0);
    VarInt ack_delay_exponent = VarInt::from_u32(kDefaultAckDelayExponent);
    VarInt max_ack_delay = VarInt::from_u32(kDefaultMaxAckDelay.as_millis());
    VarInt active_connection_id_limit = VarInt::from_u32(kDefaultActiveConnectionIdLimit);
    std::optional<VarInt> max_datagram_frame_size;
    std::optional<VarInt> min_ack_delay;  // microseconds
    bool disable_active_migration = false;
    bool grease_quic_bit = false;
    std::optional<ConnectionId> original_dst_cid;
    std::optional<ConnectionId> initial_src_cid;
    std::optional<ConnectionId> retry_src_cid;
    std::optional<ResetToken> stateless_reset_token;
    std::optional<PreferredAddress> preferred_address;
    std::optional<ReservedTransportParameter> grease_transport_parameter;
    // A permutation of the 21 positions of the default order.
    std::optional<std::array<std::uint8_t, 21>> write_order;

    friend bool operator==(const TransportParameters&, const TransportParameters&) = default;
};

enum class TransportParameterError : std::uint8_t { Malformed, IllegalValue };

// "malformed" / "illegal value": the reason of the TRANSPORT_PARAMETER_ERROR
// the handshake closes with.
std::string_view reason_text(TransportParameterError error);
std::ostream& operator<<(std::ostream& os, TransportParameterError error);

enum class ParameterReader : std::uint8_t { Client, Server };

// The local side's parameters. `server_allows_migration` is none for a
// client.
TransportParameters new_transport_parameters(const TransportConfig& config, const EndpointSettings& endpoint,
                                             const LocalIdGenerator* id_generator, const ConnectionId& initial_src_cid,
                                             std::optional<bool> server_allows_migration, RandomSource& rng);

void write_transport_parameters(const TransportParameters& params, OutputBuffer& out);

// Decodes the peer's parameters as seen by `reader`. Each value must fill
// exactly its declared length.
std::expected<TransportParameters, TransportParameterError> read_transport_parameters(
    ParameterReader reader, std::span<const std::uint8_t> bytes);

}  // namespace korvane::quic
