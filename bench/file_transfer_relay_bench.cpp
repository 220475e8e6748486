// File transfer through the test relay on UDP loopback: two network
// managers, each running a file-transfer engine on its identity's peer
// sessions, move a 64 MiB file from one temporary file to another (offer,
// accept, every chunk a session payload sealed, mined, paced and written on
// a stream of its own, the acknowledgements back the same way, digest check,
// commit). Beside it, in the same run and through the same relay, the plain
// QUIC anchor: the same 64 MiB written by A in signed envelopes of 1 MB, one
// per stream, which the relay forwards to B by target, waited for until B
// has acknowledged all of the relay's stream for each (at most as many on
// their way at once as B's receiver reads). Bytes per second count the file once;
// `cpu_ms_per_MiB` is the whole process's processor time per MiB of file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "bench_files.hpp"
#include "corvat/file_transfer/session_link/session_link.hpp"
#include "corvat/file_transfer/task/file_transfer_engine.hpp"
#include "rig_lifetime.hpp"
#include "session_relay_rig.hpp"

namespace {

namespace ctx = korvane::corvat::file_transfer::context;
namespace ft = korvane::corvat::file_transfer;
namespace network = korvane::corvat::network;
namespace rt = korvane::platform::runtime;
using korvane::bench::Bytes;
using korvane::bench::Folder;
using korvane::bench::must;
using korvane::bench::Rig;
using korvane::platform::io::OwnedFd;

constexpr std::uint64_t kFileBytes = 64u << 20;
// Fits one relay stream with its envelope.
constexpr std::size_t kEnvelopePayload = 1'000'000;

// The rig with an engine on each end.
struct TransferRig {
    TransferRig() {
        if (!rig.ready) return;
        alice = start(rig.a, rig.b, alice_sees);
        bob = start(rig.b, rig.a, bob_sees);
    }
    ~TransferRig() {
        for (auto* engine : {&alice, &bob}) {
            if (!*engine) continue;
            (*engine)->stop(0);
            rig.runtime.block_on((*engine)->join());
        }
    }

    std::optional<ft::task::FileTransferEngine> start(korvane::bench::End& end, const korvane::bench::End& peer,
                                                      std::shared_ptr<korvane::bench::TransferWaiter> observer) {
        auto link = ft::session_link::link_transfer_sessions(end.manager, end.identity, end.inbox);
        must(network::attach_identity_receiver(*end.manager, end.key, link.receiver, end.manager->access_control));
        auto engine = ft::task::start_file_transfer_engine(
            std::move(link.send), end.key.substr(0, 8), std::move(link.inbound), std::move(observer),
            std::make_shared<const ctx::TransferPeerSet>(ctx::TransferPeerSet{peer.key}), {}, rig.runtime.handle(),
            rt::system_clock());
        if (!engine) return std::nullopt;
        return std::move(*engine);
    }

    bool ready() const { return alice && bob; }

    Rig rig;
    std::shared_ptr<korvane::bench::TransferWaiter> alice_sees = std::make_shared<korvane::bench::TransferWaiter>();
    std::shared_ptr<korvane::bench::TransferWaiter> bob_sees = std::make_shared<korvane::bench::TransferWaiter>();
    std::optional<ft::task::FileTransferEngine> alice;
    std::optional<ft::task::FileTransferEngine> bob;
};

TransferRig& transfer_rig() {
    return korvane::bench::program_rig<TransferRig>();
}

Folder& folder() {
    static Folder instance(kFileBytes);
    return instance;
}

void FileTransferThroughRelay64MiB(benchmark::State& state) {
    TransferRig& r = transfer_rig();
    if (!r.ready()) {
        state.SkipWithError(r.rig.ready ? "the engines did not start" : r.rig.failure.c_str());
        return;
    }
    const Folder& files = folder();
    std::size_t done = 0;
    // The file each transfer writes; the last one's is removed between
    // transfers, outside the time measured.
    const auto received = files.path / "received.bin";
    std::filesystem::remove(received);
    const korvane::bench::SendPhaseBreakdown phases;
    const korvane::bench::ProcessCpu cpu;
    for (auto _ : state) {
        auto source = ft::io::open_transfer_source(OwnedFd(::open(files.source.c_str(), O_RDONLY | O_CLOEXEC)),
                                                   "source.bin", std::nullopt);
        must(source.has_value());
        must(r.alice->offer_file_to_peer(r.rig.b.key, std::move(*source)).has_value());
        const auto transfer = r.bob_sees->offered();
        if (!transfer) {
            state.SkipWithError("the offer did not arrive");
            return;
        }
        must(r.bob
                 ->accept_offer(r.rig.a.key, *transfer,
                                OwnedFd(::open(received.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)))
                 .has_value());
        if (!r.bob_sees->verified(++done)) {
            state.SkipWithError("the file did not arrive");
            return;
        }
        must(r.bob->commit_inbound_transfer(r.rig.a.key, *transfer, true).has_value());
        if (!r.alice_sees->shows(*r.alice->table(), *transfer, ctx::state_code::kCompleted)) {
            state.SkipWithError("the sender did not see the commit");
            return;
        }
        state.PauseTiming();
        std::filesystem::remove(received);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    cpu.report(state, static_cast<double>(state.iterations() * kFileBytes));
    phases.report(state);
}

void PlainQuicStreamsThroughRelay64MiB(benchmark::State& state) {
    TransferRig& r = transfer_rig();
    if (!r.ready()) {
        state.SkipWithError(r.rig.ready ? "the engines did not start" : r.rig.failure.c_str());
        return;
    }
    // The file's bytes as they are on disk, one envelope per stream.
    const Folder& files = folder();
    OwnedFd in(::open(files.source.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<Bytes> envelopes;
    for (std::uint64_t offset = 0; offset < kFileBytes; offset += kEnvelopePayload) {
        Bytes part(static_cast<std::size_t>(std::min<std::uint64_t>(kEnvelopePayload, kFileBytes - offset)));
        must(::pread(in.get(), part.data(), part.size(), static_cast<off_t>(offset)) ==
             static_cast<ssize_t>(part.size()));
        auto envelope = r.rig.envelope_to_b(std::move(part));
        must(envelope.has_value());
        envelopes.push_back(std::move(*envelope));
    }
    const korvane::bench::ProcessCpu cpu;
    for (auto _ : state) {
        if (const auto failed = r.rig.plain_streams(envelopes)) {
            state.SkipWithError(failed->c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    cpu.report(state, static_cast<double>(state.iterations() * kFileBytes));
}

BENCHMARK(FileTransferThroughRelay64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PlainQuicStreamsThroughRelay64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

KORVANE_BENCHMARK_MAIN_ENDING_RIGS()
