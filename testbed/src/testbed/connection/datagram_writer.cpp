#include "testbed/connection/datagram_writer.hpp"

#include <algorithm>
#include <cstring>

#include "testbed/net/udp_socket.hpp"

namespace korvane::testbed::connection {

DatagramWriter::DatagramWriter() : buffer_(net::kMaxRunBytes + net::kMaxDatagramBytes) {}

bool DatagramWriter::flush(PeerConnection& connection, net::SendQueue& queue, std::uint64_t now) {
    std::size_t budget = std::max(connection.send_quantum(), connection.max_datagram_size());
    bool more = true;
    while (more && budget > 0 && !queue.blocked()) {
        // One run: datagrams of the first one's size to the same peer; a
        // shorter one ends it, a longer one or another peer starts the next.
        const std::size_t max = std::min(connection.max_datagram_size(), net::kMaxDatagramBytes);
        net::SocketAddress to;
        std::size_t used = 0;
        std::size_t segment = 0;
        std::size_t count = 0;
        while (count < net::kMaxRunDatagrams && (used == 0 || used + max <= net::kMaxRunBytes) && budget > 0) {
            net::SocketAddress dest;
            const std::size_t n = connection.write({buffer_.data() + used, max}, now, &dest);
            if (n == 0) {
                more = false;
                break;
            }
            budget -= std::min(budget, n);
            if (count > 0 && (n > segment || !(dest == to))) {
                // Send the run so far; this datagram begins the next one.
                queue.send(to, {buffer_.data(), used}, segment);
                std::memmove(buffer_.data(), buffer_.data() + used, n);
                used = 0;
                count = 0;
            }
            if (count == 0) {
                to = dest;
                segment = n;
            }
            used += n;
            ++count;
            if (n < segment) {
                break;
            }
        }
        if (used > 0) {
            queue.send(to, {buffer_.data(), used}, segment);
        }
    }
    connection.sent(now);
    return more && budget == 0 && !queue.blocked();
}

}  // namespace korvane::testbed::connection
