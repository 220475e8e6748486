// Blocking helpers for the kernel-peer tests: the application's side of a
// stack stream worked from the test's thread through the stream's poll
// calls (waiting on the waker each poll stores), and the kernel socket's
// side read to its end.
#pragma once

#include "tcpip/tcp/stack_tcp_stream.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace korvane::tcpip::test {

// Writes all of `data`, waiting whenever the write buffer is full (counted
// in `blocked` when given); false on an error or after `limit`.
bool write_all(tcp::StackTcpStream& stream, std::span<const std::uint8_t> data, std::atomic<int>* blocked = nullptr,
               std::chrono::seconds limit = std::chrono::seconds(60));
// Everything the stream gives until its end; a test failure when the end
// does not come within `limit`.
std::vector<std::uint8_t> read_to_end(tcp::StackTcpStream& stream,
                                      std::chrono::seconds limit = std::chrono::seconds(60));
// Everything a kernel socket receives until end of stream or an error
// (its errno in `error`, 0 at a clean end).
std::vector<std::uint8_t> receive_to_end(int fd, int* error = nullptr);
// Sends all of `data` on a blocking kernel socket; the bytes sent.
std::size_t send_all(int fd, std::span<const std::uint8_t> data);

}  // namespace korvane::tcpip::test
