// Program stop for broken internal invariants of the user-space TCP/IP
// stack. Received bytes never reach this: parsers report `ip_wire::Error`
// values. Only sizes, addresses and counts the stack produced itself trip it.
#pragma once

#include <string_view>

namespace korvane::tcpip {

// Writes `message` to standard error and aborts the program.
[[noreturn]] void invariant_failed(std::string_view message);

}  // namespace korvane::tcpip
