// Moves what a connection has to send into its socket: datagrams written
// back to back into one buffer and handed over as runs of equal size (one
// segmented send each), up to libngtcp2's send quantum per call. Used by the
// relay and the client alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "testbed/connection/peer_connection.hpp"
#include "testbed/net/send_queue.hpp"

namespace korvane::testbed::connection {

class DatagramWriter {
public:
    DatagramWriter();
    // Writes and sends until the connection has nothing more now, its send
    // quantum is spent or the socket blocks. True when it stopped with more
    // to write: the owner comes back at once rather than at the next event.
    bool flush(PeerConnection& connection, net::SendQueue& queue, std::uint64_t now);

private:
    std::vector<std::uint8_t> buffer_;
};

}  // namespace korvane::testbed::connection
