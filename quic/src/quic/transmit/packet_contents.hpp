// What frame packing put into one packet and the sent-packet record keeps:
// the frames to send again if it is lost, the ACK it carried and its STREAM
// frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "quic/spaces/frames_to_resend.hpp"
#include "quic/spaces/sent_packet.hpp"

namespace korvane::quic {

struct PacketContents {
    FramesToResendPtr retransmits;
    std::optional<std::uint64_t> largest_acknowledged;
    StreamFrameList stream_frames;
    // PING, IMMEDIATE_ACK, PATH_CHALLENGE, PATH_RESPONSE or DATAGRAM: never
    // resent, yet the packet counts as sent data.
    bool non_retransmittable = false;
    // PATH_CHALLENGE or PATH_RESPONSE: the datagram goes out at 1200 bytes.
    bool requires_padding = false;

    FramesToResend& resend() {
        if (!retransmits) {
            retransmits = make_frames_to_resend();
        }
        return *retransmits;
    }
};

}  // namespace korvane::quic
