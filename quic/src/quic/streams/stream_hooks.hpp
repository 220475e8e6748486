// The interfaces between the stream layer and the pacing admission and
// completion registration that live beside it in the connection: what the
// stream layer asks of them (the defaults describe a connection where
// admission was never switched on and no stream is registered, so the
// stream layer works on its own), and what admission asks of the streams.
#pragma once

#include <cstdint>
#include <optional>

#include "quic/frame/stream_id.hpp"

namespace korvane::quic::streams {

// Figures of a refused write, for the admission counters.
struct WriteRefusal {
    StreamId id;
    std::uint64_t connection_limit = 0;  // L: min(send window room, peer connection credit)
    bool peer_credit_exhausted = false;  // data_sent == peer max_data
    bool send_window_full = false;       // unacked_data >= send_window
};

class StreamHooks {
public:
    virtual ~StreamHooks() = default;

    // Admission is in force (switched on at some point).
    virtual bool admission_in_force() const { return false; }
    // The write limit given connection-level credit `connection_limit`.
    virtual std::uint64_t write_limit(std::uint64_t connection_limit) const { return connection_limit; }
    // A write was refused; counts it.
    virtual void on_write_refused(const WriteRefusal&) {}
    // `accepted` bytes were taken under `limit` (connection-level `connection_limit`).
    virtual void on_write_accepted(std::uint64_t /*accepted*/, std::uint64_t /*limit*/,
                                   std::uint64_t /*connection_limit*/) {}
    // `bytes` went into a packet for the first time.
    virtual void note_first_packetized(std::uint64_t /*bytes*/) {}
    // Bytes accepted but never packetized left the account (reset, 0-RTT
    // rejection).
    virtual void write_off_never_packetized(std::uint64_t /*bytes*/) {}

    // The stream whose completion is observed, if any.
    virtual bool is_registered(StreamId) const { return false; }
    // A STREAM frame [start, end) of the registered stream was written; `first_new`
    // is the highest offset sent before it.
    virtual void on_registered_stream_frame(StreamId, std::uint64_t /*start*/, std::uint64_t /*end*/, bool /*fin*/,
                                            std::uint64_t /*first_new*/) {}
    virtual void on_zero_rtt_replay() {}
    virtual void on_zero_rtt_rejected() {}
};

// What pacing admission needs of a queued stream's send record: the stream
// table answers it.
class AdmissionStreams {
public:
    virtual ~AdmissionStreams() = default;
    // Clears the stream's blocked flag. None when it has no send record;
    // else whether it can take bytes now (Ready, not stopped by the peer,
    // written offset below the peer's limit).
    virtual std::optional<bool> unblock(std::uint64_t id) = 0;
};

}  // namespace korvane::quic::streams
