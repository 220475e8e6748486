/*
 * Builds and judges address-validation tokens. Sealing writes a kind byte, the address, the kind's
 * own fields and the issue time in whole seconds, seals them under a key derived from a salt, and
 * appends that salt. Checking goes backwards: split off the salt, derive the key, open, parse,
 * then compare address and age with the current packet and clock. The writer and the parser must
 * keep the same field order and widths. A token that fails to open or parse leaves the client
 * unvalidated; only a readable retry token that mismatches is an error.
 */
#include "quic/tokens/address_validation_token.hpp"

#include <algorithm>

#include "quic/coding/byte_cursor.hpp"
#include "quic/coding/byte_writer.hpp"
#include "quic/coding/invariant.hpp"

namespace korvane::quic {
namespace {

constexpr std::uint8_t kRetryKind = 0;
constexpr std::uint8_t kAddressKind = 1;
constexpr std::uint8_t kIpv4Family = 0;
constexpr std::uint8_t kIpv6Family = 1;

std::uint64_t seconds_since_epoch(WallTime t) {
    // The cast drops the fraction, so a token issued at 10.9 s reads back as 10 s and expires up
    // to a second early. Times before the epoch become 0, since the field is unsigned.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void write_address(OutputBuffer& out, const asio::ip::address& address) {
    if (address.is_v4()) {
        write_u8(out, kIpv4Family);
        const auto b = address.to_v4().to_bytes();
        write_bytes(out, b);
    } else {
        write_u8(out, kIpv6Family);
        const auto b = address.to_v6().to_bytes();
        write_bytes(out, b);
    }
}

template <typename Address>
std::optional<asio::ip::address> read_address_bytes(ByteCursor& r) {
    typename Address::bytes_type bytes;
    const auto b = r.take(bytes.size());
    if (!b) {
        return std::nullopt;
    }
    std::copy(b->begin(), b->end(), bytes.begin());
    return Address(bytes);
}

std::optional<asio::ip::address> read_address(ByteCursor& r) {
    const auto family = r.read_u8();
    if (family == kIpv4Family) {
        return read_address_bytes<asio::ip::address_v4>(r);
    }
    if (family == kIpv6Family) {
        return read_address_bytes<asio::ip::address_v6>(r);
    }
    return std::nullopt;
}

// The issue time as wall-clock time; none when fewer than 8 bytes are left
// or the time lies beyond what wall-clock time can hold (we never seal one,
// but the bytes came from the network).
std::optional<WallTime> read_token_timestamp(ByteCursor& r) {
    const auto secs = r.read_u64();
    // The comparison is done unsigned, before the cast to a signed count, so a huge value cannot
    // turn negative.
    if (!secs || *secs > static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count())) {
        return std::nullopt;
    }
    return WallTime{} + std::chrono::seconds(static_cast<std::int64_t>(*secs));
}

// issued + validity is not earlier than now, compared in nanoseconds.
bool still_valid(WallTime issued, Duration validity, WallTime now) {
    using Wide = __int128;
    const Wide issued_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(issued.time_since_epoch()).count();
    const Wide now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // The 128-bit sum cannot overflow for a late issue time with a long validity. The bound is
    // inclusive: issued at 100 s with 15 s of validity, a token still passes at exactly 115 s.
    return issued_ns + static_cast<Wide>(validity.total_nanos()) >= now_ns;
}

// Family and address equal; an IPv4-mapped IPv6 address is not IPv4.
bool same_ip(const asio::ip::address& a, const asio::ip::address& b) {
    return a == b;
}

}  // namespace

std::optional<TokenPayload> parse_token_payload(std::span<const std::uint8_t> plaintext) {
    ByteCursor r(SharedBytes::copy_of(plaintext));
    const auto kind = r.read_u8();
    // An empty optional equals neither kind, so empty input falls through to the final return.
    if (kind == kRetryKind) {
        const auto address = read_address(r);
        const auto port = r.read_u16();
        const auto id_length = r.read_u8();
        // One test covers all three reads, and the length limit is checked before that many bytes
        // are taken for the id.
        if (!address || !port || !id_length || *id_length > ConnectionId::kMaxLength) {
            return std::nullopt;
        }
        const auto id = r.take(*id_length);
        if (!id) {
            return std::nullopt;
        }
        const auto issued = read_token_timestamp(r);
        if (!issued || r.has_remaining()) {
            return std::nullopt;
        }
        return RetryTokenPayload{asio::ip::udp::endpoint(*address, *port), ConnectionId(id->span()), *issued};
    }
    if (kind == kAddressKind) {
        const auto address = read_address(r);
        if (!address) {
            return std::nullopt;
        }
        const auto issued = read_token_timestamp(r);
        if (!issued || r.has_remaining()) {
            return std::nullopt;
        }
        return AddressTokenPayload{*address, *issued};
    }
    return std::nullopt;
}

std::vector<std::uint8_t> seal_address_token(const TokenPayload& payload, const TokenSalt& salt,
                                             const TokenSealingKey& key) {
    OutputBuffer plain;
    // An IPv4 retry payload with an 8-byte id takes 1 + 1 + 4 + 2 + 1 + 8 + 8 = 25 bytes before
    // sealing; an IPv4 address payload takes 1 + 1 + 4 + 8 = 14.
    if (const auto* retry = std::get_if<RetryTokenPayload>(&payload)) {
        write_u8(plain, kRetryKind);
        write_address(plain, retry->address.address());
        write_u16(plain, retry->address.port());
        write_u8(plain, static_cast<std::uint8_t>(retry->original_dst_cid.size()));
        write_bytes(plain, retry->original_dst_cid.bytes());
        write_u64(plain, seconds_since_epoch(retry->issued));
    } else {
        const auto& address = std::get<AddressTokenPayload>(payload);
        write_u8(plain, kAddressKind);
        write_address(plain, address.address);
        write_u64(plain, seconds_since_epoch(address.issued));
    }
    const std::unique_ptr<TokenAead> aead = key.derive(salt);
    if (!aead || !aead->seal(plain, {})) {
        invariant_failed("token sealing failed");
    }
    // The salt goes on only after sealing, unencrypted, because the checker needs it to derive the
    // key.
    write_bytes(plain, salt);
    return plain;
}

std::expected<TokenCheck, InvalidRetryToken> check_incoming_token(const InitialHeader& header,
                                                                  const TokenValidationSettings& settings,
                                                                  const asio::ip::udp::endpoint& remote) {
    const ConnectionId& dcid = header.dst_cid;
    // The answer for a missing or unusable token: no Retry is known of, so the current destination
    // id also counts as the original one.
    const TokenCheck unvalidated{std::nullopt, dcid, false};
    const std::span<const std::uint8_t> token = header.token.span();
    if (token.size() < std::tuple_size_v<TokenSalt>) {
        return unvalidated;
    }
    const std::size_t sealed_length = token.size() - std::tuple_size_v<TokenSalt>;
    TokenSalt salt;
    std::copy(token.begin() + static_cast<std::ptrdiff_t>(sealed_length), token.end(), salt.begin());
    // A private copy, because open works in place and the header's bytes are read-only here. The
    // plaintext points into it, so it must outlive the parsing.
    std::vector<std::uint8_t> sealed(token.begin(), token.begin() + static_cast<std::ptrdiff_t>(sealed_length));

    const std::unique_ptr<TokenAead> aead = settings.token_sealing_key->derive(salt);
    const auto plaintext = aead ? aead->open(sealed, {}) : std::nullopt;
    if (!plaintext) {
        return unvalidated;
    }
    const std::optional<TokenPayload> payload = parse_token_payload(*plaintext);
    if (!payload) {
        return unvalidated;
    }
    const WallTime now = settings.token_clock->now();
    if (const auto* retry = std::get_if<RetryTokenPayload>(&*payload)) {
        const bool valid = same_ip(retry->address.address(), remote.address()) &&
                           retry->address.port() == remote.port() &&
                           still_valid(retry->issued, settings.retry_token_validity, now);
        if (!valid) {
            return std::unexpected(InvalidRetryToken{});
        }
        // After a Retry the client addresses the id the server chose in it, so the current
        // destination id is the Retry's source id; the first one is recovered from the token.
        return TokenCheck{dcid, retry->original_dst_cid, true};
    }
    const auto& address = std::get<AddressTokenPayload>(*payload);
    // The replay log comes last, so a token with the wrong IP or an expired one is not recorded. A
    // replayed token only leaves the client unvalidated.
    const bool valid =
        same_ip(address.address, remote.address()) &&
        still_valid(address.issued, settings.address_token_validity, now) &&
        settings.token_replay_log->check_and_insert(salt, address.issued, settings.address_token_validity);
    return valid ? TokenCheck{std::nullopt, dcid, true} : unvalidated;
}

}  // namespace korvane::quic
