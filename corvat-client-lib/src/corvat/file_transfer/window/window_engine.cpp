/*
 * Turns a peer's Refuse or Stop into the outcome that ends a transfer, with the peer's reason;
 * other frames give nullopt and stay with the caller.
 */
#include "corvat/file_transfer/window/window_engine.hpp"

namespace korvane::corvat::file_transfer::window {

std::optional<outcome::EndedByPeer> ended_by_refuse_or_stop(const TransferPayload& frame) {
    if (const auto* refuse = std::get_if<relay::api::transfer::Refuse>(&frame))
        return outcome::EndedByPeer{EndStatus::Refused, refuse->reason};
    if (const auto* stop = std::get_if<relay::api::transfer::Stop>(&frame))
        return outcome::EndedByPeer{EndStatus::Stopped, stop->reason};
    return std::nullopt;
}

}  // namespace korvane::corvat::file_transfer::window
