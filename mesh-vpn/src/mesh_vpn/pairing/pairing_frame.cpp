/*
 * Converts pairing messages to FlatBuffers bytes and back. Decoding goes in stages: size,
 * identifier and structure first, then version and kind, then the fields of that kind, and last a
 * fresh encoding of the result to compare with the input. Encoding has a visitor fill a flat
 * PairingFrameFields from the message, checks its names and identities, and builds the table from
 * it. Since every decode ends in an encode, reader and writer must change together: a field
 * handled by one side alone makes frames that use it undecodable.
 */
#include "mesh_vpn/pairing/pairing_frame.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/pairing/frame_writer.hpp"
#include "mesh_vpn/pairing/schema/generated/pairing_frame_bfbs_generated.h"
#include "mesh_vpn/pairing/schema/generated/pairing_frame_generated.h"
#include "relay/api/device_set.hpp"
#include "relay/api/display_name.hpp"
#include "relay/crypto/base64_text.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::pairing {

namespace {

namespace fb = flatbuffers;
using errors::ServiceError;

template <class T>
using Result = std::expected<T, ServiceError>;

// The bare std::unexpected converts to a Result of whatever value type the calling function
// returns, so one helper serves them all.
std::unexpected<ServiceError> refuse(std::string_view text) {
    return std::unexpected(pairing_error_from_text(text));
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid and later calls pay nothing for it.
const wire::BufferFormat& frame_format() {
    static const auto format =
        wire::BufferFormat::embedded<schema::PairingFrameBinarySchema>("korvane.mesh_vpn.pairing.schema.PairingFrame");
    return format;
}

// An empty span counts as all zero; the callers here pass arrays of 16 or 32 bytes.
bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

// ---- Reading the fields of a verified frame ---------------------------------

template <std::size_t N>
Result<std::array<std::uint8_t, N>> read_bytes(const fb::Vector<std::uint8_t>* vector, std::string_view zero_text) {
    // The sender chooses the vector's length, so it is checked before the copy into a fixed array:
    // 15 or 17 bytes for a 16-byte identifier are refused, not padded or cut. An absent field gets
    // the same error as a wrong length.
    if (vector == nullptr || vector->size() != N) return refuse("invalid pairing field length");
    std::array<std::uint8_t, N> out;
    std::ranges::copy(*vector, out.begin());
    // Zero bytes are what an unset PairingId or PairingKey holds, so such a field is refused as if
    // it had never been filled in. The caller picks the text.
    if (all_zero(out)) return refuse(zero_text);
    return out;
}

Result<PairingId> read_id(const fb::Vector<std::uint8_t>* vector) {
    return read_bytes<16>(vector, "pairing identifier is empty");
}

// Nonces and digests; a secret has its own text for all zero bytes.
Result<PairingKey> read_key(const fb::Vector<std::uint8_t>* vector) {
    return read_bytes<32>(vector, "pairing identifier is empty");
}

Result<PairingKey> read_secret(const fb::Vector<std::uint8_t>* vector) {
    return read_bytes<32>(vector, "invalid pairing secret");
}

// An absent field becomes nullopt and is reported as missing; a field that is present but empty
// fails the length rule and is reported as invalid.
Result<std::string> read_identity(const fb::String* text) {
    return require_pairing_identity(text ? std::optional(text->string_view()) : std::nullopt);
}

// Applies the same rule as validate_device_name, but answers with a protocol error where that
// function gives a configuration error.
Result<std::string> read_client_name(const fb::String* text) {
    if (text == nullptr) return refuse("missing pairing device name");
    if (!relay::api::validate_display_name(text->string_view())) return refuse("invalid pairing device name");
    return text->str();
}

// Here absence is a valid answer, returned as a success holding nullopt. A name that is present
// must pass the Home name rule, and that rule's own error is handed on unchanged.
Result<std::optional<std::string>> read_host_name(const fb::String* text) {
    if (text == nullptr) return std::optional<std::string>{};
    if (auto valid = home_helper::validate_home_display_name(text->string_view()); !valid) {
        return std::unexpected(valid.error());
    }
    return std::optional<std::string>(text->str());
}

// Leading zeros count as digits, so "00420017" passes while "420017" fails on length.
bool is_comparison_code(std::string_view code) {
    return code.size() == kPairingCodeDigits && std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> read_code(const fb::String* text) {
    if (text == nullptr || !is_comparison_code(text->string_view())) return refuse("invalid verification code");
    return text->str();
}

// Reads a kind's fields in the order the kind lists them; the first field
// that fails decides the error (later reads still run, but are discarded).
// Braced initialisation evaluates its elements in order.
class FieldReader {
public:
    // A failed field yields a default T, so the braced list around the call can still be
    // completed. That placeholder never gets out, because finish returns the error in its place.
    template <class T>
    T take(Result<T> field) {
        if (!field) {
            // Only an empty slot is filled. If both the name and the digest of a Begin-like list
            // fail, the one listed earlier stays.
            if (!error_) error_ = std::move(field.error());
            return T{};
        }
        return std::move(*field);
    }

    // Call it once, last: it moves the stored error out. Its argument is evaluated before its body
    // runs, so the take calls nested in that argument have already recorded their failures.
    template <class T>
    Result<T> finish(T value) {
        if (error_) return std::unexpected(std::move(*error_));
        return value;
    }

private:
    std::optional<ServiceError> error_;
};

// Reads only the fields of the state the frame names. Fields belonging to another state are not
// noticed here; the comparison at the end of decode_pairing_frame refuses them.
Result<PairingStatus::Value> read_status_fields(const schema::PairingFrame& frame) {
    FieldReader r;
    switch (frame.state()) {
        case 1: return PairingStatus::Idle{};
        case 2:
            return r.finish<PairingStatus::Value>(
                PairingStatus::Inviting{r.take(read_id(frame.invitation_id())), frame.remaining_millis()});
        // The list follows the member order of Comparing, which therefore also sets which error
        // wins. The two identifiers share one type, so swapping them would still compile and give
        // each the other's value.
        case 3:
            return r.finish<PairingStatus::Value>(PairingStatus::Comparing{
                r.take(read_code(frame.code())), r.take(read_id(frame.invitation_id())),
                r.take(read_id(frame.pair_id())), r.take(read_identity(frame.client_identity())),
                r.take(read_client_name(frame.client_name())), r.take(read_key(frame.digest())), frame.host_approved(),
                frame.client_approved(), frame.remaining_millis()});
        case 4:
            return r.finish<PairingStatus::Value>(
                PairingStatus::Paired{r.take(read_host_name(frame.host_name())), r.take(read_id(frame.pair_id())),
                                      r.take(read_identity(frame.client_identity()))});
        case 5: return PairingStatus::Rejected{};
        case 6: return PairingStatus::Expired{};
        case 7:
            // The writer copies this number without a range check, so a 7 would survive the
            // encode-and-compare step. This is the one place that holds it to 0..6.
            if (frame.failure() > kMaxPairingFailure) return refuse("invalid pairing failure");
            return PairingStatus::Failed{frame.failure()};
        default: return refuse("invalid pairing state");
    }
}

// Each case number is the variant index plus one, the same relation PairingMessage::kind uses, so
// a new alternative must be added at the matching position in both places.
Result<PairingMessage::Value> read_message(const schema::PairingFrame& frame) {
    using Value = PairingMessage::Value;
    FieldReader r;
    switch (frame.kind()) {
        case 1:
            return r.finish<Value>(PairingInvitation{r.take(read_identity(frame.host_identity())),
                                                     r.take(read_id(frame.invitation_id())),
                                                     r.take(read_secret(frame.secret())), frame.remaining_millis()});
        case 2:
            return r.finish<Value>(PairingMessage::Begin{
                r.take(read_identity(frame.host_identity())), r.take(read_id(frame.invitation_id())),
                r.take(read_secret(frame.secret())), r.take(read_key(frame.client_nonce())),
                r.take(read_client_name(frame.client_name()))});
        case 3:
            return r.finish<Value>(PairingMessage::Challenge{
                r.take(read_id(frame.invitation_id())), r.take(read_id(frame.pair_id())),
                r.take(read_key(frame.host_nonce())), r.take(read_key(frame.digest())), frame.remaining_millis()});
        case 4:
            return r.finish<Value>(
                PairingMessage::Approve{r.take(read_id(frame.pair_id())), r.take(read_key(frame.digest()))});
        case 5: return r.finish<Value>(PairingMessage::Reject{r.take(read_id(frame.pair_id()))});
        case 6: return r.finish<Value>(PairingMessage::Cancel{r.take(read_id(frame.invitation_id()))});
        // The state's fields go through a reader of their own, so the outer one has nothing
        // recorded and the error is passed on directly.
        case 7: {
            auto status = read_status_fields(frame);
            if (!status) return std::unexpected(std::move(status.error()));
            return PairingStatus{std::move(*status)};
        }
        // decode_pairing_frame has already limited the kind to 1..7; this branch keeps the
        // function complete on its own.
        default: return refuse("invalid pairing kind");
    }
}

// ---- Comparing two frames field by field ------------------------------------

// Absent and empty differ; two absent fields are equal. Secrets and
// digests are among the fields, so contents compare in constant time.
template <class Field>
bool same_field(const Field* a, const Field* b) {
    if (a == nullptr || b == nullptr) return a == b;
    // The lengths are compared first because CRYPTO_memcmp takes a single length for both sides
    // and would read past the shorter one. Two fields that are present and empty are equal.
    return a->size() == b->size() && CRYPTO_memcmp(a->data(), b->data(), a->size()) == 0;
}

// Compares values through the accessors, not raw bytes, so a different table layout or a scalar
// stored explicitly at its default makes no difference. Every schema field has to be listed: one
// left out could carry data that decoding would never notice.
bool same_frame(const schema::PairingFrame& a, const schema::PairingFrame& b) {
    return a.version() == b.version() && a.kind() == b.kind() && a.state() == b.state() &&
           same_field(a.invitation_id(), b.invitation_id()) && same_field(a.pair_id(), b.pair_id()) &&
           same_field(a.secret(), b.secret()) && same_field(a.client_nonce(), b.client_nonce()) &&
           same_field(a.host_nonce(), b.host_nonce()) && same_field(a.digest(), b.digest()) &&
           same_field(a.host_identity(), b.host_identity()) && same_field(a.client_identity(), b.client_identity()) &&
           same_field(a.code(), b.code()) && a.host_approved() == b.host_approved() &&
           a.client_approved() == b.client_approved() && a.remaining_millis() == b.remaining_millis() &&
           same_field(a.client_name(), b.client_name()) && a.failure() == b.failure() &&
           same_field(a.host_name(), b.host_name());
}

// ---- Writing ----------------------------------------------------------------

struct FieldsOf {
    // Identifiers, secrets, nonces and digests are stored as pointers into the visited message, so
    // that message must live until write_pairing_frame has copied them. Whatever an overload does
    // not set stays absent or at its default.
    PairingFrameFields& out;

    void operator()(const PairingInvitation& m) const {
        out.host_identity = m.host_identity;
        out.invitation_id = &m.invitation_id;
        out.secret = &m.secret;
        out.remaining_millis = m.remaining_millis;
    }
    void operator()(const PairingMessage::Begin& m) const {
        out.host_identity = m.host_identity;
        out.invitation_id = &m.invitation_id;
        out.secret = &m.secret;
        out.client_nonce = &m.client_nonce;
        out.client_name = m.client_name;
    }
    void operator()(const PairingMessage::Challenge& m) const {
        out.invitation_id = &m.invitation_id;
        out.pair_id = &m.pair_id;
        out.host_nonce = &m.host_nonce;
        out.digest = &m.digest;
        out.remaining_millis = m.remaining_millis;
    }
    void operator()(const PairingMessage::Approve& m) const {
        out.pair_id = &m.pair_id;
        out.digest = &m.digest;
    }
    void operator()(const PairingMessage::Reject& m) const { out.pair_id = &m.pair_id; }
    void operator()(const PairingMessage::Cancel& m) const { out.invitation_id = &m.invitation_id; }
    // A status takes two visits: this one records the state number, then the same visitor runs on
    // the inner variant to add that state's fields. Comparing, at index 2, is written as state 3.
    void operator()(const PairingStatus& status) const {
        out.state = static_cast<std::uint8_t>(status.state());
        std::visit(*this, status.value);
    }
    void operator()(const PairingStatus::Inviting& s) const {
        out.invitation_id = &s.invitation_id;
        out.remaining_millis = s.remaining_millis;
    }
    void operator()(const PairingStatus::Comparing& s) const {
        out.code = s.code;
        out.invitation_id = &s.invitation_id;
        out.pair_id = &s.pair_id;
        out.client_identity = s.client_identity;
        out.client_name = s.client_name;
        out.digest = &s.digest;
        out.host_approved = s.host_approved;
        out.client_approved = s.client_approved;
        out.remaining_millis = s.remaining_millis;
    }
    void operator()(const PairingStatus::Paired& s) const {
        // Set only when there is a name, so that a missing one stays absent in the frame and reads
        // back as nullopt, not as an empty string.
        if (s.host_name) out.host_name = *s.host_name;
        out.pair_id = &s.pair_id;
        out.client_identity = s.client_identity;
    }
    void operator()(const PairingStatus::Failed& s) const { out.failure = s.failure; }
    // std::visit needs an overload for each alternative, including those without fields. A new
    // state with no overload here fails to compile.
    void operator()(const PairingStatus::Idle&) const {}
    void operator()(const PairingStatus::Rejected&) const {}
    void operator()(const PairingStatus::Expired&) const {}
};

// The writer's checks: what the message will carry must pass the rules the
// peer reads it with.
Result<void> check_fields(const PairingFrameFields& fields) {
    // Each check depends on presence because a kind fills only some of the fields; whether a kind
    // has all the fields it needs is not tested here.
    if (fields.host_identity) {
        if (auto valid = validate_pairing_identity(*fields.host_identity); !valid) return valid;
    }
    if (fields.client_identity) {
        if (auto valid = validate_pairing_identity(*fields.client_identity); !valid) return valid;
    }
    if (fields.client_name) {
        if (auto valid = validate_device_name(*fields.client_name); !valid) return valid;
    }
    // This returns whether the name is good or bad, so a check placed after it would be skipped
    // for frames with a host name.
    if (fields.host_name) return home_helper::validate_home_display_name(*fields.host_name);
    return {};
}

// Both tables are indexed from zero, one below the wire number. The status has no entry here, as
// its state supplies the name.
constexpr std::string_view kMessageNames[] = {"invitation", "begin", "challenge", "approve", "reject", "cancel"};
constexpr std::string_view kStateNames[] = {"idle", "inviting", "comparing", "paired", "rejected", "expired", "failed"};

}  // namespace

std::string_view pairing_state_name(PairingState state) {
    // For a state of 0 the subtraction wraps to the largest size_t, so the one bound below catches
    // it along with values above 7, and both give "unknown".
    const auto index = static_cast<std::size_t>(state) - 1;
    return index < std::size(kStateNames) ? kStateNames[index] : std::string_view("unknown");
}

std::string_view pairing_message_name(const PairingMessage& message) {
    if (const auto* status = std::get_if<PairingStatus>(&message.value)) return pairing_state_name(status->state());
    // A status would have index 6, one past the six names; the return above keeps it from getting
    // here.
    return kMessageNames[message.value.index()];
}

errors::ServiceError pairing_error_from_text(std::string_view text) {
    return ServiceError{ServiceError::Protocol{std::string(text)}};
}

// Writes whatever it is given without checking it; encode_pairing_frame runs check_fields
// beforehand.
Bytes write_pairing_frame(const PairingFrameFields& f) {
    fb::FlatBufferBuilder builder(kPairingBuilderBytes);
    // A null offset makes the table builder leave the field out, which keeps absent apart from
    // empty: an empty string still gets a real offset and is written.
    const auto string = [&](const std::optional<std::string_view>& text) {
        return text ? builder.CreateString(text->data(), text->size()) : fb::Offset<fb::String>();
    };
    const auto bytes = [&](const auto* value) {
        return value ? builder.CreateVector(value->data(), value->size()) : fb::Offset<fb::Vector<std::uint8_t>>();
    };
    // FlatBuffers cannot create a string or vector while a table is open, so all of them are made
    // before the table is started.
    const auto host_identity = string(f.host_identity);
    const auto client_identity = string(f.client_identity);
    const auto code = string(f.code);
    const auto client_name = string(f.client_name);
    const auto host_name = string(f.host_name);
    const auto invitation_id = bytes(f.invitation_id);
    const auto pair_id = bytes(f.pair_id);
    const auto secret = bytes(f.secret);
    const auto client_nonce = bytes(f.client_nonce);
    const auto host_nonce = bytes(f.host_nonce);
    const auto digest = bytes(f.digest);

    // Widest first, and within one width from the last field to the first:
    // the order both peers' builders lay the table out in.
    schema::PairingFrameBuilder table(builder);
    table.add_remaining_millis(f.remaining_millis);
    table.add_host_name(host_name);
    table.add_client_name(client_name);
    table.add_code(code);
    table.add_client_identity(client_identity);
    table.add_host_identity(host_identity);
    table.add_digest(digest);
    table.add_host_nonce(host_nonce);
    table.add_client_nonce(client_nonce);
    table.add_secret(secret);
    table.add_pair_id(pair_id);
    table.add_invitation_id(invitation_id);
    table.add_version(kPairingVersion);
    table.add_failure(f.failure);
    table.add_client_approved(f.client_approved);
    table.add_host_approved(f.host_approved);
    table.add_state(f.state);
    table.add_kind(f.kind);
    builder.Finish(table.Finish(), kPairingFrameIdentifier.data());
    return vpn_messages::copy_finished(builder);
}

std::expected<VerifiedPairingFrame, ServiceError> verify_pairing_frame(ByteView bytes) {
    // The size test has to come first: the identifier occupies bytes 4 to 7, and the 8-byte
    // minimum guarantees they are there before they are read.
    if (bytes.size() < kMinPairingFrameBytes || bytes.size() > kMaxPairingFrameBytes ||
        !vpn_messages::has_file_identifier(bytes, kPairingFrameIdentifier)) {
        return refuse("invalid pairing frame");
    }
    auto verified = wire::verify_root<schema::PairingFrame>(frame_format(), bytes, kPairingFrameVerifyLimits);
    if (!verified) return refuse("malformed pairing frame");
    return std::move(*verified);
}

std::expected<PairingMessage, ServiceError> decode_pairing_frame(ByteView bytes) {
    auto verified = verify_pairing_frame(bytes);
    if (!verified) return std::unexpected(std::move(verified.error()));
    const auto& frame = verified->root();
    // Tested before the kind and the fields, so a peer speaking another version is told so, not
    // given an error about some field.
    if (frame.version() != kPairingVersion) return refuse("unsupported pairing version");
    // The transcript's kind is 8, so a transcript presented as a message is refused here.
    if (frame.kind() < 1 || frame.kind() > 7) return refuse("invalid pairing kind");
    auto value = read_message(frame);
    if (!value) return std::unexpected(std::move(value.error()));
    PairingMessage message{std::move(*value)};

    // read_message looks only at the fields its kind uses. A reject (kind 5) that also carries a
    // secret reads without error, but its rewritten form has no secret, and the comparison below
    // exposes the difference.
    auto again = encode_pairing_frame(message);
    if (!again) return std::unexpected(std::move(again.error()));
    auto written = verify_pairing_frame(*again);
    if (!written) return std::unexpected(std::move(written.error()));
    if (!same_frame(frame, written->root())) return refuse("pairing frame contains unexpected fields");
    return message;
}

std::expected<Bytes, ServiceError> encode_pairing_frame(const PairingMessage& message) {
    PairingFrameFields fields;
    fields.kind = message.kind();
    // The pointers left in fields refer to the caller's message, which outlives this call, and the
    // bytes returned are a separate copy.
    std::visit(FieldsOf{fields}, message.value);
    if (auto valid = check_fields(fields); !valid) return std::unexpected(std::move(valid.error()));
    return write_pairing_frame(fields);
}

std::expected<void, ServiceError> validate_pairing_identity(std::string_view text) {
    if (text.size() != relay::crypto::kIdentityTextLength) return refuse("invalid pairing identity");
    if (relay::api::parse_canonical_identity(text)) return {};
    // A text that names a key only through unused bits set in its last
    // character is a second spelling of that key, not a different one.
    const auto decoded = relay::crypto::base64_decode(text, relay::crypto::Base64Alphabet::UrlSafe);
    // The 43 characters hold 258 bits and a key takes 256, so the last character has two unused
    // low bits. What follows only chooses the error text; the identity is refused either way.
    if (!decoded && decoded.error().kind == relay::crypto::Base64Error::Kind::InvalidLastSymbol) {
        std::string canonical(text);
        const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        const auto position = alphabet.find(canonical.back());
        // Without this guard a character outside the alphabet would give npos, and the masked
        // index would lie far beyond the alphabet.
        if (position != std::string_view::npos) {
            // Clears the two unused bits: a final F, at position 5, becomes E, at position 4.
            canonical.back() = alphabet[position & ~std::size_t{3}];
            if (relay::api::parse_canonical_identity(canonical)) return refuse("noncanonical pairing identity");
        }
    }
    return refuse("invalid pairing identity");
}

std::expected<std::string, ServiceError> require_pairing_identity(std::optional<std::string_view> text) {
    if (!text) return refuse("missing pairing identity");
    if (auto valid = validate_pairing_identity(*text); !valid) return std::unexpected(std::move(valid.error()));
    return std::string(*text);
}

std::expected<void, ServiceError> validate_device_name(std::string_view name) {
    if (!relay::api::validate_display_name(name)) return errors::config_error("device name is invalid");
    return {};
}

std::expected<PairingId, ServiceError> check_pairing_id(const PairingId& id) {
    if (all_zero(id)) return refuse("pairing identifier is empty");
    return id;
}

// Nonces and digests get the identifier text too, matching what read_key reports for the same
// value in a frame.
std::expected<PairingKey, ServiceError> check_pairing_key(const PairingKey& key) {
    if (all_zero(key)) return refuse("pairing identifier is empty");
    return key;
}

bool pairing_values_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Text does not convert to a span of std::uint8_t, so comparison codes and other strings need an
// overload of their own.
bool pairing_values_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvane::mesh_vpn::pairing
