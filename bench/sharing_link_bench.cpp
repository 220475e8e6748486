// A 256 MiB file between two file-transfer engines through the test relay on
// UDP loopback, twice in one run: the engines alone (the receiver's engine
// on the relay client's receive handler, the benchmark accepting into a
// file and committing), and with the receiving side as a Home client runs
// it: the mesh engine's receive handler sorts the frames into its inbox,
// the sharing link hands them to its engine, and the download is accepted
// through the `SharingState`, saved from its partial file by the link on
// the blocking pool and committed. Each variant has a relay and two
// managers of its own, set up the same way. The time runs from the offer
// to the sender seeing the commit. Wall time on a machine shared with
// other builds: compare the two rows of one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "bench_files.hpp"
#include "corvat/file_transfer/session_link/session_link.hpp"
#include "corvat/file_transfer/task/file_transfer_engine.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/sharing/link/mesh_sharing.hpp"
#include "mesh_vpn/sharing/link/sharing_link.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/vpn_messages/home_directory.hpp"
#include "session_relay_rig.hpp"
#include "support/sharing_stand_ins.hpp"

namespace {

namespace ctx = korvane::corvat::file_transfer::context;
namespace ft = korvane::corvat::file_transfer;
namespace network = korvane::corvat::network;
namespace rt = korvane::platform::runtime;
namespace mesh = korvane::mesh_vpn::mesh;
namespace sharing = korvane::mesh_vpn::sharing;
namespace link = korvane::mesh_vpn::sharing::link;
namespace vm = korvane::mesh_vpn::vpn_messages;
using korvane::bench::End;
using korvane::bench::Folder;
using korvane::bench::must;
using korvane::bench::Rig;
using korvane::bench::TransferWaiter;
using korvane::platform::io::OwnedFd;

// The shift is done in 32-bit unsigned arithmetic and fits: 256 × 1,048,576 = 268,435,456. A size
// of 4 GiB written the same way, 4096u << 20, would wrap to 0.
constexpr std::uint64_t kFileBytes = 256u << 20;

// Built on the first call and kept until the process exits, so both benchmarks offer the same
// source file and the folder is set up once.
Folder& folder() {
    static Folder instance(kFileBytes);
    return instance;
}

// Puts the end's own transfer receiver on its manager and starts an engine whose peer set holds
// just the other end's key. An engine that fails to start comes back as nullopt, which the rigs
// report through ready() instead of aborting.
std::optional<ft::task::FileTransferEngine> start_plain_engine(Rig& rig, End& end, const End& peer,
                                                               std::shared_ptr<TransferWaiter> observer) {
    auto link = ft::session_link::link_transfer_sessions(end.manager, end.identity, end.inbox);
    must(network::attach_identity_receiver(*end.manager, end.key, link.receiver, end.manager->access_control));
    auto engine = ft::task::start_file_transfer_engine(
        std::move(link.send), end.key.substr(0, 8), std::move(link.inbound), std::move(observer),
        std::make_shared<const ctx::TransferPeerSet>(ctx::TransferPeerSet{peer.key}), {}, rig.runtime.handle(),
        rt::system_clock());
    if (!engine) return std::nullopt;
    return std::move(*engine);
}

// The stop request has to come before the join, since the join blocks this thread until the engine
// has ended. An empty optional is skipped, so a rig that was only partly built can still be torn
// down.
void stop_engine(Rig& rig, std::optional<ft::task::FileTransferEngine>& engine) {
    if (!engine) return;
    engine->stop(0);
    rig.runtime.block_on(engine->join());
}

// Opens the source anew on each call, because the descriptor is handed to the transfer source and
// that source is moved into the engine. If the source cannot be made, no offer is sent and the
// result is false.
bool offer(ft::task::FileTransferEngine& engine, const std::string& peer) {
    auto source = ft::io::open_transfer_source(OwnedFd(::open(folder().source.c_str(), O_RDONLY | O_CLOEXEC)),
                                               "source.bin", std::nullopt);
    return source && engine.offer_file_to_peer(peer, std::move(*source)).has_value();
}

// The receiving Home client's relay side: its engine on the inbox's
// file-transfer frames; the Home host's checks pass.
struct BenchMesh final : link::SharingMesh {
    BenchMesh(End& end, std::string host) : end(end), host(std::move(host)) {}
    const std::string& local_identity() const override { return end.key; }
    // Nothing in the rig cancels this token; the link is ended through the separate `stop` token
    // in its inputs.
    rt::CancellationToken cancellation() const override { return token; }
    std::optional<std::string> sharing_lane_identity() const override { return host; }
    // Called from the link's side, with frames the inbox has already sorted out. Only the sending
    // half is built here: the manager's receive handler is the inbox's, so attaching a transfer
    // receiver as start_plain_engine does would compete with it.
    std::expected<std::shared_ptr<link::LinkEngine>, link::FileTransferError> start_engine(
        rt::mpsc::Receiver<mesh::FileTransferFrame> frames, std::shared_ptr<link::TransferObserver> observer,
        link::FileTransferTimings timings) override {
        return link::start_relay_link_engine(ft::session_link::session_transfer_send(end.manager, end.identity),
                                             end.key.substr(0, 8), std::move(frames), std::move(observer), timings,
                                             rt::system_clock());
    }
    std::expected<void, korvane::mesh_vpn::errors::ServiceError> check_live_home_session(
        std::string_view, const link::HomeEndpoint&) override {
        return {};
    }
    bool set_identity_member_access(std::shared_ptr<const std::set<std::string>>) override { return true; }
    std::expected<void, std::string> invalidate_peer_session(std::string_view) override { return {}; }
    // Drops the payload and reports success, so nothing reaches the relay by this path.
    rt::Task<std::expected<void, korvane::mesh_vpn::errors::ServiceError>> send_circuit_only(
        std::string, std::vector<std::uint8_t>) override {
        co_return std::expected<void, korvane::mesh_vpn::errors::ServiceError>{};
    }

    // A reference into the rig, which must therefore outlive this object and the link task that
    // shares it.
    End& end;
    std::string host;
    rt::CancellationToken token;
};

// Wakes the benchmark thread on every change of the sharing state.
struct ViewWaiter {
    template <class Done>
    bool wait(Done done) {
        // The condition is checked with the mutex held, so `done` must not call notify(), which
        // locks the same non-recursive mutex. The result is false if the condition still does not
        // hold after five minutes.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(5), [&] { return done(); });
    }
    void notify() {
        // Taking the lock closes the gap between a waiter's check and its sleep. A change made
        // before this call is either seen by that check or followed by a wake-up the waiter
        // receives.
        std::lock_guard lock(mutex);
        ++changes;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t changes = 0;
};

// The engines alone.
struct PlainRig {
    PlainRig() {
        if (!rig.ready) return;
        alice = start_plain_engine(rig, rig.a, rig.b, alice_sees);
        bob = start_plain_engine(rig, rig.b, rig.a, bob_sees);
    }
    // Runs before any member is destroyed, so the runtime and both managers still exist while the
    // engines are stopped and joined.
    ~PlainRig() {
        stop_engine(rig, alice);
        stop_engine(rig, bob);
    }
    bool ready() const { return alice && bob; }

    // Declared first and so destroyed last, after the engines that run on it.
    Rig rig;
    std::shared_ptr<TransferWaiter> alice_sees = std::make_shared<TransferWaiter>();
    std::shared_ptr<TransferWaiter> bob_sees = std::make_shared<TransferWaiter>();
    std::optional<ft::task::FileTransferEngine> alice;
    std::optional<ft::task::FileTransferEngine> bob;
};

// Bob as a Home client: mesh inbox, sharing link, `SharingState`.
struct LinkRig {
    LinkRig() {
        if (!rig.ready) return;
        alice = start_plain_engine(rig, rig.a, rig.b, alice_sees);
        // Gives both the receive handler for Bob's manager and the inbox it fills; the
        // file-transfer channel taken from that inbox below becomes the link's `transfer_frames`.
        auto parts = mesh::make_engine_inbox(hub);
        must(
            network::attach_identity_receiver(*rig.b.manager, rig.b.key, parts.handler, rig.b.manager->access_control));
        auto channels = mesh::take_session_channels(parts.inbox, std::nullopt);
        must(channels.has_value());
        std::filesystem::create_directories(downloads);
        // The change callback captures `this`, so the rig must stay at its address. It wakes
        // `views`, which is declared before `state` and therefore outlives the rig's own hold on
        // it.
        state = sharing::new_sharing_state(sharing::SharingStateInputs{
            .downloads_override = downloads,
            .downloads_dir = [](const auto& path) { return path; },
            .visibility = sharing::kVisible,
            .on_change = [this] { views.notify(); },
            .keeper = std::make_shared<korvane::test_support::StandInKeeper>(),
        });
        // A fixed seed gives the same host identity on every run. Only its text is used: by the
        // mesh object, the link's inputs and the sender of the directory frame.
        std::array<std::uint8_t, 32> seed{};
        seed.fill(9);
        const std::string host = korvane::relay::crypto::IdentityKey::from_seed(seed).text();
        bench_mesh = std::make_shared<BenchMesh>(rig.b, host);
        auto [frames_tx, frames_rx] = rt::mpsc::channel<mesh::EngineMessage>(mesh::kHomeDirectoryQueueCapacity);
        link::SharingLinkInputs inputs{
            .host_identity = host,
            .sharing = state,
            .mesh = bench_mesh,
            .home_frames = std::move(frames_rx),
            .transfer_frames = std::move(channels->file_transfer),
            .directory_generation = nullptr,
            .end = std::make_shared<link::SharingLinkEnd>(),
            .may_share = 1,
            .cancellation = stop,
            .status_hub = hub,
            .clock = nullptr,
        };
        task.emplace(rig.runtime.spawn(link::sharing_link_task(std::move(inputs))));
        // The Home's directory: Alice is a member.
        flatbuffers::FlatBufferBuilder builder;
        // The member carries Alice's real key from the rig, the identity her offers come from.
        const std::vector<vm::HomeDirectoryMember> members{{rig.a.key, "Alice", vm::HomeMemberRole::Member}};
        auto frame = vm::encode_home_directory(builder, 1, vm::HomeSharingState::Available, members);
        must(frame.has_value());
        // The frame goes straight into the link's queue instead of through the relay and the
        // receive handler, so its sender and authenticated mark are filled in by hand. The sender
        // matches the `host_identity` given to the link.
        mesh::EngineMessage message;
        message.sender = host;
        message.payload = std::move(*frame);
        message.delivery.authenticated = true;
        must(frames_tx.try_send(std::move(message)).has_value());
        // Keeps the sending end beyond the constructor, so the link's directory queue still has a
        // sender while the benchmark runs.
        home_frames.emplace(std::move(frames_tx));
        // Waits until the link has taken in the directory and the view shows sharing as available.
        // On a timeout `linked` stays false and the benchmark is skipped.
        linked = views.wait([&] { return state->view()->status == sharing::kStatusAvailable; });
    }
    // Cancel comes before the join, as nothing else here tells the link task to end. Alice's
    // engine stops last, and `task` is empty when the rig was never ready.
    ~LinkRig() {
        stop.cancel();
        if (task) (void)rig.runtime.block_on(task->join());
        stop_engine(rig, alice);
    }
    bool ready() const { return alice && linked; }
    // The incoming transfer the view shows and Bob has not seen yet.
    std::optional<sharing::TransferId> next_offer() {
        // Rows of earlier transfers may still be in the view, so known ids are passed over. In the
        // third iteration `seen` holds two ids and only a row with a new one ends the wait. With
        // several new rows, the last in view order is taken.
        std::optional<sharing::TransferId> found;
        views.wait([&] {
            for (const auto& row : state->view()->rows)
                if (row.incoming == 1 && !seen.contains(row.id)) found = row.id;
            return found.has_value();
        });
        if (found) seen.insert(*found);
        return found;
    }

    Rig rig;
    std::filesystem::path downloads = folder().path / "downloads";
    std::shared_ptr<TransferWaiter> alice_sees = std::make_shared<TransferWaiter>();
    std::optional<ft::task::FileTransferEngine> alice;
    std::shared_ptr<korvane::mesh_vpn::telemetry::StatusHub> hub = korvane::mesh_vpn::telemetry::new_status_hub();
    ViewWaiter views;
    std::shared_ptr<sharing::SharingState> state;
    std::shared_ptr<BenchMesh> bench_mesh;
    rt::CancellationToken stop;
    std::optional<rt::mpsc::Sender<mesh::EngineMessage>> home_frames;
    std::optional<rt::JoinHandle<std::expected<void, korvane::mesh_vpn::errors::ServiceError>>> task;
    std::set<sharing::TransferId> seen;
    bool linked = false;
};

void EnginesAlone256MiB(benchmark::State& state) {
    PlainRig r;
    if (!r.ready()) {
        state.SkipWithError(r.rig.ready ? "the engines did not start" : r.rig.failure.c_str());
        return;
    }
    const auto received = folder().path / "received.bin";
    std::size_t done = 0;
    const korvane::bench::ProcessCpu cpu;
    for (auto _ : state) {
        // The file is opened below with O_EXCL, which fails if the previous iteration's copy is
        // still there.
        std::filesystem::remove(received);
        must(offer(*r.alice, r.rig.b.key));
        const auto transfer = r.bob_sees->offered();
        if (!transfer) {
            state.SkipWithError("the offer did not arrive");
            return;
        }
        must(r.bob
                 ->accept_offer(r.rig.a.key, *transfer,
                                OwnedFd(::open(received.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)))
                 .has_value());
        // The waiter lives across iterations, so the expected count grows with them: 1, 2, then 3.
        // The commit follows only once this wait has succeeded.
        if (!r.bob_sees->verified(++done)) {
            state.SkipWithError("the file did not arrive");
            return;
        }
        must(r.bob->commit_inbound_transfer(r.rig.a.key, *transfer, true).has_value());
        // Bob's transfer id also finds the row in Alice's table, as both ends use the same id.
        if (!r.alice_sees->shows(*r.alice->table(), *transfer, ctx::state_code::kCompleted)) {
            state.SkipWithError("the sender did not see the commit");
            return;
        }
    }
    std::filesystem::remove(received);
    // Three iterations give 3 × 268,435,456 = 805,306,368 bytes. The early returns above skip
    // this, so a failed run reports no rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    cpu.report(state, static_cast<double>(state.iterations() * kFileBytes));
}

void ThroughSharingLink256MiB(benchmark::State& state) {
    LinkRig r;
    if (!r.ready()) {
        state.SkipWithError(r.rig.ready ? "the link did not start" : r.rig.failure.c_str());
        return;
    }
    const korvane::bench::ProcessCpu cpu;
    for (auto _ : state) {
        // An emptied folder makes the check for source.bin at the end of the loop speak for this
        // iteration; a file left from the one before would satisfy it.
        std::filesystem::remove_all(r.downloads);
        std::filesystem::create_directories(r.downloads);
        must(offer(*r.alice, r.rig.b.key));
        const auto transfer = r.next_offer();
        if (!transfer) {
            state.SkipWithError("the offer did not reach the sharing state");
            return;
        }
        // This is the benchmark's only step on the receiving side. There is no commit call here,
        // because the link saves the file and commits by itself.
        if (r.state->accept_offer(*transfer) != sharing::send_result::kDone) {
            state.SkipWithError("the offer could not be accepted");
            return;
        }
        if (!r.alice_sees->shows(*r.alice->table(), *transfer, ctx::state_code::kCompleted)) {
            state.SkipWithError("the sender did not see the commit");
            return;
        }
        // Needs no wait of its own: the link saves before it commits, and Alice has already seen
        // the commit.
        if (!std::filesystem::exists(r.downloads / "source.bin")) {
            state.SkipWithError("the download was not saved");
            return;
        }
    }
    std::filesystem::remove_all(r.downloads);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    cpu.report(state, static_cast<double>(state.iterations() * kFileBytes));
}

// Real time is used because the transfer runs on other threads while this one mostly sleeps, so
// its own CPU time would make the rate look far too high. The fixed count keeps both rows at three
// transfers.
BENCHMARK(EnginesAlone256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(ThroughSharingLink256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
