// The frames of one packet-number space that wait to be sent, and the same
// record kept with a sent packet: what must go out again if that packet is
// lost. Merging a lost packet's record puts its CRYPTO data ahead of what is
// already pending, so handshake bytes keep their order. A sent packet's
// record is made and freed through its thread's free list, and holds no
// container memory unless it carries frames of that kind, so sending and
// acknowledging allocate nothing per packet.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include <asio/ip/udp.hpp>

#include "quic/cid/remote_id_queue.hpp"
#include "quic/coding/recycling_allocator.hpp"
#include "quic/coding/shared_bytes.hpp"
#include "quic/streams/pending_frames.hpp"

namespace korvane::quic {

struct CryptoChunk {
    std::uint64_t offset = 0;
    SharedBytes data;
    friend bool operator==(const CryptoChunk&, const CryptoChunk&) = default;
};

struct FramesToResend {
    std::vector<CryptoChunk> crypto;  // by offset for a packet; pending: in sending order
    std::vector<IssuedId> new_cids;
    std::vector<std::uint64_t> retire_cids;
    std::vector<asio::ip::udp::endpoint> new_tokens;
    bool ack_frequency = false;
    bool handshake_done = false;
    streams::PendingStreamFrames stream;

    void merge(FramesToResend&& lost);
    bool empty() const {
        return crypto.empty() && new_cids.empty() && retire_cids.empty() && new_tokens.empty() && !ack_frequency &&
               !handshake_done && stream.empty();
    }
};

using FramesToResendPtr = RecycledPtr<FramesToResend>;

inline FramesToResendPtr make_frames_to_resend() {
    return make_recycled<FramesToResend>();
}

inline void FramesToResend::merge(FramesToResend&& lost) {
    crypto.insert(crypto.begin(), lost.crypto.begin(), lost.crypto.end());
    new_cids.insert(new_cids.end(), lost.new_cids.begin(), lost.new_cids.end());
    retire_cids.insert(retire_cids.end(), lost.retire_cids.begin(), lost.retire_cids.end());
    new_tokens.insert(new_tokens.end(), lost.new_tokens.begin(), lost.new_tokens.end());
    ack_frequency |= lost.ack_frequency;
    handshake_done |= lost.handshake_done;
    stream.merge(lost.stream);
}

}  // namespace korvane::quic
