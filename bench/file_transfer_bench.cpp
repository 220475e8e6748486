// Throughput of the file-transfer engine: two engines in one process on a
// two-worker runtime, joined by an in-memory link without loss or delay, move
// a 64 MiB file from one temporary file to another (offer, accept, every
// chunk, digest check, commit). Beside it, in the same run, the anchor: the
// same file copied in 48 KiB positioned reads and writes with a BLAKE3 digest
// on each side, the least work a transfer has to do. Bytes per second count
// the file once.
#include "corvat/file_transfer/task/file_transfer_engine.hpp"

#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "bench_files.hpp"

namespace {

namespace runtime = korvane::platform::runtime;
namespace ctx = korvane::corvat::file_transfer::context;
namespace ft = korvane::corvat::file_transfer;
using korvane::bench::must;
using korvane::platform::io::OwnedFd;

// The shift is done in 32-bit unsigned arithmetic before widening: 64u << 20 is 67,108,864 and
// fits, but 4096u << 20 would wrap to 0.
constexpr std::uint64_t kFileBytes = 64u << 20;

// Takes the sender and the frame by value so that the coroutine owns them across its suspension;
// references could dangle once the link's lambda has returned. A failed send becomes an error
// value for the sending engine.
runtime::Task<ft::lanes::LaneSendResult> deliver(runtime::mpsc::Sender<ctx::InboundTransferFrame> to,
                                                 ctx::InboundTransferFrame frame) {
    auto sending = to.send(std::move(frame));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::string("peer engine has stopped"));
    co_return ft::lanes::LaneSendResult{};
}

// Each link leads to one engine, so the lambda ignores its first argument, the name. `from` is
// stamped on each frame as the authenticated peer, so it must match the name in the receiving
// engine's peer set.
ft::lanes::LaneSend link_to(runtime::mpsc::Sender<ctx::InboundTransferFrame> to, std::string from) {
    return [to = std::move(to), from = std::move(from)](std::string, std::vector<std::uint8_t> frame) {
        return deliver(to, ctx::InboundTransferFrame{ctx::SessionPeer::authenticated(from), std::move(frame)});
    };
}

void EngineToEngine64MiB(benchmark::State& state) {
    korvane::bench::Folder folder(kFileBytes);
    runtime::Runtime rt(runtime::Runtime::multi_thread(2, "ft-bench"));
    // Each channel is named for the engine that reads it, and the links cross over: Alice's writes
    // to `to_bob`, Bob's to `to_alice`. The links get copies of these senders, so the engines are
    // ended by stop() below and not by a channel running out of senders.
    auto [to_alice, alice_inbound] = runtime::mpsc::channel<ctx::InboundTransferFrame>(256);
    auto [to_bob, bob_inbound] = runtime::mpsc::channel<ctx::InboundTransferFrame>(256);
    auto alice_sees = std::make_shared<korvane::bench::TransferWaiter>();
    auto bob_sees = std::make_shared<korvane::bench::TransferWaiter>();
    auto alice =
        ft::task::start_file_transfer_engine(link_to(to_bob, "alice"), "alice", std::move(alice_inbound), alice_sees,
                                             std::make_shared<const ctx::TransferPeerSet>(ctx::TransferPeerSet{"bob"}),
                                             {}, rt.handle(), runtime::system_clock());
    auto bob = ft::task::start_file_transfer_engine(
        link_to(to_alice, "bob"), "bob", std::move(bob_inbound), bob_sees,
        std::make_shared<const ctx::TransferPeerSet>(ctx::TransferPeerSet{"alice"}), {}, rt.handle(),
        runtime::system_clock());
    must(alice && bob);

    // Running total of verified files, 1 after the first iteration and 2 after the second, because
    // `bob_sees` lives through all iterations.
    std::size_t done = 0;
    for (auto _ : state) {
        // Opened anew each time, because the offer below moves the source into the engine.
        auto source = ft::io::open_transfer_source(OwnedFd(::open(folder.source.c_str(), O_RDONLY | O_CLOEXEC)),
                                                   "source.bin", std::nullopt);
        must(source.has_value());
        auto offered = alice->offer_file_to_peer("bob", std::move(*source));
        must(offered.has_value());
        // The transfer id is taken from what Bob's observer saw, so the offer has crossed the link
        // before Bob accepts it.
        const auto offer = bob_sees->offered();
        must(offer.has_value());
        const ctx::TransferId transfer = *offer;
        const auto received = folder.path / "received.bin";
        // The file is created with O_EXCL, which fails if the previous iteration's file is still
        // there. On the first pass there is nothing to remove, which is no error.
        std::filesystem::remove(received);
        must(bob->accept_offer("alice", transfer,
                               OwnedFd(::open(received.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)))
                 .has_value());
        must(bob_sees->verified(++done));
        must(bob->commit_inbound_transfer("alice", transfer, true).has_value());
        // Waits until Alice's table shows completion, so the commit's way back to the sender is
        // timed and this transfer is finished on both sides before the next offer.
        must(alice_sees->shows(*alice->table(), transfer, ctx::state_code::kCompleted));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    // Both engines are told to stop before either is joined, and the joins run while `rt` still
    // exists to drive them.
    alice->stop(0);
    bob->stop(0);
    rt.block_on(alice->join());
    rt.block_on(bob->join());
}
// The work runs on the runtime's worker threads, so the rate has to come from wall-clock time; the
// calling thread's processor time would miss most of it.
BENCHMARK(EngineToEngine64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: chunked positioned copy with a digest on each side.
void ChunkedCopyWithDigests64MiB(benchmark::State& state) {
    korvane::bench::Folder folder(kFileBytes);
    std::vector<std::uint8_t> chunk(49'152);
    for (auto _ : state) {
        OwnedFd in(::open(folder.source.c_str(), O_RDONLY | O_CLOEXEC));
        const auto received = folder.path / "copied.bin";
        OwnedFd out(::open(received.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        blake3_hasher read_side;
        blake3_hasher write_side;
        blake3_hasher_init(&read_side);
        blake3_hasher_init(&write_side);
        // The file is not a whole number of chunks: 1,365 chunks of 49,152 bytes cover 67,092,480,
        // and the last read returns the remaining 16,384. Hashing and writing therefore use `n`,
        // not the chunk size.
        for (std::uint64_t offset = 0; offset < kFileBytes; offset += chunk.size()) {
            const auto n = ::pread(in.get(), chunk.data(), chunk.size(), static_cast<off_t>(offset));
            // Rejects both an early end of file (0) and an error (-1) before `n` is cast to an
            // unsigned length.
            must(n > 0);
            blake3_hasher_update(&read_side, chunk.data(), static_cast<std::size_t>(n));
            must(::pwrite(out.get(), chunk.data(), static_cast<std::size_t>(n), static_cast<off_t>(offset)) == n);
            blake3_hasher_update(&write_side, chunk.data(), static_cast<std::size_t>(n));
        }
        // Keeps the flush to storage inside the timed region; without it an iteration could end
        // with the data still in the page cache.
        must(::fsync(out.get()) == 0);
        std::uint8_t digest[32];
        blake3_hasher_finalize(&write_side, digest, sizeof digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(ChunkedCopyWithDigests64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
