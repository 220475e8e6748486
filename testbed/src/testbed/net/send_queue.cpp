/*
 * Hands each run to the socket at once through `push` and copies into `waiting_` what the socket
 * would not take. While anything waits, `send` only appends, so runs leave in the order they came.
 * Once the socket is writable the owner calls `resume`, which sends from the front until the queue
 * is empty or the socket blocks again.
 */
#include "testbed/net/send_queue.hpp"

namespace korvane::testbed::net {

std::span<const std::uint8_t> SendQueue::push(const SocketAddress& to, std::span<const std::uint8_t> bytes,
                                              std::size_t segment) {
    while (!bytes.empty()) {
        const SendProgress progress = socket_.send_run(to, bytes, segment);
        datagrams_sent_ += progress.datagrams;
        // The last datagram may be short: 2500 bytes at segment 1200 are 3 datagrams, and 3 * 1200
        // = 3600 is capped at 2500.
        const std::size_t taken = std::min(bytes.size(), progress.datagrams * segment);
        bytes = bytes.subspan(taken);
        if (progress.would_block) {
            return bytes;
        }
        if (progress.os_error != 0) {
            // The rest of the run is lost; drop the datagram that failed.
            ++datagrams_failed_;
            bytes = bytes.subspan(std::min(bytes.size(), segment));
        }
    }
    return {};
}

bool SendQueue::send(const SocketAddress& to, std::span<const std::uint8_t> bytes, std::size_t segment) {
    if (bytes.empty()) {
        return !blocked();
    }
    if (segment == 0 || segment > bytes.size()) {
        segment = bytes.size();
    }
    if (blocked()) {
        waiting_.push_back(Run{to, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), segment});
        return false;
    }
    const auto rest = push(to, bytes, segment);
    if (rest.empty()) {
        return true;
    }
    waiting_.push_back(Run{to, std::vector<std::uint8_t>(rest.begin(), rest.end()), segment});
    return false;
}

bool SendQueue::resume() {
    while (!waiting_.empty()) {
        Run& run = waiting_.front();
        const auto rest = push(run.to, run.bytes, run.segment);
        if (!rest.empty()) {
            // `rest` is the tail of `run.bytes`: with 2400 of 6000 bytes left, the first 3600 go.
            run.bytes.erase(run.bytes.begin(), run.bytes.end() - static_cast<std::ptrdiff_t>(rest.size()));
            return false;
        }
        waiting_.pop_front();
    }
    return true;
}

}  // namespace korvane::testbed::net
