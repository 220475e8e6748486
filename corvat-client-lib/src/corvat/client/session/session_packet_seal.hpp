// Sealing one application payload into a session envelope for a peer, over
// an established end-to-end session and a verified circuit: the payload
// sealed under the session and numbered by its counter, wrapped in one
// onion layer per hop session, the block mined and proved to every hop and
// to the peer, and the envelope addressed to the circuit's first relay.
// The receiving peer checks the endpoint proof and opens the payload with
// its end of the same session.
//
// Pure computation on the calling thread: the paced send runs it on the
// sending task when it is cheap, else as one job on the blocking pool,
// under the proof-of-work budget and with that job's cancellation flag,
// and maps the outcome to its own errors.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "relay/circuit/circuit_session_set.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/session/authenticated_session.hpp"
#include "relay/session/session_envelope_error.hpp"
#include "relay/session/session_establishment_error.hpp"
#include "wire/finished_buffer.hpp"

namespace korvane::corvat::client {

// One seal's input, borrowed from the sender for the length of the call: a
// seal runs start to end on the calling thread without suspending, so the
// sender's session, identity, slot, target and payload are read where the
// sender keeps them, none copied per packet. A seal run as a job on another
// thread needs its parts kept alive by the job (the paced send's job
// shares or owns them).
struct SealRequest {
    // The end-to-end session with the peer; the sender is its owner.
    relay::session::AuthenticatedSession& session;
    const relay::crypto::IdentityKey& sender;
    // The session circuit: its route identities, hop sessions and the first
    // relay's difficulty policy. Its difficulty cache fills on the first
    // seal over it and serves every later one of the same size.
    relay::circuit::CircuitSendSlot& slot;
    // The peer's identity text.
    std::string_view target;
    std::span<const std::uint8_t> payload;
    const platform::runtime::Clock& clock;
};

struct SealOutcome {
    struct Sealed {
        korvane::wire::FinishedBuffer envelope;
        // The timestamp signed into the envelope's block (nanoseconds since
        // the UNIX epoch), as the seal wrote it: the admission before the
        // write judges it from here rather than decoding the envelope again.
        std::int64_t signed_timestamp = 0;
    };
    // The session's owner is not the sender.
    struct SessionOwnerChanged {};
    struct SessionRetired {};
    // The session's recipient is not the target identity.
    struct RecipientMismatch {};
    // Building the layers or the block, or mining it, failed.
    struct EnvelopeBuildFailed {
        std::string error;
    };
    // The session refused to seal or to prove.
    struct SessionFailed {
        relay::session::SessionEstablishmentError error;
    };
    // Building the session route or the session envelope failed.
    struct SessionEnvelopeFailed {
        relay::session::SessionEnvelopeError error;
    };

    using Kind = std::variant<Sealed, SessionOwnerChanged, SessionRetired, RecipientMismatch, EnvelopeBuildFailed,
                              SessionFailed, SessionEnvelopeFailed>;
    Kind kind;

    template <typename K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
};

// The outcome's kind, with the error text of a failure.
std::string debug_form(const SealOutcome& outcome);

// The checks run before anything is consumed: the owner first, then the
// retired session, then the recipient. A sequence number taken by the seal
// stays taken whatever fails later. Mining stops early, as a build failure,
// once `cancel` is set.
SealOutcome seal_session_packet(const SealRequest& request, const std::atomic<bool>& cancel);
SealOutcome seal_session_packet(const SealRequest& request);

}  // namespace korvane::corvat::client
