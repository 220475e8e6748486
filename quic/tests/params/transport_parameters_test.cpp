/*
 * Checks the transport parameters a QUIC endpoint announces: how they are built from
 * configuration, written to bytes and read back. Tests start from a built set or a hex string,
 * pass it through the helpers below and compare values, bytes or the error. The reader argument
 * names the side that reads, because some parameters may come from a server alone. Random parts
 * come from a seeded generator, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <set>

#include "quic/config/endpoint_settings.hpp"
#include "quic/config/transport_config.hpp"
#include "quic/params/transport_parameters.hpp"
#include "support/endpoint_settings_fixture.hpp"
#include "support/hex.hpp"
#include "support/seeded_random.hpp"

namespace korvane::quic {
namespace {

using test::from_hex;
using test::to_hex;
using Error = TransportParameterError;

// Reads as a client by default, so the bytes count as sent by a server. The hex may hold spaces
// between fields, as several cases below do.
std::expected<TransportParameters, Error> read_hex(std::string_view hex,
                                                   ParameterReader reader = ParameterReader::Client) {
    const auto bytes = from_hex(hex);
    return read_transport_parameters(reader, bytes);
}

OutputBuffer encode(const TransportParameters& p) {
    OutputBuffer out;
    write_transport_parameters(p, out);
    return out;
}

// Takes its random parts from the caller's rng and moves that rng on. Two calls with one rng
// therefore give different sets, while a fresh rng with the same seed repeats the first.
TransportParameters local_set(test::SeededRandom& rng) {
    const auto config = default_transport_configuration();
    const auto endpoint = test::endpoint_test_settings();
    DefaultIdGenerator generator(rng);
    return new_transport_parameters(*config, *endpoint, &generator, ConnectionId(from_hex("0102030405060708")),
                                    std::nullopt, rng);
}

TEST(TransportConfig, Defaults) {
    const auto config = default_transport_configuration();
    EXPECT_EQ(config->max_idle_timeout, VarInt::from_u32(30'000));
    EXPECT_EQ(config->initial_rtt, Duration::from_millis(333));
    ASSERT_TRUE(config->mtu_discovery);
    EXPECT_EQ(config->mtu_discovery->upper_bound, 1452);
    // With no connection-wide limit here, LocalSetFromDefaults expects the same maximum in
    // initial_max_data.
    EXPECT_EQ(config->receive_window, VarInt::max());
    EXPECT_EQ(config->crypto_buffer_size, 16384u);
    EXPECT_FALSE(config->adaptive_loss_threshold);
    EXPECT_FALSE(config->keep_alive_interval);
    EXPECT_NE(config->congestion_controller_factory, nullptr);
}

TEST(TransportParameters, LocalSetFromDefaults) {
    test::SeededRandom rng(1);
    const TransportParameters p = local_set(rng);
    EXPECT_EQ(p.max_idle_timeout.value(), 30'000u);
    EXPECT_EQ(p.max_udp_payload_size.value(), 1472u);
    EXPECT_EQ(p.initial_max_data, VarInt::max());
    EXPECT_EQ(p.initial_max_stream_data_uni.value(), 1'250'000u);
    EXPECT_EQ(p.initial_max_streams_bidi.value(), 100u);
    EXPECT_EQ(p.active_connection_id_limit.value(), 5u);
    EXPECT_EQ(p.max_datagram_frame_size, VarInt::from_u32(65535));
    EXPECT_EQ(p.min_ack_delay, VarInt::from_u32(1000));
    EXPECT_TRUE(p.grease_quic_bit);
    EXPECT_FALSE(p.disable_active_migration);
    ASSERT_TRUE(p.grease_transport_parameter);
    // Reserved ids have the form 31 * N + 27, such as 27 or 58, and a peer must ignore them. The
    // id is random, so the remainder is checked instead of a fixed value.
    EXPECT_EQ(p.grease_transport_parameter->id.value() % 31, 27u);
    EXPECT_LT(p.grease_transport_parameter->payload_len, 16u);
    ASSERT_TRUE(p.write_order);
    // The set drops duplicates, so a size of 21 proves that the order holds 21 different entries.
    EXPECT_EQ(std::set<std::uint8_t>(p.write_order->begin(), p.write_order->end()).size(), 21u);

    // The encoding reads back to the same values (the reserved parameter and
    // the order are not part of what a reader sees).
    auto back = read_transport_parameters(ParameterReader::Server, encode(p));
    // The streamed error() is evaluated on failure only, so it is not read from a result that
    // holds a value.
    ASSERT_TRUE(back) << back.error();
    TransportParameters expected = p;
    expected.grease_transport_parameter.reset();
    expected.write_order.reset();
    EXPECT_EQ(*back, expected);

    // Two sets from the same configuration encode differently.
    EXPECT_NE(encode(local_set(rng)), encode(local_set(rng)));
}

TEST(TransportParameters, DefaultsEncodeOnlyWhatIsPresent) {
    TransportParameters p;
    // A parameter equal to its protocol default is left out, so a fresh set takes no bytes.
    EXPECT_TRUE(encode(p).empty());
    p.initial_src_cid = ConnectionId(from_hex("aabb"));
    p.grease_quic_bit = true;
    // One above the protocol default of 25 ms, since the default itself would not be written.
    p.max_ack_delay = VarInt::from_u32(26);
    // An entry is id, length and value, with id and length as varints. 0b 01 1a is max_ack_delay,
    // 0x1a = 26. 6ab2 starts with the bits 01, which mark a two-byte varint, so the id is 0x2ab2;
    // length 00 makes its presence the whole value. Without a write_order the ids come out
    // ascending, not in the order of assignment above.
    EXPECT_EQ(to_hex(encode(p)),
              "0b011a"
              "0f02aabb"
              "6ab200");
    auto back = read_transport_parameters(ParameterReader::Server, encode(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
    EXPECT_TRUE(read_transport_parameters(ParameterReader::Client, {}).has_value());
}

// Malformed covers bytes that do not parse as declared, repeated parameters and ids over 20 bytes.
// IllegalValue covers a value that parses but breaks a limit, or that this reader may not be sent.
// For example, d000000000000001 decodes to 2^60 + 1, just above the stream limit.
TEST(TransportParameters, DecoderRules) {
    // An empty error means the bytes must be accepted. Where two parameters are compared their
    // units differ: min_ack_delay is in microseconds and max_ack_delay in milliseconds, so 0x61a8
    // = 25000 is still allowed beside 0x19 = 25.
    const struct {
        std::string_view hex;
        ParameterReader reader;
        std::optional<Error> error;
    } cases[] = {
        {"0b024fff", ParameterReader::Client, std::nullopt},             // max_ack_delay 16383
        {"0b0480004000", ParameterReader::Client, Error::IllegalValue},  // 16384
        {"0a0114", ParameterReader::Client, std::nullopt},               // exponent 20
        {"0a0115", ParameterReader::Client, Error::IllegalValue},        // 21
        {"030244af", ParameterReader::Client, Error::IllegalValue},      // payload 1199
        {"0e0101", ParameterReader::Client, Error::IllegalValue},        // cid limit 1
        {"0804c0000000"
         "10000001",
         ParameterReader::Client, Error::Malformed},                             // 8-byte varint in 4
        {"08088000000000000000", ParameterReader::Client, Error::Malformed},     // value shorter than its length
        {"0808d000000000000001", ParameterReader::Client, Error::IllegalValue},  // streams above 2^60
        {"0404"
         "4001"
         "0000",
         ParameterReader::Client, Error::Malformed},  // 2-byte value, length 4
        {"040101"
         "040101",
         ParameterReader::Client, Error::Malformed},                 // twice
        {"1b03aabbcc", ParameterReader::Client, std::nullopt},       // reserved id skipped
        {"4040 02 aabb", ParameterReader::Client, std::nullopt},     // unknown id skipped
        {"1105 0000000100", ParameterReader::Client, std::nullopt},  // version_information skipped
        {"0405", ParameterReader::Client, Error::Malformed},         // length past the end
        {"40", ParameterReader::Client, Error::Malformed},
        {"c0000000ff04de1b 02 4064", ParameterReader::Client, std::nullopt},                    // min_ack_delay 100
        {"0b0119 c0000000ff04de1b 04 80006591", ParameterReader::Client, Error::IllegalValue},  // 25001 > 25 ms
        {"0b0119 c0000000ff04de1b 04 800061a8", ParameterReader::Client, std::nullopt},         // 25000
        {"c0000000ff04de1b 03 4064 01", ParameterReader::Client, Error::Malformed},             // short value
        {"2003 4064 01", ParameterReader::Client, Error::Malformed},                            // short datagram size
        {"2001 00 2001 00", ParameterReader::Client, Error::Malformed},
        {"0c00 0c00", ParameterReader::Client, Error::Malformed},
        {"0c01 00", ParameterReader::Client, Error::Malformed},
        {"6ab200 6ab200", ParameterReader::Client, std::nullopt},  // grease bit repeat accepted
        {"0215 00112233445566778899aabbccddeeff00", ParameterReader::Client, Error::Malformed},
        {"0210 00112233445566778899aabbccddeeff", ParameterReader::Server, Error::IllegalValue},
        {"0210 00112233445566778899aabbccddeeff", ParameterReader::Client, std::nullopt},
        {"0015 000102030405060708090a0b0c0d0e0f1011121314", ParameterReader::Client, Error::Malformed},
        {"0000 0000", ParameterReader::Client, Error::Malformed},
        {"0000", ParameterReader::Server, Error::IllegalValue},
    };
    for (const auto& c : cases) {
        const auto result = read_hex(c.hex, c.reader);
        if (c.error) {
            EXPECT_FALSE(result) << c.hex;
            // Calling error() on a result that holds a value is undefined, so a wrongly accepted
            // case stops here, already recorded as a failure above.
            if (!result) {
                EXPECT_EQ(result.error(), *c.error) << c.hex;
            }
        } else {
            EXPECT_TRUE(result) << c.hex << ": " << result.error();
        }
    }
    EXPECT_EQ(reason_text(Error::Malformed), "malformed");
    EXPECT_EQ(reason_text(Error::IllegalValue), "illegal value");
    EXPECT_EQ(debug_name(TransportParameterCode::MinAckDelayDraft07), "MinAckDelayDraft07");
}

TEST(TransportParameters, PreferredAddress) {
    PreferredAddress pa;
    pa.address_v4 = asio::ip::udp::endpoint(asio::ip::make_address_v4("192.0.2.7"), 4433);
    pa.connection_id = ConnectionId(from_hex("0a0b0c"));
    pa.stateless_reset_token.bytes.fill(0x33);
    TransportParameters p;
    p.preferred_address = pa;
    const OutputBuffer out = encode(p);
    // One byte each for id and length, then 4 + 2 for IPv4 and port, 16 + 2 for IPv6 and port, 1
    // for the id length and 16 for the reset token, 41 together, plus 3 id bytes. The unset IPv6
    // part still takes its room.
    EXPECT_EQ(out.size(), 2u + 41 + 3);
    auto back = read_transport_parameters(ParameterReader::Client, out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->preferred_address, pa);

    // Both families all zero.
    const std::string zero_addresses = "0d2c" + std::string(2 * 24, '0') + "03aabbcc" + std::string(32, '3');
    // The length 0x2c = 44 matches 24 address bytes, 1 + 3 for the id and 16 for the token, so the
    // zero addresses are what gets refused.
    EXPECT_EQ(read_hex(zero_addresses).error(), Error::IllegalValue);
    // An empty id is refused by a client.
    const std::string no_id =
        "0d29"
        "c000020711"
        "51" +
        std::string(2 * 18, '0') + "00" + std::string(32, '3');
    // 0x29 = 41 is exactly the fixed part with id length 00, so the layout parses and the empty id
    // is the reason.
    EXPECT_EQ(read_hex(no_id).error(), Error::IllegalValue);
    // A declared length longer than the fields is refused, not read on.
    const std::string long_length =
        "0d2e"
        "c000020711"
        "51" +
        std::string(2 * 18, '0') + "03aabbcc" + std::string(32, '3') + "01";
    EXPECT_EQ(read_hex(long_length).error(), Error::Malformed);
    // An id longer than 20 bytes.
    EXPECT_EQ(
        read_hex("0d40 40 c000020711 51" + std::string(36, '0') + "15" + std::string(42, 'a') + std::string(32, '3'))
            .error(),
        Error::Malformed);
}

}  // namespace
}  // namespace korvane::quic
