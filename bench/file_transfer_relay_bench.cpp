// File transfer through the test relay on UDP loopback: two network
// managers, each running a file-transfer engine on its identity's peer
// sessions, move a 64 MiB file from one temporary file to another (offer,
// accept, every chunk a session payload sealed, mined, paced and written on
// a stream of its own, the acknowledgements back the same way, digest check,
// commit). Beside it, in the same run and through the same relay, the plain
// QUIC anchor: the same 64 MiB written by A in signed envelopes of 1 MB, one
// per stream, which the relay forwards to B by target, waited for until the
// relay has opened B's stream for each. Bytes per second count the file once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "corvat/file_transfer/session_link/session_link.hpp"
#include "corvat/file_transfer/task/file_transfer_engine.hpp"
#include "relay/transport/quic_client/request_senders.hpp"
#include "session_relay_rig.hpp"
#include "testbed/relay_node/channel_answer.hpp"

namespace {

namespace ctx = korvane::corvat::file_transfer::context;
namespace ft = korvane::corvat::file_transfer;
namespace network = korvane::corvat::network;
namespace relay = korvane::relay;
namespace rt = korvane::platform::runtime;
namespace testbed = korvane::testbed;
using korvane::bench::Bytes;
using korvane::bench::Rig;
using korvane::platform::io::OwnedFd;
using namespace std::chrono_literals;

constexpr std::uint64_t kFileBytes = 64u << 20;
// Fits one relay stream with its envelope.
constexpr std::size_t kEnvelopePayload = 1'000'000;

void must(bool ok) {
    if (!ok) std::abort();
}

struct Folder {
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvane-bench-XXXXXX").string();
        must(::mkdtemp(pattern.data()) != nullptr);
        path = pattern;
        source = path / "source.bin";
        OwnedFd fd(::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        std::vector<std::uint8_t> block(1 << 20);
        std::mt19937_64 random(7);
        for (std::uint64_t done = 0; done < kFileBytes; done += block.size()) {
            for (auto& byte : block)
                byte = static_cast<std::uint8_t>(random());
            must(::write(fd.get(), block.data(), block.size()) == static_cast<ssize_t>(block.size()));
        }
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
    std::filesystem::path source;
};

// Waits from the benchmark thread for what an engine reports.
class Waiter final : public ctx::FileTransferObserver {
public:
    void offer_arrived(const ctx::TransferId& transfer, const ctx::TransferEntry&) override {
        std::lock_guard lock(mutex_);
        offered_ = transfer;
        changed_.notify_all();
    }
    void download_verified(const ctx::TransferId&) override {
        std::lock_guard lock(mutex_);
        ++verified_;
        changed_.notify_all();
    }
    void transfers_changed() override {
        std::lock_guard lock(mutex_);
        ++changes_;
        changed_.notify_all();
    }
    template <class Done>
    bool wait(Done done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 300s, [&] { return done(); });
    }
    std::optional<ctx::TransferId> offered() {
        if (!wait([&] { return offered_.has_value(); })) return std::nullopt;
        std::lock_guard lock(mutex_);
        return std::exchange(offered_, std::nullopt);
    }
    bool verified(std::size_t count) {
        return wait([&] { return verified_ >= count; });
    }
    // Until `table` shows `transfer` in `state`.
    bool shows(ctx::TransferTable& table, const ctx::TransferId& transfer, std::uint8_t state) {
        for (;;) {
            std::size_t seen;
            {
                std::lock_guard lock(mutex_);
                seen = changes_;
            }
            {
                std::lock_guard shown(table.mutex);
                auto entry = table.entries.find(transfer);
                if (entry != table.entries.end() && entry->second.state == state) return true;
            }
            if (!wait([&] { return changes_ != seen; })) return false;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<ctx::TransferId> offered_;
    std::size_t verified_ = 0;
    std::size_t changes_ = 0;
};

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
                                                      std::shared_ptr<Waiter> observer) {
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
    std::shared_ptr<Waiter> alice_sees = std::make_shared<Waiter>();
    std::shared_ptr<Waiter> bob_sees = std::make_shared<Waiter>();
    std::optional<ft::task::FileTransferEngine> alice;
    std::optional<ft::task::FileTransferEngine> bob;
};

TransferRig& transfer_rig() {
    static TransferRig instance;
    return instance;
}

Folder& folder() {
    static Folder instance;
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
        const auto received = files.path / "received.bin";
        std::filesystem::remove(received);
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
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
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
        auto envelope = testbed::relay_node::signed_block_envelope(*r.rig.a.identity, std::move(part),
                                                                   korvane::bench::kOneBit, std::nullopt, r.rig.b.key);
        must(envelope.has_value());
        envelopes.push_back(std::move(*envelope));
    }
    auto connection =
        r.rig.a.manager->relay_connections->get(r.rig.relay_node->address().to_string()).value_or(nullptr);
    auto client = connection ? connection->channel_view.transport->client_copy() : nullptr;
    if (!client) {
        state.SkipWithError("no relay client");
        return;
    }
    for (auto _ : state) {
        const std::size_t before = r.rig.streams_to_b();
        for (const Bytes& envelope : envelopes) {
            if (!r.rig.runtime.block_on(relay::transport::send_message_uni(*client, envelope))) {
                state.SkipWithError("a stream send failed");
                return;
            }
        }
        if (!korvane::bench::wait_for([&] { return r.rig.streams_to_b() >= before + envelopes.size(); })) {
            state.SkipWithError("B did not receive every stream");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(FileTransferThroughRelay64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PlainQuicStreamsThroughRelay64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
