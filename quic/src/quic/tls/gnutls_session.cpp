/*
 * Runs a TLS 1.3 handshake through GnuTLS without its record layer, as QUIC needs. Received bytes
 * enter through feed_handshake_bytes, which steps the handshake; during that step GnuTLS calls
 * back with outgoing bytes, traffic secrets, alerts and the peer's transport parameters, and the
 * callbacks store them in the session object. The caller then drains bytes and key changes with
 * produce_handshake_bytes. After the application secrets appear, later 1-RTT keys are derived here
 * and not by TLS.
 */
#include "quic/tls/gnutls_session.hpp"

#include <gnutls/x509.h>
#include <openssl/crypto.h>

#include <array>
#include <deque>

#include <asio/ip/address.hpp>

#include "quic/coding/invariant.hpp"

namespace korvane::quic {

namespace {

// Both ends must use the same extension number for the transport parameters; the constructor picks
// 0x39 for flavour V1 and 0xffa5 otherwise.
constexpr int kTransportParametersV1 = 0x39;
constexpr int kTransportParametersDraft = 0xffa5;
// TLS alert numbers. QUIC reports a TLS alert as 0x100 plus its number, so 120 appears on the wire
// as 0x178.
constexpr std::uint8_t kAlertUnexpectedMessage = 10;
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

gnutls_record_encryption_level_t gnutls_level(EncryptionLevel level) {
    switch (level) {
        case EncryptionLevel::Initial: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
        case EncryptionLevel::Handshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
        case EncryptionLevel::Application: return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
    }
    return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
}

// Builds a GnuTLS priority string that permits TLS 1.3 alone and the listed ciphers in their given
// order. For AES-128-GCM and ChaCha20 the middle part becomes
// "-CIPHER-ALL:+AES-128-GCM:+CHACHA20-POLY1305". An empty list leaves no cipher enabled.
// Compatibility mode is off because QUIC does not use the TLS middlebox measures.
std::string priority_string(const std::vector<CipherSuite>& suites) {
    std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL";
    for (CipherSuite s : suites) {
        switch (s) {
            case CipherSuite::Aes128GcmSha256: p += ":+AES-128-GCM"; break;
            case CipherSuite::Aes256GcmSha384: p += ":+AES-256-GCM"; break;
            case CipherSuite::ChaCha20Poly1305Sha256: p += ":+CHACHA20-POLY1305"; break;
        }
    }
    return p + ":%DISABLE_TLS13_COMPAT_MODE";
}

TransportError crypto_error(std::uint8_t alert, std::string reason) {
    return TransportError{TransportErrorCode::crypto(alert), std::nullopt, std::move(reason)};
}

// GnuTLS holds the address of this object as its session pointer and the callbacks cast it back,
// so the object must stay at one address for the life of the session. new_gnutls_session
// constructs it in place on the heap.
class GnutlsSession final : public TlsSession {
public:
    GnutlsSession(EndpointSide side, QuicFlavour flavour, const TlsSessionSettings& settings,
                  std::string_view server_name, const TransportParameters& local_params);
    ~GnutlsSession() override;

    Keys derive_initial_keys(const ConnectionId& dst_cid, EndpointSide side) const override {
        // The namespace qualifier is needed because the member function hides the free function of
        // the same name; retry_tag_valid below does the same.
        return quic::derive_initial_keys(flavour_, dst_cid, side);
    }
    std::optional<HandshakeData> negotiated_handshake_data() const override;
    std::optional<std::vector<std::vector<std::uint8_t>>> peer_certificate_chain() const override;
    std::optional<Keys> zero_rtt_keys() const override { return std::nullopt; }
    // A client can answer at once that early data was not accepted, since none is offered; a
    // server gives no answer.
    std::optional<bool> zero_rtt_accepted() const override {
        return side_ == EndpointSide::Client ? std::optional(false) : std::nullopt;
    }
    bool handshake_in_progress() const override { return !complete_; }
    std::expected<bool, TransportError> feed_handshake_bytes(EncryptionLevel level,
                                                             std::span<const std::uint8_t> bytes) override;
    std::optional<std::expected<TransportParameters, TransportError>> peer_transport_parameters() const override;
    std::optional<KeyChange> produce_handshake_bytes(OutputBuffer& out) override;
    std::optional<KeyPair<std::unique_ptr<PacketKey>>> next_phase_packet_keys() override;
    bool retry_tag_valid(const ConnectionId& original_dst_cid, std::span<const std::uint8_t> header,
                         std::span<const std::uint8_t> payload) const override {
        return quic::retry_tag_valid(flavour_, original_dst_cid, header, payload);
    }
    std::expected<void, ExportError> export_keying_material(std::span<std::uint8_t> out,
                                                            std::span<const std::uint8_t> label,
                                                            std::span<const std::uint8_t> context) const override;

private:
    struct BytesEvent {
        EncryptionLevel level;
        std::vector<std::uint8_t> data;
    };
    struct Secrets {
        std::vector<std::uint8_t> read;
        std::vector<std::uint8_t> write;

        // Overwrites the secrets in place with a call the compiler does not drop. The vectors keep
        // their sizes, so a wiped secret is still non-empty.
        void cleanse() {
            OPENSSL_cleanse(read.data(), read.size());
            OPENSSL_cleanse(write.data(), write.size());
        }
    };

    static GnutlsSession& of(gnutls_session_t s) { return *static_cast<GnutlsSession*>(gnutls_session_get_ptr(s)); }
    static int on_handshake_bytes(gnutls_session_t, gnutls_record_encryption_level_t, gnutls_handshake_description_t,
                                  const void*, size_t);
    static int on_secrets(gnutls_session_t, gnutls_record_encryption_level_t, const void*, const void*, size_t);
    static int on_alert(gnutls_session_t, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                        gnutls_alert_description_t);
    static int on_key_update(gnutls_session_t, unsigned, unsigned, unsigned, const gnutls_datum_t*);
    static int on_verify(gnutls_session_t);
    static int send_params(gnutls_session_t, gnutls_buffer_t);
    static int receive_params(gnutls_session_t, const unsigned char*, size_t);

    AeadAlgorithm negotiated_aead() const;
    std::expected<void, TransportError> step_handshake();
    TransportError tls_failure(int rc);

    EndpointSide side_;
    QuicFlavour flavour_;
    gnutls_session_t session_ = nullptr;
    // GnuTLS refers to the credentials without copying them, so this shared reference keeps them
    // alive until the session is released.
    std::shared_ptr<TlsCredentials> credentials_;
    CertificateVerifier verifier_;
    std::string server_name_;
    OutputBuffer local_params_;
    // Raw bytes as received; they are parsed when peer_transport_parameters is called.
    std::optional<std::vector<std::uint8_t>> peer_params_;
    bool alpn_offered_ = false;
    bool complete_ = false;
    // Set when feed_handshake_bytes has returned true, so that the news is given once.
    bool reported_ = false;
    // Set by callbacks that refuse a TLS re-keying. It takes precedence over the GnuTLS error
    // code, and later feeds keep returning it.
    std::optional<TransportError> sticky_error_;
    std::optional<std::uint8_t> alert_;
    // GnuTLS may report a level's secrets before it flushes the bytes of the
    // level below (a server derives its handshake secrets before its
    // ServerHello goes out), so bytes wait per level and keys are handed
    // out only once every byte of the current level is.
    std::deque<BytesEvent> pending_bytes_;
    // Indexed by the GnuTLS level, whose values run from 0 for initial to 3 for application. Slot
    // 1, early data, stays empty because on_secrets returns before storing there.
    std::array<Secrets, 4> secrets_;  // by GnuTLS level
    std::array<bool, 4> secrets_ready_{};
    // The level whose bytes may go out now. It only rises, and moves when produce_handshake_bytes
    // hands out the keys of a higher level.
    EncryptionLevel write_level_ = EncryptionLevel::Initial;
    bool application_secrets_seen_ = false;
    std::optional<Secrets> one_rtt_;  // secrets of the current 1-RTT phase
};

EncryptionLevel our_level(gnutls_record_encryption_level_t level) {
    switch (level) {
        case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return EncryptionLevel::Handshake;
        case GNUTLS_ENCRYPTION_LEVEL_APPLICATION: return EncryptionLevel::Application;
        default: return EncryptionLevel::Initial;
    }
}

GnutlsSession::GnutlsSession(EndpointSide side, QuicFlavour flavour, const TlsSessionSettings& settings,
                             std::string_view server_name, const TransportParameters& local_params)
    : side_(side),
      flavour_(flavour),
      credentials_(settings.credentials),
      verifier_(settings.verifier),
      server_name_(server_name) {
    // The encoded parameters must be ready before the handshake starts, because send_params copies
    // them when GnuTLS builds its hello messages.
    write_transport_parameters(local_params, local_params_);
    const unsigned flags = (side == EndpointSide::Client ? GNUTLS_CLIENT : GNUTLS_SERVER) |
                           GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
    // A setup call that fails here ends in invariant_failed with the GnuTLS text, since a
    // constructor has no error result to return.
    auto ok = [](int rc, const char* what) {
        if (rc < 0) {
            invariant_failed(std::string(what) + ": " + gnutls_strerror(rc));
        }
    };
    ok(gnutls_init(&session_, flags), "gnutls_init");
    // Must precede the first handshake call, because the callbacks find their object through this
    // pointer.
    gnutls_session_set_ptr(session_, this);
    ok(gnutls_priority_set_direct(session_, priority_string(settings.cipher_suites).c_str(), nullptr), "TLS priority");
    if (!credentials_) {
        invariant_failed("TLS session without credentials");
    }
    ok(gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_->get()), "TLS credentials");
    if (side == EndpointSide::Client) {
        // Server names that are IP literals are not sent.
        asio::error_code ec;
        asio::ip::make_address(server_name_, ec);
        if (ec && !server_name_.empty()) {
            ok(gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size()),
               "TLS server name");
        }
        gnutls_session_set_verify_function(session_, &GnutlsSession::on_verify);
    }
    if (!settings.alpn_protocols.empty()) {
        std::vector<gnutls_datum_t> protocols;
        protocols.reserve(settings.alpn_protocols.size());
        for (const auto& p : settings.alpn_protocols) {
            // The entries point into the strings of settings without copying them, so those
            // strings must live through the call below.
            protocols.push_back(
                {reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
        }
        ok(gnutls_alpn_set_protocols(session_, protocols.data(), static_cast<unsigned>(protocols.size()),
                                     GNUTLS_ALPN_MANDATORY),
           "TLS ALPN");
        alpn_offered_ = true;
    }
    gnutls_handshake_set_read_function(session_, &GnutlsSession::on_handshake_bytes);
    gnutls_handshake_set_secret_function(session_, &GnutlsSession::on_secrets);
    gnutls_alert_set_read_function(session_, &GnutlsSession::on_alert);
    gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_KEY_UPDATE, GNUTLS_HOOK_PRE,
                                       &GnutlsSession::on_key_update);
    ok(gnutls_session_ext_register(session_, "QUIC Transport Parameters",
                                   flavour == QuicFlavour::V1 ? kTransportParametersV1 : kTransportParametersDraft,
                                   GNUTLS_EXT_TLS, &GnutlsSession::receive_params, &GnutlsSession::send_params, nullptr,
                                   nullptr, nullptr,
                                   GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE),
       "TLS transport parameters extension");

    // Only the client speaks first, and this has to come after all callbacks and the extension are
    // registered. A server session does nothing until bytes are fed to it.
    if (side == EndpointSide::Client) {
        // Queues the ClientHello; GnuTLS then waits for the server's bytes.
        const int rc = gnutls_handshake(session_);
        // Waiting for the peer is the expected outcome. Any other result is a failure, even
        // success, which cannot be right before the server has answered and is therefore passed on
        // as -1.
        if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
            ok(rc < 0 ? rc : -1, "TLS client start");
        }
    }
}

GnutlsSession::~GnutlsSession() {
    for (auto& s : secrets_) {
        s.cleanse();
    }
    if (one_rtt_) {
        one_rtt_->cleanse();
    }
    // Runs in the destructor body, before the members are destroyed, so the credentials are still
    // alive while GnuTLS releases the session.
    gnutls_deinit(session_);
}

int GnutlsSession::on_handshake_bytes(gnutls_session_t s, gnutls_record_encryption_level_t level,
                                      gnutls_handshake_description_t type, const void* data, size_t size) {
    // QUIC carries no ChangeCipherSpec message, so it is dropped and not queued as CRYPTO data.
    if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) {
        return 0;
    }
    GnutlsSession& self = of(s);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The bytes are copied because GnuTLS owns them, and they keep their level because the caller
    // may not yet be allowed to send at it.
    self.pending_bytes_.push_back(BytesEvent{our_level(level), std::vector<std::uint8_t>(bytes, bytes + size)});
    return 0;
}

int GnutlsSession::on_secrets(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* read,
                              const void* write, size_t size) {
    GnutlsSession& self = of(s);
    if (level == GNUTLS_ENCRYPTION_LEVEL_EARLY) {
        return 0;  // early data is never enabled
    }
    Secrets& slot = self.secrets_[level];
    // The first complete pair of application secrets is accepted; a further report means TLS is
    // re-keying. The error is stored first because the return value alone would lose the specific
    // reason.
    if (level == GNUTLS_ENCRYPTION_LEVEL_APPLICATION && self.application_secrets_seen_) {
        // TLS re-keying: QUIC does its own key updates.
        self.sticky_error_ = crypto_error(kAlertUnexpectedMessage, "unexpected TLS key update");
        return GNUTLS_E_UNEXPECTED_PACKET;
    }
    const auto* r = static_cast<const std::uint8_t*>(read);
    const auto* w = static_cast<const std::uint8_t*>(write);
    // Either pointer may be null when GnuTLS reports one direction at a time. The level counts as
    // ready once both directions are filled, possibly over two calls.
    if (r != nullptr) {
        slot.read.assign(r, r + size);
    }
    if (w != nullptr) {
        slot.write.assign(w, w + size);
    }
    if (!slot.read.empty() && !slot.write.empty()) {
        if (level == GNUTLS_ENCRYPTION_LEVEL_APPLICATION) {
            self.application_secrets_seen_ = true;
        }
        self.secrets_ready_[level] = true;
    }
    return 0;
}

int GnutlsSession::on_alert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                            gnutls_alert_description_t description) {
    // GnuTLS hands an alert to this callback in place of sending a record. The number is kept for
    // tls_failure to read.
    of(s).alert_ = static_cast<std::uint8_t>(description);
    return 0;
}

int GnutlsSession::on_key_update(gnutls_session_t s, unsigned, unsigned, unsigned incoming, const gnutls_datum_t*) {
    // A nonzero flag marks a KeyUpdate coming from the peer, which QUIC forbids at the TLS layer.
    if (incoming != 0) {
        of(s).sticky_error_ = crypto_error(kAlertUnexpectedMessage, "TLS KeyUpdate is not allowed in QUIC");
        return GNUTLS_E_UNEXPECTED_PACKET;
    }
    return 0;
}

int GnutlsSession::on_verify(gnutls_session_t s) {
    GnutlsSession& self = of(s);
    auto chain = self.peer_certificate_chain();
    // Verification fails when no verifier is set, when the peer sent no certificate, or when the
    // verifier says no. The verifier gets the whole chain together with the name the client asked
    // for, including an IP literal.
    if (!self.verifier_ || !chain || !self.verifier_(*chain, self.server_name_)) {
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

int GnutlsSession::send_params(gnutls_session_t s, gnutls_buffer_t out) {
    const GnutlsSession& self = of(s);
    const int rc = gnutls_buffer_append_data(out, self.local_params_.data(), self.local_params_.size());
    // GnuTLS expects the number of bytes appended, or a negative code on failure.
    return rc < 0 ? rc : static_cast<int>(self.local_params_.size());
}

int GnutlsSession::receive_params(gnutls_session_t s, const unsigned char* data, size_t size) {
    of(s).peer_params_.emplace(data, data + size);
    return 0;
}

// Turns a GnuTLS error code into the error that closes the connection. A stored refusal wins;
// otherwise GnuTLS is asked for the fitting alert, and without one the result is a plain protocol
// violation.
TransportError GnutlsSession::tls_failure(int rc) {
    if (sticky_error_) {
        return *sticky_error_;
    }
    // The old alert is cleared first, so that what is read below comes from this call:
    // gnutls_alert_send_appropriate runs on_alert before it returns.
    alert_.reset();
    gnutls_alert_send_appropriate(session_, rc);
    if (alert_) {
        return crypto_error(*alert_, gnutls_strerror(rc));
    }
    return TransportError{TransportErrorCode::PROTOCOL_VIOLATION, std::nullopt,
                          std::string("TLS error: ") + gnutls_strerror(rc)};
}

std::expected<void, TransportError> GnutlsSession::step_handshake() {
    if (complete_) {
        return {};
    }
    const int rc = gnutls_handshake(session_);
    // These codes mean that GnuTLS needs more bytes from the peer, so the step succeeded and the
    // handshake is still open.
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
        return {};
    }
    if (rc < 0) {
        return std::unexpected(tls_failure(rc));
    }
    complete_ = true;
    // A finished handshake without a selected protocol is an error only if protocols were offered;
    // without an offer there is nothing to agree on.
    if (alpn_offered_) {
        gnutls_datum_t protocol{};
        if (gnutls_alpn_get_selected_protocol(session_, &protocol) < 0) {
            return std::unexpected(crypto_error(kAlertNoApplicationProtocol, "no application protocol negotiated"));
        }
    }
    return {};
}

std::expected<bool, TransportError> GnutlsSession::feed_handshake_bytes(EncryptionLevel level,
                                                                        std::span<const std::uint8_t> bytes) {
    if (sticky_error_) {
        return std::unexpected(*sticky_error_);
    }
    // An empty span skips the write but still steps the handshake.
    if (!bytes.empty()) {
        const int rc = gnutls_handshake_write(session_, gnutls_level(level), bytes.data(), bytes.size());
        if (rc < 0) {
            return std::unexpected(tls_failure(rc));
        }
    }
    if (auto stepped = step_handshake(); !stepped) {
        return std::unexpected(stepped.error());
    }
    // The check is repeated because callbacks can store an error during the calls above even if
    // those calls succeeded.
    if (sticky_error_) {
        return std::unexpected(*sticky_error_);
    }
    if (reported_) {
        return false;
    }
    gnutls_datum_t protocol{};
    // The protocol can be settled before the handshake ends, so the caller may hear of it early.
    // Without ALPN the true result comes with completion.
    const bool protocol_known = gnutls_alpn_get_selected_protocol(session_, &protocol) == 0;
    if (protocol_known || complete_) {
        reported_ = true;
        return true;
    }
    return false;
}

std::optional<HandshakeData> GnutlsSession::negotiated_handshake_data() const {
    gnutls_datum_t protocol{};
    const bool known = gnutls_alpn_get_selected_protocol(session_, &protocol) == 0;
    // There is nothing to report until a protocol is selected or the handshake has ended;
    // afterwards the protocol may still be absent if none was negotiated.
    if (!known && !complete_) {
        return std::nullopt;
    }
    HandshakeData data;
    if (known) {
        data.protocol.emplace(protocol.data, protocol.data + protocol.size);
    }
    if (side_ == EndpointSide::Server) {
        std::array<char, 256> name{};
        size_t size = name.size();
        unsigned type = 0;
        // A name that does not fit the 256-byte buffer makes the call fail, and the server name is
        // then left unset.
        if (gnutls_server_name_get(session_, name.data(), &size, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
            data.server_name.emplace(name.data(), size);
        }
    }
    return data;
}

std::optional<std::vector<std::vector<std::uint8_t>>> GnutlsSession::peer_certificate_chain() const {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &count);
    if (certs == nullptr || count == 0) {
        return std::nullopt;
    }
    std::vector<std::vector<std::uint8_t>> chain;
    for (unsigned i = 0; i < count; ++i) {
        chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    }
    return chain;
}

// The outer optional is empty until the peer's extension has arrived; the inner result tells
// whether it parses. Parsing follows the local side because client and server may send different
// parameters.
std::optional<std::expected<TransportParameters, TransportError>> GnutlsSession::peer_transport_parameters() const {
    if (!peer_params_) {
        return std::nullopt;
    }
    const auto reader = side_ == EndpointSide::Client ? ParameterReader::Client : ParameterReader::Server;
    auto params = read_transport_parameters(reader, *peer_params_);
    if (!params) {
        return std::unexpected(TransportError{TransportErrorCode::TRANSPORT_PARAMETER_ERROR, std::nullopt,
                                              std::string(reason_text(params.error()))});
    }
    return std::move(*params);
}

// The default branch covers AES-128-GCM, the one remaining cipher that the priority string can
// enable.
AeadAlgorithm GnutlsSession::negotiated_aead() const {
    switch (gnutls_cipher_get(session_)) {
        case GNUTLS_CIPHER_AES_256_GCM: return AeadAlgorithm::Aes256Gcm;
        case GNUTLS_CIPHER_CHACHA20_POLY1305: return AeadAlgorithm::ChaCha20Poly1305;
        default: return AeadAlgorithm::Aes128Gcm;
    }
}

std::optional<KeyChange> GnutlsSession::produce_handshake_bytes(OutputBuffer& out) {
    // Bytes of the current level leave in the order they were queued; those of other levels wait.
    // A server first emits its ServerHello and gets the Handshake keys back, and the next call
    // emits the Handshake bytes. The caller repeats the call until no key change is returned,
    // since one call yields at most one.
    std::erase_if(pending_bytes_, [&](const BytesEvent& bytes) {
        if (bytes.level != write_level_) {
            return false;
        }
        out.insert(out.end(), bytes.data.begin(), bytes.data.end());
        return true;
    });
    for (const EncryptionLevel next : {EncryptionLevel::Handshake, EncryptionLevel::Application}) {
        const auto level = gnutls_level(next);
        // The comparison relies on the enumerators rising from Initial to Application. It keeps a
        // level from being entered twice.
        if (next <= write_level_ || !secrets_ready_[level]) {
            continue;
        }
        secrets_ready_[level] = false;
        write_level_ = next;
        Secrets& s = secrets_[level];
        // Our write secret comes first and the read secret second, the same order as in
        // next_phase_packet_keys.
        KeyChange change{next, keys_from_secrets(negotiated_aead(), s.write, s.read)};
        if (next == EncryptionLevel::Application) {
            // Later key phases grow from these secrets, so they must be copied before the slot is
            // wiped below.
            one_rtt_ = s;
        }
        s.cleanse();
        return change;
    }
    return std::nullopt;
}

// Advances both directions by one key phase and replaces the stored secrets, so each call moves on
// a phase and must match one key update. Returns nothing until produce_handshake_bytes has handed
// out the application keys.
std::optional<KeyPair<std::unique_ptr<PacketKey>>> GnutlsSession::next_phase_packet_keys() {
    if (!one_rtt_) {
        return std::nullopt;
    }
    const AeadAlgorithm aead = negotiated_aead();
    auto read = next_phase_secret(aead, one_rtt_->read);
    auto write = next_phase_secret(aead, one_rtt_->write);
    // Both new secrets are derived by now; wiping earlier would derive them from overwritten
    // bytes.
    one_rtt_->cleanse();
    one_rtt_->read = std::move(read);
    one_rtt_->write = std::move(write);
    return KeyPair<std::unique_ptr<PacketKey>>{make_packet_key(aead, one_rtt_->write),
                                               make_packet_key(aead, one_rtt_->read)};
}

std::expected<void, ExportError> GnutlsSession::export_keying_material(std::span<std::uint8_t> out,
                                                                       std::span<const std::uint8_t> label,
                                                                       std::span<const std::uint8_t> context) const {
    // An empty request is refused before it reaches GnuTLS.
    if (out.empty()) {
        return std::unexpected(ExportError{"export_keying_material with zero-length output"});
    }
    const int rc = gnutls_prf_rfc5705(session_, label.size(), reinterpret_cast<const char*>(label.data()),
                                      context.size(), reinterpret_cast<const char*>(context.data()), out.size(),
                                      reinterpret_cast<char*>(out.data()));
    if (rc < 0) {
        return std::unexpected(ExportError{gnutls_strerror(rc)});
    }
    return {};
}

}  // namespace

// Approves any chain and name given to it. A peer without a certificate still fails, because
// on_verify rejects a missing chain before it calls the verifier.
CertificateVerifier accept_any_certificate() {
    return [](const std::vector<std::vector<std::uint8_t>>&, std::string_view) { return true; };
}

TlsCredentials::TlsCredentials() {
    if (gnutls_certificate_allocate_credentials(&credentials_) < 0) {
        invariant_failed("gnutls_certificate_allocate_credentials failed");
    }
}

TlsCredentials::~TlsCredentials() {
    gnutls_certificate_free_credentials(credentials_);
}

// The concrete class stays private to this translation unit. For a client, the ClientHello is
// already queued when this returns and goes out with the first produce_handshake_bytes.
std::unique_ptr<TlsSession> new_gnutls_session(EndpointSide side, QuicFlavour flavour,
                                               const TlsSessionSettings& settings, std::string_view server_name,
                                               const TransportParameters& local_params) {
    return std::make_unique<GnutlsSession>(side, flavour, settings, server_name, local_params);
}

}  // namespace korvane::quic
