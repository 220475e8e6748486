// Sealing and header-protecting full 1,452-byte 1-RTT packets, the work
// done for every datagram the relay transport sends. Items are packets.
#include <benchmark/benchmark.h>

#include <vector>

#include "quic/protection/key_schedule.hpp"

namespace {

using namespace korvane::quic;

void seal_and_protect(benchmark::State& state, AeadAlgorithm aead) {
    const std::vector<std::uint8_t> secret(secret_length(aead), 0x42);
    const auto packet_key = make_packet_key(aead, secret);
    const auto header_key = make_header_key(aead, secret);
    constexpr std::size_t kHeader = 1 + 8 + 4;  // short header, 8-byte id, 4-byte number
    std::vector<std::uint8_t> packet(1452, 0x5a);
    std::uint64_t pn = 0;
    for (auto _ : state) {
        packet[0] = 0x43;
        packet_key->encrypt_packet(pn++, packet, kHeader);
        header_key->protect_header(kHeader - 4, packet);
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}

void BM_SealAes128Gcm(benchmark::State& state) {
    seal_and_protect(state, AeadAlgorithm::Aes128Gcm);
}
void BM_SealChaCha20Poly1305(benchmark::State& state) {
    seal_and_protect(state, AeadAlgorithm::ChaCha20Poly1305);
}

BENCHMARK(BM_SealAes128Gcm);
BENCHMARK(BM_SealChaCha20Poly1305);

}  // namespace
