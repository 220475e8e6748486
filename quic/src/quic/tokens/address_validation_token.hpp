// Address-validation tokens of the server role: the retry token of a Retry
// packet (bound to the client's address, port and first destination id) and
// the address token of a NEW_TOKEN frame (bound to the client's IP only).
// Both are sealed under a key only the server holds, so a client can neither
// read nor forge them. The sealing key, AEAD, replay log and wall clock are
// interfaces the server's creator supplies.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "quic/packet/connection_id.hpp"
#include "quic/packet/packet_header.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

using WallTime = std::chrono::system_clock::time_point;
using TokenSalt = std::array<std::uint8_t, 16>;

// A one-use AEAD derived for one token.
class TokenAead {
public:
    virtual ~TokenAead() = default;
    // Appends the tag to `buffer` after sealing it in place; false on failure.
    virtual bool seal(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> associated_data) = 0;
    // Opens `buffer` in place; the plaintext, or none when it does not open.
    virtual std::optional<std::span<std::uint8_t>> open(std::span<std::uint8_t> buffer,
                                                        std::span<const std::uint8_t> associated_data) = 0;
};

class TokenSealingKey {
public:
    virtual ~TokenSealingKey() = default;
    virtual std::unique_ptr<TokenAead> derive(const TokenSalt& salt) const = 0;
};

class TokenReplayLog {
public:
    virtual ~TokenReplayLog() = default;
    // True the first time `salt` is presented within its validity.
    virtual bool check_and_insert(const TokenSalt& salt, WallTime issued, Duration validity) = 0;
};

class TokenClock {
public:
    virtual ~TokenClock() = default;
    virtual WallTime now() const = 0;
};

// The token fields of the server settings.
struct TokenValidationSettings {
    std::shared_ptr<const TokenSealingKey> token_sealing_key;
    std::shared_ptr<TokenReplayLog> token_replay_log;
    std::shared_ptr<const TokenClock> token_clock;
    Duration retry_token_validity;
    Duration address_token_validity;
};

struct RetryTokenPayload {
    asio::ip::udp::endpoint address;
    ConnectionId original_dst_cid;
    WallTime issued;
};

struct AddressTokenPayload {
    asio::ip::address address;
    WallTime issued;
};

using TokenPayload = std::variant<RetryTokenPayload, AddressTokenPayload>;

struct TokenCheck {
    std::optional<ConnectionId> retry_src_cid;
    ConnectionId original_dst_cid;
    bool validated = false;
    friend bool operator==(const TokenCheck&, const TokenCheck&) = default;
};

// A retry token that opened but does not belong to this attempt: the
// Initial is answered with INVALID_TOKEN.
struct InvalidRetryToken {
    friend bool operator==(const InvalidRetryToken&, const InvalidRetryToken&) = default;
};

// The token bytes: the sealed plaintext, then the 16-byte salt.
std::vector<std::uint8_t> seal_address_token(const TokenPayload& payload, const TokenSalt& salt,
                                             const TokenSealingKey& key);

// Opens and judges the token of a client's first Initial packet.
std::expected<TokenCheck, InvalidRetryToken> check_incoming_token(const InitialHeader& header,
                                                                  const TokenValidationSettings& settings,
                                                                  const asio::ip::udp::endpoint& remote);

// The plaintext of a token, none when it is not exactly one valid payload.
std::optional<TokenPayload> parse_token_payload(std::span<const std::uint8_t> plaintext);

}  // namespace korvane::quic
