#include "relay/crypto/openssl_handles.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace korvane::relay::crypto::detail {

void fatal_crypto_failure(std::string_view what) {
    (void)std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

void fill_random(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int; draw in pieces for very large requests.
    constexpr std::size_t kPiece = 1u << 30;
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t n = std::min(kPiece, out.size() - done);
        if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
            fatal_crypto_failure("secure random generator failed");
        }
        done += n;
    }
}

}  // namespace korvane::relay::crypto::detail
