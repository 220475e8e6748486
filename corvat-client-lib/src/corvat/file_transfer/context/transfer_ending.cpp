/*
 * Turns the kind of a final frame and its code into the payload sent to the peer.
 */
#include "corvat/file_transfer/context/transfer_ending.hpp"

namespace korvane::corvat::file_transfer::context {

window::TransferPayload final_frame_payload(window::TerminalFrame frame, std::uint8_t code) {
    namespace transfer = relay::api::transfer;
    switch (frame) {
        case window::TerminalFrame::Refuse: return transfer::Refuse{code};
        case window::TerminalFrame::Stop: return transfer::Stop{code};
        case window::TerminalFrame::Verdict: break;
    }
    // Code 0 is not special here: it gives a Verdict with reason 0, which is a refusal.
    if (code == kCommittedVerdict) return transfer::Verdict{std::nullopt};
    return transfer::Verdict{code};
}

}  // namespace korvane::corvat::file_transfer::context
