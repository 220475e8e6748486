/*
 * Builds envelopes from optional fields and reads received bytes back into a view that borrows
 * from them. Both decoders go through read_envelope_view, which verifies the bytes before it
 * touches a field, and then apply their own rule to the ttl. A view can then be passed to
 * verify_signed_digest, which checks the signature over the hash of the data. Zero stands for
 * absent in ttl and cmd in both directions, so a zero given to the builder reads back as no value.
 */
#include "relay/wire/wire_envelope.hpp"

#include <limits>

#include "relay/crypto/public_key_cache.hpp"
#include "relay/schema/generated/wire_envelope_bfbs_generated.h"
#include "relay/schema/generated/wire_envelope_generated.h"
#include "wire/field_views.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::relay::wire {

namespace {

// Clamps to the largest size_t instead of wrapping. b is compared with the room left above a, so
// the test itself cannot overflow.
std::size_t saturating_add(std::size_t a, std::size_t b) {
    return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max() : a + b;
}

}  // namespace

const korvane::wire::BufferFormat& wire_envelope_format() {
    // Created on the first call and shared by later ones; the language makes this initialisation
    // thread-safe, and the returned reference stays valid until program exit.
    static const auto format =
        korvane::wire::BufferFormat::embedded<schema::WireEnvelopeBinarySchema>("korvane.relay.schema.WireEnvelope");
    return format;
}

std::expected<void, korvane::wire::VerifyError> verify_wire_envelope(Bytes buffer,
                                                                     const korvane::wire::VerifyLimits& limits) {
    return korvane::wire::verify_buffer(wire_envelope_format(), buffer, limits);
}

korvane::wire::FinishedBuffer build_wire_envelope(const WireEnvelopeFields& f) {
    // Only a starting size, since the builder grows when it needs more: a 43-byte key, a 64-byte
    // signature and 1000 bytes of data start at 256 + 43 + 64 + 1000 = 1363.
    std::size_t capacity = 256;
    for (std::size_t length : {f.pub_key.size(), f.sig.size(), f.data.size(), f.target.value_or("").size(),
                               f.csig.value_or(Bytes{}).size(), f.cpub.value_or("").size(),
                               f.circuit_hop.value_or(Bytes{}).size(), f.circuit_proof.value_or(Bytes{}).size()}) {
        capacity = saturating_add(capacity, length);
    }
    flatbuffers::FlatBufferBuilder builder(capacity);
    auto vector = [&](Bytes bytes) { return builder.CreateVector(bytes.data(), bytes.size()); };
    auto text = [&](std::string_view s) { return builder.CreateString(s.data(), s.size()); };

    // Strings and vectors have to be complete before the table is started, because FlatBuffers
    // does not allow one object to be built inside another.
    const auto pub_key = text(f.pub_key);
    const auto sig = vector(f.sig);
    const auto data = vector(f.data);
    // A null offset leaves the field out, while a given but empty value is written with length
    // zero, so a reader can tell the two apart.
    const auto target = f.target ? text(*f.target) : 0;
    const auto csig = f.csig ? vector(*f.csig) : 0;
    const auto cpub = f.cpub ? text(*f.cpub) : 0;
    const auto circuit_hop = f.circuit_hop ? vector(*f.circuit_hop) : 0;
    const auto circuit_proof = f.circuit_proof ? vector(*f.circuit_proof) : 0;
    // Zero scalars equal the defaults and are left out by the builder.
    const auto root = schema::CreateWireEnvelope(builder, pub_key, sig, data, target, f.cmd.value_or(0), csig, cpub,
                                                 f.ttl.value_or(0), circuit_hop, circuit_proof, 0);
    builder.Finish(root);
    return korvane::wire::FinishedBuffer::take(builder);
}

std::expected<EnvelopeView, std::string> read_envelope_view(Bytes buffer) {
    // Nothing wider than 4 bytes is read in place, so 4-aligned bytes (an
    // envelope nested in another buffer) are not copied.
    const auto verified = korvane::wire::verify_root_at<schema::WireEnvelope>(wire_envelope_format(), buffer,
                                                                              korvane::wire::kVerifyBaseAlignment);
    // The table accessors follow offsets without bounds checks, so nothing may be read through
    // root() until this has passed.
    if (!verified) return std::unexpected("FlatBuffer envelope error: " + verified.error().message());
    const auto* envelope = &verified->root();
    EnvelopeView view;
    // If verification had to copy misaligned bytes, the fields below point into that copy and
    // would dangle once verified goes out of scope.
    view.storage = verified->storage();
    if (envelope->session_authentication() != nullptr)
        return std::unexpected(std::string("session-authenticated envelope requires session validation"));

    // An omitted scalar reads as zero, so zero becomes none. Negative values are kept for the
    // callers to judge.
    if (const std::int32_t ttl = envelope->ttl(); ttl != 0) view.ttl = ttl;
    view.pub_key = korvane::wire::text_or_empty(envelope->pub_key());
    view.sig = korvane::wire::bytes_or_empty(envelope->sig());
    view.data = korvane::wire::bytes_or_empty(envelope->data());
    view.target = korvane::wire::optional_text(envelope->target());
    if (const std::uint16_t cmd = envelope->cmd(); cmd != 0) view.cmd = cmd;
    view.csig = korvane::wire::optional_bytes(envelope->csig());
    view.cpub = korvane::wire::optional_text(envelope->cpub());
    view.circuit_hop = korvane::wire::optional_bytes(envelope->circuit_hop());
    view.circuit_proof = korvane::wire::optional_bytes(envelope->circuit_proof());
    return view;
}

std::expected<EnvelopeView, std::string> decode_envelope(Bytes buffer) {
    auto view = read_envelope_view(buffer);
    // Zero was already dropped by the reader, so this clears negative values: -5 becomes none and
    // 60 stays.
    if (view && view->ttl && *view->ttl <= 0) view->ttl.reset();
    return view;
}

std::expected<EnvelopeView, std::string> decode_envelope_checked(Bytes buffer) {
    auto view = read_envelope_view(buffer);
    // A read error passes through unchanged. A ttl of -1 is refused, while 0 has already become
    // none and is accepted.
    if (view && view->ttl && *view->ttl < 0) return std::unexpected(std::string("negative envelope TTL"));
    return view;
}

std::optional<VerifiedEnvelope> verify_signed_digest(EnvelopeView view) {
    // The length test and the key parsing come before the hash, which has to run over the whole
    // data.
    if (view.sig.size() != crypto::kEd25519SignatureSize) return std::nullopt;
    auto signer = crypto::parse_cached_identity_public_key(view.pub_key);
    if (!signer) return std::nullopt;
    const auto digest = crypto::blake3_hash(view.data);
    if (!crypto::verify_ed25519_signature(*signer, view.sig, digest)) return std::nullopt;
    // The move carries the spans, not the bytes they point at, so the received buffer must outlive
    // the result unless storage holds a copy.
    return VerifiedEnvelope{std::move(view), *signer, digest};
}

}  // namespace korvane::relay::wire
