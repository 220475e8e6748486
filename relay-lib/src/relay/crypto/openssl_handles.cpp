#include "relay/crypto/openssl_handles.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>

#include <openssl/crypto.h>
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

namespace {

// Bumped in every forked child, so that a buffer filled before the fork is
// dropped rather than repeat the parent's nonces.
std::atomic<std::uint64_t> fork_generation{0};

void note_fork_in_child() {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

const bool fork_handler_installed = [] { return pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0; }();

struct NonceBuffer {
    static constexpr std::size_t kBytes = 512;
    std::array<std::uint8_t, kBytes> bytes{};
    std::size_t used = kBytes;
    std::uint64_t generation = 0;

    void refill() {
        fill_random(bytes);
        used = 0;
        generation = fork_generation.load(std::memory_order_relaxed);
    }
};

}  // namespace

void fill_nonce_random(std::span<std::uint8_t> out) {
    if (!fork_handler_installed || out.size() > NonceBuffer::kBytes) return fill_random(out);
    thread_local NonceBuffer buffer;
    if (buffer.generation != fork_generation.load(std::memory_order_relaxed)) buffer.used = NonceBuffer::kBytes;
    if (NonceBuffer::kBytes - buffer.used < out.size()) buffer.refill();
    std::memcpy(out.data(), buffer.bytes.data() + buffer.used, out.size());
    // Handed out once: the bytes are gone from the buffer.
    OPENSSL_cleanse(buffer.bytes.data() + buffer.used, out.size());
    buffer.used += out.size();
}

}  // namespace korvane::relay::crypto::detail
