// A QUIC packet reader for tests that shares no code with the engine's
// packet protection: keys are derived from the traffic secrets with
// OpenSSL's HKDF as the QUIC-TLS key derivation describes, header
// protection is removed with AES-ECB and payloads are opened with
// AES-128-GCM. Every datagram the engine produces in a test goes through it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane::quic::test {

enum class DecodedKind : std::uint8_t { Initial, ZeroRtt, Handshake, Short };

struct DecodedTestPacket {
    DecodedKind kind = DecodedKind::Initial;
    std::vector<std::uint8_t> dcid;
    std::vector<std::uint8_t> scid;
    std::vector<std::uint8_t> token;
    std::uint64_t packet_number = 0;
    std::size_t packet_number_length = 0;
    std::size_t packet_length = 0;  // on the wire
    bool fixed_bit = true;
    bool key_phase = false;
    std::vector<std::uint8_t> payload;  // decrypted
};

struct TestSecretKeys {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 12> iv{};
    std::array<std::uint8_t, 16> hp{};
};

// HKDF-Expand-Label with SHA-256.
std::vector<std::uint8_t> test_expand_label(std::span<const std::uint8_t> secret, const std::string& label,
                                            std::size_t length);
TestSecretKeys test_keys_from_secret(std::span<const std::uint8_t> secret);
// The client's Initial keys for a first destination id (version 1).
TestSecretKeys test_client_initial_keys(std::span<const std::uint8_t> dcid);
TestSecretKeys test_server_initial_keys(std::span<const std::uint8_t> dcid);

class IndependentDecoder {
public:
    IndependentDecoder(std::size_t short_dcid_length) : short_dcid_length_(short_dcid_length) {}

    std::optional<TestSecretKeys> initial;
    std::optional<TestSecretKeys> handshake;
    std::optional<TestSecretKeys> one_rtt;

    // Every packet of one datagram; a packet that cannot be opened fails
    // the whole datagram with a text in `error`.
    std::vector<DecodedTestPacket> decode_datagram(std::span<const std::uint8_t> datagram);
    std::string error;

private:
    std::size_t short_dcid_length_;
};

}  // namespace korvane::quic::test
