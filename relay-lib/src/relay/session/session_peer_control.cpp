/*
 * Writes one peer-session step as a FlatBuffers table and reads it back under strict checks. The
 * phase number ties the two directions together: the writer derives it from the variant
 * alternative, and the reader demands exactly the payload that belongs to it. Reading goes from
 * cheap to costly: size, identifier, verification, then the rules for the fields. An establishment
 * read this way is a view, so the message carries the storage along.
 */
#include "relay/session/session_peer_control.hpp"

#include <algorithm>
#include <cstring>

#include "relay/schema/generated/peer_session_control_bfbs_generated.h"
#include "relay/schema/generated/peer_session_control_generated.h"
#include "wire/field_views.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::relay::session {
namespace {

const korvane::wire::BufferFormat& control_format() {
    // Built on the first call and shared afterwards; the language makes this initialisation
    // thread-safe.
    static const auto format = korvane::wire::BufferFormat::embedded<schema::PeerSessionControlBinarySchema>(
        "korvane.relay.schema.PeerSessionControl");
    return format;
}

// Refusals other than the size limit share this one kind, so a caller cannot tell which check
// failed.
std::unexpected<PeerSessionError> malformed() {
    return std::unexpected(PeerSessionError{PeerSessionError::MalformedControl{}});
}

// Reads out.size() bytes whatever the span's length, so callers check for 32 bytes first.
Bytes32 to_bytes32(std::span<const std::uint8_t> bytes) {
    Bytes32 out{};
    std::copy_n(bytes.begin(), out.size(), out.begin());
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode_peer_session_control(const Bytes32& request_id, const PeerSessionControlStep& step) {
    flatbuffers::FlatBufferBuilder b(0);
    // FlatBuffers forbids creating a vector while a table is being built, so the vectors are
    // finished here and the table below only stores their offsets.
    const auto network_version = b.CreateVector(kSessionNetworkVersion.data(), kSessionNetworkVersion.size());
    const auto id = b.CreateVector(request_id.data(), request_id.size());
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> payload = 0;
    std::uint8_t phase = 0;
    if (const auto* c = std::get_if<PeerSessionChallenge>(&step)) {
        payload = b.CreateVector(c->challenge.data(), c->challenge.size());
        phase = 1;
    } else if (const auto* e = std::get_if<PeerSessionEstablishment>(&step)) {
        // The length is not checked here: an establishment that is empty or above 2,048 bytes is
        // encoded, but read_peer_session_control refuses it.
        payload = b.CreateVector(e->establishment.data(), e->establishment.size());
        phase = 2;
    } else if (const auto* c = std::get_if<PeerSessionConfirmation>(&step)) {
        payload = b.CreateVector(c->confirmation.data(), c->confirmation.size());
        phase = 3;
    }
    schema::PeerSessionControlBuilder table(b);
    // A request keeps phase 0 and adds no payload field, which is how the reader recognises it.
    switch (phase) {
        case 1: table.add_challenge(payload); break;
        case 2: table.add_establishment(payload); break;
        case 3: table.add_confirmation(payload); break;
        default: break;
    }
    table.add_request_id(id);
    table.add_network_version(network_version);
    table.add_version(1);
    table.add_phase(phase);  // omitted when 0
    b.Finish(table.Finish(), schema::PeerSessionControlIdentifier());
    // Copies the finished bytes out, because the builder frees its buffer on return.
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

std::expected<PeerSessionControlMessage, PeerSessionError> read_peer_session_control(
    std::span<const std::uint8_t> buffer) {
    // Comes before any parsing, so the size of the input bounds the work: 4,096 bytes pass, 4,097
    // are refused.
    if (buffer.size() > kMaxPeerSessionControlSize) {
        return std::unexpected(PeerSessionError{PeerSessionError::ControlTooLarge{}});
    }
    // Bytes 0 to 3 hold the root offset and bytes 4 to 7 the identifier, so fewer than 8 bytes
    // could not be compared.
    if (buffer.size() < 8 || std::memcmp(buffer.data() + 4, schema::PeerSessionControlIdentifier(), 4) != 0) {
        return malformed();
    }
    const auto verified = korvane::wire::verify_root<schema::PeerSessionControl>(control_format(), buffer);
    if (!verified) {
        return malformed();
    }
    const auto* root = &verified->root();
    const auto request_id = korvane::wire::bytes_or_empty(root->request_id());
    // With phases above 3 refused here, the cast below yields a named enumerator and the switch
    // covers each case.
    if (request_id.size() != 32 || root->phase() > 3) {
        return malformed();
    }
    const auto challenge = korvane::wire::optional_bytes(root->challenge());
    const auto establishment = korvane::wire::optional_bytes(root->establishment());
    const auto confirmation = korvane::wire::optional_bytes(root->confirmation());
    const auto phase = static_cast<PeerSessionControlPhase>(root->phase());
    // Exactly the phase's own payload is present.
    if (challenge.has_value() != (phase == PeerSessionControlPhase::Challenge) ||
        establishment.has_value() != (phase == PeerSessionControlPhase::Establishment) ||
        confirmation.has_value() != (phase == PeerSessionControlPhase::Confirmation)) {
        // Phase 2 with a challenge beside its establishment ends here, as does phase 2 without an
        // establishment or phase 0 with any payload. Past this point the phase's own optional
        // holds a value, so the switch may dereference it.
        return malformed();
    }
    PeerSessionControlStep step;
    switch (phase) {
        case PeerSessionControlPhase::Request: step = PeerSessionRequest{}; break;
        case PeerSessionControlPhase::Challenge:
            if (challenge->size() != 32) {
                return malformed();
            }
            step = PeerSessionChallenge{to_bytes32(*challenge)};
            break;
        case PeerSessionControlPhase::Establishment:
            if (establishment->empty() || establishment->size() > kMaxPeerSessionEstablishmentSize) {
                return malformed();
            }
            // Stores only a span; the bytes are not copied into the step.
            step = PeerSessionEstablishment{*establishment};
            break;
        case PeerSessionControlPhase::Confirmation:
            if (confirmation->size() != 32) {
                return malformed();
            }
            step = PeerSessionConfirmation{to_bytes32(*confirmation)};
            break;
    }
    // The storage goes with the step because an establishment borrows its bytes. Code that keeps
    // the step alone must copy them first.
    return PeerSessionControlMessage{to_bytes32(request_id), step, verified->storage()};
}

}  // namespace korvane::relay::session
