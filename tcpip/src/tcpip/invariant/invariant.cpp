/*
 * Prints the message by explicit length, since a `string_view` need not be zero-terminated, then
 * aborts.
 */
#include "tcpip/invariant/invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace korvane::tcpip {

void invariant_failed(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

}  // namespace korvane::tcpip
