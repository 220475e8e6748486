/*
 * Builds the local transport parameters from the configuration, encodes them as a run of id,
 * length and value, and decodes and checks the peer's run. One table of integer parameters and one
 * lookup of connection id fields serve both the writer and the reader, and a switch in each
 * handles the other kinds. Building draws a random reserved parameter and a random order, which
 * the writer then follows. The reader takes the entries in whatever order they come and validates
 * the finished record once at the end.
 */
#include "quic/params/transport_parameters.hpp"

#include <algorithm>
#include <numeric>

#include "quic/cid/id_generator.hpp"
#include "quic/coding/byte_cursor.hpp"
#include "quic/coding/invariant.hpp"
#include "quic/config/endpoint_settings.hpp"
#include "quic/config/transport_config.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/random/random_source.hpp"

namespace korvane::quic {

using Code = TransportParameterCode;

std::string_view debug_name(TransportParameterCode code) {
    switch (code) {
        case Code::OriginalDestinationConnectionId: return "OriginalDestinationConnectionId";
        case Code::MaxIdleTimeout: return "MaxIdleTimeout";
        case Code::StatelessResetToken: return "StatelessResetToken";
        case Code::MaxUdpPayloadSize: return "MaxUdpPayloadSize";
        case Code::InitialMaxData: return "InitialMaxData";
        case Code::InitialMaxStreamDataBidiLocal: return "InitialMaxStreamDataBidiLocal";
        case Code::InitialMaxStreamDataBidiRemote: return "InitialMaxStreamDataBidiRemote";
        case Code::InitialMaxStreamDataUni: return "InitialMaxStreamDataUni";
        case Code::InitialMaxStreamsBidi: return "InitialMaxStreamsBidi";
        case Code::InitialMaxStreamsUni: return "InitialMaxStreamsUni";
        case Code::AckDelayExponent: return "AckDelayExponent";
        case Code::MaxAckDelay: return "MaxAckDelay";
        case Code::DisableActiveMigration: return "DisableActiveMigration";
        case Code::PreferredAddress: return "PreferredAddress";
        case Code::ActiveConnectionIdLimit: return "ActiveConnectionIdLimit";
        case Code::InitialSourceConnectionId: return "InitialSourceConnectionId";
        case Code::RetrySourceConnectionId: return "RetrySourceConnectionId";
        case Code::ReservedTransportParameter: return "ReservedTransportParameter";
        case Code::MaxDatagramFrameSize: return "MaxDatagramFrameSize";
        case Code::GreaseQuicBit: return "GreaseQuicBit";
        case Code::MinAckDelayDraft07: return "MinAckDelayDraft07";
    }
    // Reached only for a value outside the enumerators, such as a reserved id other than 0x1b cast
    // to the enum.
    return "ReservedTransportParameter";
}

std::string_view reason_text(TransportParameterError error) {
    return error == TransportParameterError::Malformed ? "malformed" : "illegal value";
}

std::ostream& operator<<(std::ostream& os, TransportParameterError error) {
    return os << reason_text(error);
}

namespace {

// The integer parameters with their defaults; written only when they differ.
struct IntegerParameter {
    Code code;
    // A pointer to member, so the same row serves for reading the field of one record and storing
    // into another.
    VarInt TransportParameters::*field;
    // Must equal the member's initial value in TransportParameters: the writer omits a value equal
    // to this one, and the reader then leaves the initial value in place.
    std::uint64_t default_value;
};

// A row's position is also its bit in the reader's 32-bit mask of seen integers, so the table has
// room for at most 32 rows.
constexpr IntegerParameter kIntegers[] = {
    {Code::MaxIdleTimeout, &TransportParameters::max_idle_timeout, 0},
    {Code::MaxUdpPayloadSize, &TransportParameters::max_udp_payload_size, kMaxUdpPayloadSize},
    {Code::InitialMaxData, &TransportParameters::initial_max_data, 0},
    {Code::InitialMaxStreamDataBidiLocal, &TransportParameters::initial_max_stream_data_bidi_local, 0},
    {Code::InitialMaxStreamDataBidiRemote, &TransportParameters::initial_max_stream_data_bidi_remote, 0},
    {Code::InitialMaxStreamDataUni, &TransportParameters::initial_max_stream_data_uni, 0},
    {Code::InitialMaxStreamsBidi, &TransportParameters::initial_max_streams_bidi, 0},
    {Code::InitialMaxStreamsUni, &TransportParameters::initial_max_streams_uni, 0},
    {Code::AckDelayExponent, &TransportParameters::ack_delay_exponent, kDefaultAckDelayExponent},
    {Code::MaxAckDelay, &TransportParameters::max_ack_delay, kDefaultMaxAckDelay.as_millis()},
    {Code::ActiveConnectionIdLimit, &TransportParameters::active_connection_id_limit, kDefaultActiveConnectionIdLimit},
};

// Null means the id is not an integer parameter, and the caller goes on to the other kinds. The
// result points into kIntegers itself, which the reader relies on to compute the row index.
const IntegerParameter* integer_parameter(std::uint64_t id) {
    for (const auto& p : kIntegers) {
        if (static_cast<std::uint64_t>(p.code) == id) {
            return &p;
        }
    }
    return nullptr;
}

using CidField = std::optional<ConnectionId> TransportParameters::*;

// The cast is defined for every 64-bit id because the enum has a fixed underlying type. Ids
// without a connection id field give a null member pointer, which tests false.
CidField cid_field(std::uint64_t id) {
    switch (static_cast<Code>(id)) {
        case Code::OriginalDestinationConnectionId: return &TransportParameters::original_dst_cid;
        case Code::InitialSourceConnectionId: return &TransportParameters::initial_src_cid;
        case Code::RetrySourceConnectionId: return &TransportParameters::retry_src_cid;
        default: return nullptr;
    }
}

// `len` counts the bytes of the value alone. The caller must then write exactly that many, or the
// peer looks for the next parameter in the wrong place.
void write_header(OutputBuffer& out, Code code, std::size_t len) {
    encode_varint_u64(out, static_cast<std::uint64_t>(code));
    encode_varint_u64(out, len);
}

// The length is the encoded size of the varint, so 63 goes out with length 1 and 64 with length 2.
void write_varint_parameter(OutputBuffer& out, Code code, VarInt value) {
    write_header(out, code, varint_size(value));
    encode_varint(out, value);
}

// An absent address goes out as four zero bytes and port zero, the form that read_address turns
// back into none. A present one must hold an IPv4 address, since asio's to_v4 throws for the other
// family.
void write_socket_address_v4(OutputBuffer& out, const std::optional<asio::ip::udp::endpoint>& a) {
    const auto bytes = a ? a->address().to_v4().to_bytes() : asio::ip::address_v4::bytes_type{};
    write_bytes(out, bytes);
    write_u16(out, a ? a->port() : 0);
}

// Same layout with 16 address bytes; the scope id of an IPv6 address is not sent.
void write_socket_address_v6(OutputBuffer& out, const std::optional<asio::ip::udp::endpoint>& a) {
    const auto bytes = a ? a->address().to_v6().to_bytes() : asio::ip::address_v6::bytes_type{};
    write_bytes(out, bytes);
    write_u16(out, a ? a->port() : 0);
}

// Writes at most one parameter, trying the integer table, then the connection id fields, then the
// switch. Absent optionals, false flags and integers at their default produce no bytes at all,
// which is why each header is written inside the presence check.
void write_parameter(const TransportParameters& p, Code code, OutputBuffer& out) {
    if (const IntegerParameter* integer = integer_parameter(static_cast<std::uint64_t>(code))) {
        const VarInt value = p.*(integer->field);
        if (value.value() != integer->default_value) {
            write_varint_parameter(out, code, value);
        }
        return;
    }
    if (auto field = cid_field(static_cast<std::uint64_t>(code))) {
        // An id that is present but empty is still written, with length zero; that is not the same
        // as leaving it out.
        if (const auto& cid = p.*field) {
            write_header(out, code, cid->size());
            write_bytes(out, cid->bytes());
        }
        return;
    }
    switch (code) {
        case Code::StatelessResetToken:
            if (p.stateless_reset_token) {
                write_header(out, code, 16);
                write_bytes(out, p.stateless_reset_token->bytes);
            }
            return;
        case Code::DisableActiveMigration:
            // The flag is carried by presence alone: an empty value means true, and false is
            // expressed by omitting the parameter.
            if (p.disable_active_migration) {
                write_header(out, code, 0);
            }
            return;
        case Code::GreaseQuicBit:
            if (p.grease_quic_bit) {
                write_header(out, code, 0);
            }
            return;
        case Code::PreferredAddress:
            if (const auto& pa = p.preferred_address) {
                // The fixed part is 4 + 2 bytes for IPv4, 16 + 2 for IPv6, 1 for the connection id
                // length and 16 for the reset token, 41 in all. An 8-byte connection id makes the
                // length 49.
                write_header(out, code, 41 + pa->connection_id.size());
                write_socket_address_v4(out, pa->address_v4);
                write_socket_address_v6(out, pa->address_v6);
                write_connection_id_with_length(out, pa->connection_id);
                write_bytes(out, pa->stateless_reset_token.bytes);
            }
            return;
        case Code::MaxDatagramFrameSize:
            if (p.max_datagram_frame_size) {
                write_varint_parameter(out, code, *p.max_datagram_frame_size);
            }
            return;
        case Code::MinAckDelayDraft07:
            if (p.min_ack_delay) {
                write_varint_parameter(out, code, *p.min_ack_delay);
            }
            return;
        // The enumerator only marks a slot in the order; the id on the wire is the one stored in
        // the record. payload_len must not exceed the 16-byte array, as first() requires.
        case Code::ReservedTransportParameter:
            if (const auto& r = p.grease_transport_parameter) {
                encode_varint(out, r->id);
                encode_varint_u64(out, r->payload_len);
                write_bytes(out, std::span(r->payload).first(r->payload_len));
            }
            return;
        // Catches a code that is added to kTransportParameterOrder without a way to write it; the
        // 21 codes listed there are handled above.
        default:
            invariant_failed(std::string("not implemented: Missing implementation of write for "
                                         "transport parameter with code ") +
                             std::string(debug_name(code)));
    }
}

}  // namespace

// Fields not assigned here, such as the reset token, the preferred address and the original and
// retry connection ids, stay absent. The random draws run in the order id, payload length,
// payload, write order, so moving one changes what a seeded source yields.
TransportParameters new_transport_parameters(const TransportConfig& config, const EndpointSettings& endpoint,
                                             const LocalIdGenerator* id_generator, const ConnectionId& initial_src_cid,
                                             std::optional<bool> server_allows_migration, RandomSource& rng) {
    TransportParameters p;
    // With no configured timeout the value is 0, which is the default, so the parameter stays off
    // the wire.
    p.max_idle_timeout = config.max_idle_timeout.value_or(VarInt::from_u32(0));
    p.max_udp_payload_size = VarInt::from_u32(endpoint.max_udp_payload);
    p.initial_max_data = config.receive_window;
    p.initial_max_stream_data_bidi_local = config.stream_receive_window;
    p.initial_max_stream_data_bidi_remote = config.stream_receive_window;
    p.initial_max_stream_data_uni = config.stream_receive_window;
    p.initial_max_streams_bidi = config.max_concurrent_bidi_streams;
    p.initial_max_streams_uni = config.max_concurrent_uni_streams;
    p.ack_delay_exponent = VarInt::from_u32(kDefaultAckDelayExponent);
    p.max_ack_delay = VarInt::from_u32(kDefaultMaxAckDelay.as_millis());
    // The limit rises to 5 only when the local side uses connection ids of nonzero length; a null
    // generator or zero-length ids keep the default.
    const bool ids_in_use = id_generator != nullptr && id_generator->id_length() != 0;
    p.active_connection_id_limit = VarInt::from_u32(ids_in_use ? 5 : kDefaultActiveConnectionIdLimit);
    // An unset size leaves the parameter absent, while a size of 0 is announced as 0. The minimum
    // is taken in size_t before the cast to 32 bits, so a huge size cannot wrap to a small one:
    // 100000 is announced as 65535.
    if (config.datagram_receive_buffer_size) {
        p.max_datagram_frame_size = VarInt::from_u32(
            static_cast<std::uint32_t>(std::min<std::size_t>(*config.datagram_receive_buffer_size, 65535)));
    }
    p.min_ack_delay = VarInt::from_u32(kOwnMinAckDelay.as_micros());
    p.grease_quic_bit = endpoint.quic_bit_greasing;
    // None, as passed for a client, leaves the flag false; it is set only when a server forbids
    // migration.
    p.disable_active_migration = server_allows_migration.has_value() && !*server_allows_migration;
    p.initial_src_cid = initial_src_cid;

    ReservedTransportParameter reserved;
    // The id is x rounded down to a multiple of 31, plus 27: x = 100 gives 93 + 27 = 120. It is at
    // most x + 27, which is why the bound passed to below() leaves room for 27.
    const std::uint64_t x = rng.below(VarInt::kMaxValue + 1 - 27);
    const std::uint64_t id = 31 * (x / 31) + 27;
    if (id > VarInt::kMaxValue) {
        invariant_failed("generated id does fit into range of allowed transport parameter IDs: [0; 2^62)");
    }
    reserved.id = VarInt::from_u64_unchecked(id);
    reserved.payload_len = static_cast<std::size_t>(rng.below(16));
    rng.fill(std::span(reserved.payload).first(reserved.payload_len));
    p.grease_transport_parameter = reserved;

    // A Fisher-Yates shuffle of the positions 0 to 20. Going down from the last slot, each is
    // swapped with one at or before it, so the array stays a permutation and no parameter is lost
    // or written twice.
    std::array<std::uint8_t, 21> order{};
    std::iota(order.begin(), order.end(), std::uint8_t{0});
    for (std::size_t i = order.size() - 1; i > 0; --i) {
        std::swap(order[i], order[static_cast<std::size_t>(rng.below(i + 1))]);
    }
    p.write_order = order;
    return p;
}

// Without a write order the default order is used. The entries of a write order index
// kTransportParameterOrder unchecked, so each must be below 21.
void write_transport_parameters(const TransportParameters& params, OutputBuffer& out) {
    for (std::size_t position = 0; position < kTransportParameterOrder.size(); ++position) {
        const std::size_t index = params.write_order ? (*params.write_order)[position] : position;
        write_parameter(params, kTransportParameterOrder[index], out);
    }
}

namespace {

using Error = TransportParameterError;

// One address family of a preferred address: the address bytes, then the
// port. A family whose address and port are both zero is absent.
template <typename Address>
std::optional<asio::ip::udp::endpoint> read_address(ByteCursor& c, bool& ok) {
    // None is returned both for an absent family and for input that ends too soon. `ok` turns
    // false only in the second case, so the caller has to test it rather than the result.
    typename Address::bytes_type bytes{};
    auto addr = c.take(bytes.size());
    auto port = addr ? c.read_u16() : std::unexpected(CodingError::UnexpectedEnd);
    if (!addr || !port) {
        ok = false;
        return std::nullopt;
    }
    std::copy(addr->begin(), addr->end(), bytes.begin());
    const Address ip(bytes);
    // Both parts must be zero; a zero address with a nonzero port still counts as present.
    if (ip.is_unspecified() && *port == 0) {
        return std::nullopt;
    }
    return asio::ip::udp::endpoint(ip, *port);
}

// Reads the fields in the order write_parameter emits them. Each read runs only if the one before
// it succeeded, so a short value ends as Malformed wherever it breaks off. Bytes left after the
// token are for the caller to reject.
std::expected<PreferredAddress, Error> read_preferred_address(ByteCursor& c) {
    bool ok = true;
    PreferredAddress pa;
    pa.address_v4 = read_address<asio::ip::address_v4>(c, ok);
    if (ok) {
        pa.address_v6 = read_address<asio::ip::address_v6>(c, ok);
    }
    auto cid_len = ok ? c.read_u8() : std::unexpected(CodingError::UnexpectedEnd);
    // The length is checked against the maximum before the id is read. Zero passes here and is
    // turned down later by validate().
    if (!cid_len || *cid_len > ConnectionId::kMaxLength) {
        return std::unexpected(Error::Malformed);
    }
    auto cid = read_connection_id(c, *cid_len);
    auto token = cid ? c.read_16_bytes() : std::unexpected(CodingError::UnexpectedEnd);
    if (!token) {
        return std::unexpected(Error::Malformed);
    }
    pa.connection_id = *cid;
    pa.stateless_reset_token = ResetToken{*token};
    // Complete bytes that offer no address in either family are an illegal value, not a malformed
    // one. The test comes after the last read, so truncation is reported first.
    if (!pa.address_v4 && !pa.address_v6) {
        return std::unexpected(Error::IllegalValue);
    }
    return pa;
}

// One varint filling the whole value.
std::expected<VarInt, Error> read_whole_varint(ByteCursor& value) {
    // An empty value fails to decode, and a two-byte varint in a value of length 3 leaves a byte
    // over; both are malformed.
    auto v = value.decode_varint();
    if (!v || value.has_remaining()) {
        return std::unexpected(Error::Malformed);
    }
    return *v;
}

// Runs after the whole input is read, because parameters come in any order and some checks relate
// two of them. Omitted integers take part with their defaults.
std::expected<void, Error> validate(const TransportParameters& p, ParameterReader reader) {
    // max_ack_delay is in milliseconds and min_ack_delay in microseconds, hence the factor 1000: a
    // max_ack_delay of 25 allows a min_ack_delay of up to 25000. The limit on max_ack_delay stands
    // earlier in the chain, so the product is formed only from a value already known to be below
    // it.
    const bool legal =
        p.ack_delay_exponent.value() <= kMaxAckDelayExponent && p.max_ack_delay.value() < kMaxAckDelayLimitMillis &&
        p.active_connection_id_limit.value() >= kDefaultActiveConnectionIdLimit &&
        p.max_udp_payload_size.value() >= kMinDatagramSize && p.initial_max_streams_bidi.value() <= kMaxStreamCount &&
        p.initial_max_streams_uni.value() <= kMaxStreamCount &&
        (!p.min_ack_delay || p.min_ack_delay->value() <= p.max_ack_delay.value() * 1000);
    if (!legal) {
        return std::unexpected(Error::IllegalValue);
    }
    // A server reads what a client sent, and these four are for a server to announce.
    // initial_src_cid is not among them, since both sides send it.
    if (reader == ParameterReader::Server &&
        (p.original_dst_cid || p.retry_src_cid || p.stateless_reset_token || p.preferred_address)) {
        return std::unexpected(Error::IllegalValue);
    }
    // The new address comes with its own connection id, so an empty one is refused. A server
    // reader has already rejected any preferred address above.
    if (reader == ParameterReader::Client && p.preferred_address && p.preferred_address->connection_id.empty()) {
        return std::unexpected(Error::IllegalValue);
    }
    return {};
}

}  // namespace

// A failure returns the error alone, with no partly filled record. Empty input skips the loop and
// leaves the defaults to be validated. The reserved parameter and the write order are not
// recorded, so a decoded record does not compare equal to the one new_transport_parameters built.
std::expected<TransportParameters, TransportParameterError> read_transport_parameters(
    ParameterReader reader, std::span<const std::uint8_t> bytes) {
    TransportParameters p;
    ByteCursor cursor(SharedBytes::copy_of(bytes));
    // Seen flags for the parameters that may appear only once.
    std::uint32_t seen_integers = 0;
    bool seen_token = false, seen_migration = false, seen_preferred = false, seen_datagram = false;
    std::array<bool, 3> seen_cids{};

    while (cursor.has_remaining()) {
        auto id = cursor.decode_varint();
        // The length is read only if the id was. It is compared with the remaining bytes as a
        // 64-bit number before the cast to size_t, so the take below cannot run short.
        auto len = id ? cursor.decode_varint() : std::unexpected(CodingError::UnexpectedEnd);
        if (!len || len->value() > cursor.remaining()) {
            return std::unexpected(Error::Malformed);
        }
        // Every value is decoded inside its declared length and must fill
        // it, so a short value can never be read as the next parameter.
        ByteCursor value(*cursor.take(static_cast<std::size_t>(len->value())));
        const std::uint64_t code = id->value();

        if (const IntegerParameter* integer = integer_parameter(code)) {
            // The row index picks the bit: MaxUdpPayloadSize, the second row, has mask 2. The
            // field cannot serve as the seen flag, because a peer may send the default value
            // explicitly.
            const auto bit = std::uint32_t{1} << (integer - kIntegers);
            auto v = read_whole_varint(value);
            if (!v || (seen_integers & bit) != 0) {
                return std::unexpected(Error::Malformed);
            }
            seen_integers |= bit;
            p.*(integer->field) = *v;
            continue;
        }
        if (auto field = cid_field(code)) {
            // Slots 0, 1 and 2 stand for the ids 0x00, 0x0f and 0x10, the three that cid_field
            // recognises.
            const std::size_t slot = code == 0x00 ? 0 : code == 0x0f ? 1 : 2;
            if (value.remaining() > ConnectionId::kMaxLength || seen_cids[slot]) {
                return std::unexpected(Error::Malformed);
            }
            seen_cids[slot] = true;
            // There is no inner length: the whole value is the id, and a value of zero bytes
            // stores an id that is present but empty.
            p.*field = ConnectionId(value.take_rest().span());
            continue;
        }
        switch (static_cast<Code>(code)) {
            case Code::StatelessResetToken:
                // The exact size test is what allows read_16_bytes() to be dereferenced below
                // without a check.
                if (value.remaining() != 16 || seen_token) {
                    return std::unexpected(Error::Malformed);
                }
                seen_token = true;
                p.stateless_reset_token = ResetToken{*value.read_16_bytes()};
                break;
            case Code::DisableActiveMigration:
                if (value.has_remaining() || seen_migration) {
                    return std::unexpected(Error::Malformed);
                }
                seen_migration = true;
                p.disable_active_migration = true;
                break;
            case Code::GreaseQuicBit:
                if (value.has_remaining()) {
                    return std::unexpected(Error::Malformed);
                }
                p.grease_quic_bit = true;
                break;
            case Code::MaxDatagramFrameSize: {
                auto v = read_whole_varint(value);
                if (!v || seen_datagram) {
                    return std::unexpected(Error::Malformed);
                }
                seen_datagram = true;
                p.max_datagram_frame_size = *v;
                break;
            }
            case Code::MinAckDelayDraft07: {
                auto v = read_whole_varint(value);
                if (!v) {
                    return std::unexpected(Error::Malformed);
                }
                p.min_ack_delay = *v;
                break;
            }
            case Code::PreferredAddress: {
                if (seen_preferred) {
                    return std::unexpected(Error::Malformed);
                }
                seen_preferred = true;
                auto pa = read_preferred_address(value);
                if (!pa) {
                    return std::unexpected(pa.error());
                }
                // read_preferred_address stops after the token, so surplus bytes inside the
                // declared length show up here.
                if (value.has_remaining()) {
                    return std::unexpected(Error::Malformed);
                }
                p.preferred_address = std::move(*pa);
                break;
            }
            default: break;  // unknown and reserved ids are skipped with their value
        }
    }
    if (auto valid = validate(p, reader); !valid) {
        return std::unexpected(valid.error());
    }
    return p;
}

}  // namespace korvane::quic
