/*
 * Writes the message to stderr as one line, then aborts the process.
 */
#include "quic/coding/invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace korvane::quic {

void invariant_failed(std::string_view message) {
    (void)std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

}  // namespace korvane::quic
