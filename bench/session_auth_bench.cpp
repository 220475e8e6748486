// Per-packet cost of session proofs: the initiator's authenticate and the
// recipient's verify (replay check and keyed BLAKE3 over the 160-byte record),
// neither of which may allocate; and, for scale, one whole establishment.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include "relay/session/session_authentication.hpp"

namespace {

using namespace korvane::relay;
using namespace std::chrono_literals;

// Counts heap allocations made on this thread while a benchmark loop runs.
thread_local std::size_t allocations = 0;

struct Pair {
    crypto::IdentityKey owner = crypto::IdentityKey::generate();
    crypto::IdentityKey recipient = crypto::IdentityKey::generate();
    session::SessionInstant now = session::SessionClock::now();
    session::AcceptedSession accepted;
    session::EstablishedSession established;

    static Pair make() {
        crypto::IdentityKey owner = crypto::IdentityKey::generate();
        crypto::IdentityKey recipient = crypto::IdentityKey::generate();
        const auto now = session::SessionClock::now();
        session::Bytes32 challenge{};
        challenge.fill(3);
        const session::PendingSessionEstablishment pending{
            now + 60s, owner.public_key().bytes(), recipient.public_key().bytes(), challenge, 0, {}};
        auto initiated =
            session::build_session_establishment(owner, recipient.public_key(), {}, challenge, {60, 0}, now).value();
        auto accepted = session::read_session_certificate(pending, recipient, initiated.certificate, now).value();
        auto established =
            session::verify_session_confirmation_tag(std::move(initiated), accepted.recipient_confirmation, now)
                .value();
        return Pair{owner, recipient, now, std::move(accepted), std::move(established)};
    }
};

void BM_AuthenticateSessionPacket(benchmark::State& state) {
    const Pair pair = Pair::make();
    const session::SessionPacketContext context{};
    std::uint64_t sequence = 0;
    const std::size_t before = allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            session::authenticate_session_packet(pair.established.record, sequence++ & 0x3FFFFF, context));
    }
    state.counters["allocs"] = static_cast<double>(allocations - before);
}

void BM_VerifySessionPacket(benchmark::State& state) {
    const Pair pair = Pair::make();
    const session::SessionPacketContext context{};
    // Fresh sequence numbers, so every verify takes the whole path.
    std::vector<session::SessionProofFields> proofs;
    for (std::uint64_t s = 0; s < 4096; ++s) {
        proofs.push_back(session::authenticate_session_packet(pair.established.record, s, context).value());
    }
    std::size_t i = 0;
    const std::size_t before = allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            session::verify_session_packet(pair.accepted, proofs[i++ % proofs.size()], context, pair.now));
    }
    state.counters["allocs"] = static_cast<double>(allocations - before);
}

void BM_SessionEstablishment(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(Pair::make());
    }
}

BENCHMARK(BM_AuthenticateSessionPacket);
BENCHMARK(BM_VerifySessionPacket);
BENCHMARK(BM_SessionEstablishment);

}  // namespace

// The replaced global operators pair malloc with free themselves; GCC cannot
// see that through the replacement and warns at every inlined delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
