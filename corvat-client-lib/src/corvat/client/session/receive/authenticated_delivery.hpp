// Authenticated delivery: the last steps of a received session packet
// before the application sees it. The packet waits for download credit of
// its wire length under its delivery deadline (the earlier of the moment
// its signed timestamp grows 9 s old and its session's expiry), and only
// then is its number committed to the session's replay window, so a packet
// that is never delivered leaves its number free and a second copy of one
// delivered is refused. Credit granted stays spent when the commit then
// fails.
//
// The wait and every instant run on the identity's download pacing clock;
// the step is timed in the receive phase DownloadAdmissionCommit.
//
// A receiver with credit in hand decides the packet on its own thread with
// `try_deliver_authenticated_packet`, a plain call: no task per packet
// unless the packet has to wait.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "corvat/client/session/receive/session_receive.hpp"
#include "corvat/client/session/receive/session_receive_error.hpp"
#include "platform/runtime/task.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/session/authenticated_session.hpp"

namespace korvane::corvat::client {

// A packet the application may now have: its plaintext, its owner, and the
// session it came over with its committed number. The plaintext's storage
// came from the recycled byte vectors: a holder done with it may give it
// back (relay::wire::recycle_bytes), keeping no view into it.
struct DeliveredSessionPacket {
    // The owner's 43-character identity text.
    relay::crypto::IdentityText owner{};
    std::vector<std::uint8_t> plaintext;
    std::shared_ptr<relay::session::AuthenticatedSession> session;
    relay::session::Bytes32 session_id{};
    relay::session::Bytes32 session_context{};
    std::uint64_t sequence = 0;

    std::string_view owner_text() const { return {owner.data(), owner.size()}; }
};

// Admission, then commit. "assigned download rate admission expired" when
// the delivery deadline passes while waiting for credit; "authenticated
// session expired before download delivery" when it has passed once credit
// was granted (also when both happen in the same turn); a pacing error or
// the commit's refusal otherwise.
platform::runtime::Task<std::expected<DeliveredSessionPacket, SessionReceiveError>> deliver_authenticated_packet(
    AuthenticatedSessionPacket packet);

// The same delivery when it needs no wait: credit granted at once (or no
// policy in force), or the outcome already settled (the deadline passed, a
// pacing error, the commit's refusal), each as `deliver_authenticated_packet`
// gives it, the packet's plaintext moved out. None when the packet would
// have to wait for credit: then nothing was debited or committed and the
// packet is as it was, for `deliver_authenticated_packet`.
std::optional<std::expected<DeliveredSessionPacket, SessionReceiveError>> try_deliver_authenticated_packet(
    AuthenticatedSessionPacket& packet);

}  // namespace korvane::corvat::client
