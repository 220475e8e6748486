// Throughput of relay payload sealing and opening (one VPN packet and a full
// 1 MiB block), and the per-peer and per-envelope costs around them: key
// derivation, identity parsing and signature verification.
#include <benchmark/benchmark.h>

#include <vector>

#include "relay/crypto/command_signature.hpp"
#include "relay/crypto/prepared_payload.hpp"
#include "relay/crypto/sealed_payload.hpp"

namespace {

using namespace korvane::relay::crypto;

// The key is generated on the first call and the same reference is returned afterwards, so sealing
// to the public key and opening with the secret always concern one identity. A fresh key per call
// would leave the open cases with data sealed to someone else.
const IdentityKey& recipient() {
    static const IdentityKey key = IdentityKey::generate();
    return key;
}

void BM_SealForIdentity(benchmark::State& state) {
    const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(seal_for_identity(recipient().public_key(), plaintext));
    }
    // Counts plaintext only: 1,000 iterations at 1,200 bytes report 1,200,000 bytes, whatever
    // length the sealed form has.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenAsIdentity(benchmark::State& state) {
    const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
    // Sealed once before the loop, so the timing covers opening alone, on the same sealed bytes
    // each time.
    const auto sealed = seal_for_identity(recipient().public_key(), plaintext).value();
    for (auto _ : state) {
        benchmark::DoNotOptimize(open_as_identity(recipient(), sealed));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_PreparedSeal(benchmark::State& state) {
    const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
    // One sender serves every iteration, so its preparation stays out of the timing. Compared with
    // BM_SealForIdentity at the same size, this shows what preparing once saves.
    auto sender = prepare_sender(recipient().public_key()).value();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sender.seal(plaintext));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_PreparedOpen(benchmark::State& state) {
    const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
    auto sender = prepare_sender(recipient().public_key()).value();
    const auto sealed = sender.seal(plaintext).value();
    // The receiving side reaches the sender's key from the other half of the exchange: the
    // recipient's secret, converted to X25519, with the sender's public key. Both must come from
    // the `sender` that made `sealed`.
    const AesKey key = derive_aes_key(ed25519_secret_to_x25519(recipient()), sender.sender_public_key());
    const PreparedReceiver receiver = prepare_receiver(key, sender.sender_public_key());
    for (auto _ : state) {
        benchmark::DoNotOptimize(open_prepared(receiver, sealed));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_DeriveAesKey(benchmark::State& state) {
    const X25519Secret secret = generate_x25519_secret();
    // Converted outside the loop, so the Ed25519 to X25519 step is not part of the derivation
    // figure.
    const X25519PublicKey peer = ed25519_public_to_x25519(recipient().public_key());
    for (auto _ : state) {
        benchmark::DoNotOptimize(derive_aes_key(secret, peer));
    }
}

void BM_ParseIdentityText(benchmark::State& state) {
    const std::string text = recipient().text();
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse_identity_public_key(text));
    }
}

void BM_VerifyCommandSignature(benchmark::State& state) {
    // Hashed before the loop, so the verification figure leaves out the cost of digesting the
    // 1,200 bytes.
    const Blake3Digest block = blake3_hash(std::vector<std::uint8_t>(1200, 1));
    const auto csig = sign_command(recipient(), block, 7);
    const std::string cpub = recipient().text();
    // The 7 must equal the one given to sign_command, and the signature, key and digest must
    // belong together; otherwise the loop would time a rejection.
    const CommandFields fields{7, csig, cpub};
    for (auto _ : state) {
        benchmark::DoNotOptimize(verify_command_signature(fields, recipient().public_key(), block));
    }
}

constexpr std::int64_t kPacket = 1200;
constexpr std::int64_t kBlock = 1 << 20;

BENCHMARK(BM_SealForIdentity)->Arg(kPacket)->Arg(kBlock);
BENCHMARK(BM_OpenAsIdentity)->Arg(kPacket)->Arg(kBlock);
BENCHMARK(BM_PreparedSeal)->Arg(kPacket)->Arg(kBlock);
BENCHMARK(BM_PreparedOpen)->Arg(kPacket)->Arg(kBlock);
// The cases from here on take no Arg, so their functions must not read state.range(0).
BENCHMARK(BM_DeriveAesKey);
BENCHMARK(BM_ParseIdentityText);
BENCHMARK(BM_VerifyCommandSignature);

}  // namespace
