#include "support/endpoint_fixture.hpp"

#include "quic/frame/frame_decoder.hpp"
#include "quic/protection/key_schedule.hpp"
#include "quic/tls/gnutls_session.hpp"

namespace korvane::quic::test {

std::shared_ptr<const QuicClientCryptoConfig> test_client_crypto() {
    TlsSessionSettings settings;
    settings.alpn_protocols = {"pirvola-session-batch-v1", "pirvola-session-v2"};
    settings.credentials = std::make_shared<TlsCredentials>();
    settings.verifier = accept_any_certificate();
    auto config = new_quic_client_crypto_config(settings);
    return config ? *config : nullptr;
}

std::optional<Keys> InitialKeysServerCrypto::initial_keys(std::uint32_t version, const ConnectionId& dst_cid) const {
    const auto flavour = flavour_of(version);
    if (!flavour) {
        return std::nullopt;
    }
    return derive_initial_keys(*flavour, dst_cid, EndpointSide::Server);
}

TestServerSettings test_server_settings(std::size_t incoming_limit, std::uint64_t buffer_limit,
                                        std::uint64_t total_limit) {
    TestServerSettings out;
    out.clock->now_ = WallTime(std::chrono::seconds(1'800'000'000));
    auto s = std::make_shared<ServerSettings>();
    s->server_crypto = std::make_shared<InitialKeysServerCrypto>();
    s->tokens.token_sealing_key = std::make_shared<HashedTokenKey>(7);
    s->tokens.token_replay_log = std::make_shared<RememberingReplayLog>();
    s->tokens.token_clock = out.clock;
    s->tokens.retry_token_validity = Duration::from_secs(15);
    s->tokens.address_token_validity = Duration::from_secs(3600);
    s->incoming_limit = incoming_limit;
    s->incoming_buffer_limit = buffer_limit;
    s->incoming_buffer_total_limit = total_limit;
    s->transport = default_transport_configuration();
    out.settings = std::move(s);
    return out;
}

std::vector<std::uint8_t> short_datagram(const ConnectionId& dst_cid, std::size_t size, std::uint8_t fill) {
    std::vector<std::uint8_t> out{0x40};
    out.insert(out.end(), dst_cid.bytes().begin(), dst_cid.bytes().end());
    out.resize(std::max(size, out.size()), fill);
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> client_initial(const ConnectionId& dst_cid, const ConnectionId& src_cid,
                                         std::vector<std::uint8_t> token, std::size_t size, std::uint32_t version,
                                         std::uint8_t reserved_bits) {
    const Keys keys = derive_initial_keys(*flavour_of(version), dst_cid, EndpointSide::Client);
    OutputBuffer buf;
    InitialHeader header;
    header.version = version;
    header.dst_cid = dst_cid;
    header.src_cid = src_cid;
    header.token = SharedBytes::from_vector(std::move(token));
    header.number = TruncatedPacketNumber{0, 1};
    const HeaderEncoding encoding = encode_packet_header(header, buf);
    buf[0] |= reserved_bits;
    write_u8(buf, 0x01);  // PING; the rest is PADDING, then room for the tag
    buf.resize(size, 0);
    set_long_header_length(buf, encoding, size - encoding.header_len + encoding.pn->length);
    keys.packet.local->encrypt_packet(0, buf, encoding.header_len);
    keys.header.local->protect_header(encoding.header_len - encoding.pn->length, buf);
    return buf;
}

std::vector<std::uint8_t> long_datagram(std::uint8_t first_byte, std::uint32_t version, const ConnectionId& dst_cid,
                                        const ConnectionId& src_cid, std::size_t size) {
    OutputBuffer buf{first_byte};
    write_u32(buf, version);
    write_connection_id_with_length(buf, dst_cid);
    write_connection_id_with_length(buf, src_cid);
    if ((first_byte & 0x30) != 0x30) {
        // 0-RTT and Handshake carry a length: the rest of the datagram.
        const std::size_t length = size - buf.size() - 2;
        write_u16(buf, static_cast<std::uint16_t>(0x4000 | length));
    }
    buf.resize(size, 0);
    return buf;
}

std::optional<OpenedInitial> open_server_initial(std::span<const std::uint8_t> packet,
                                                 const ConnectionId& client_dst_cid) {
    const Keys keys = derive_initial_keys(QuicFlavour::V1, client_dst_cid, EndpointSide::Client);
    auto partial = decode_packet_header(PacketBytes(std::vector<std::uint8_t>(packet.begin(), packet.end())), 8,
                                        kSupportedVersions, false);
    if (!partial || partial->second) {
        return std::nullopt;
    }
    auto decoded = complete_packet_decode(std::move(partial->first), keys.header.remote.get());
    if (!decoded) {
        return std::nullopt;
    }
    const auto* header = std::get_if<InitialHeader>(&decoded->header);
    if (header == nullptr) {
        return std::nullopt;
    }
    const std::uint64_t number = header->number.value;
    if (!keys.packet.remote->decrypt_packet(number, decoded->header_bytes.span(), decoded->payload)) {
        return std::nullopt;
    }
    OpenedInitial out{*header, std::nullopt, 0};
    FrameDecoder frames(decoded->payload.freeze());
    while (auto frame = frames.next()) {
        if (!*frame) {
            return std::nullopt;
        }
        ++out.frames;
        if (const auto* close = std::get_if<Close>(&**frame)) {
            if (const auto* transport = std::get_if<ConnectionClose>(close)) {
                out.close = *transport;
            }
        }
    }
    return out;
}

}  // namespace korvane::quic::test
