/*
 * Runs the sharing side of one Home session as a single task, from starting the transfer engine to
 * shutting it down. Engine callbacks reach the task through a sink that only queues or signals,
 * and one select loop turns these signals, Home frames, introduction asks, visibility changes and
 * deadlines into calls on the sharing state. File work goes to the blocking pool and its results
 * come back through the same loop. Calls on the sharing state carry the session generation
 * received at attach. When the loop ends, pending saves are finished before the session is
 * detached, and after a successful detach the engine is stopped and joined.
 */
#include "mesh_vpn/sharing/link/sharing_link.hpp"

#include <stdexcept>
#include <variant>
#include <vector>

#include "mesh_vpn/sharing/home_frames/home_frames.hpp"
#include "mesh_vpn/sharing/introductions/introductions.hpp"
#include "mesh_vpn/sharing/link_context/link_context.hpp"
#include "mesh_vpn/sharing/storage/download_storage.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/watch.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::sharing::link {

namespace {

namespace rt = platform::runtime;
namespace mpsc = platform::runtime::mpsc;
using platform::logging::field;
using relay::api::TransferId;

// Marks a recorded end in a bit above the code byte, so that code 0 differs from nothing recorded:
// 0 is stored as 0x100 and 5 as 0x105, while the empty value is 0.
constexpr std::uint16_t kEndStored = 0x100;

// A branch that is switched off: never ready, ended with the select.
template <class T>
rt::Task<T> never_ready() {
    // Nothing outside this frame can reach the Notify, so the wait does not finish. The loop also
    // keeps control from running off the end without a value to return.
    rt::Notify never;
    for (;;)
        co_await never.notified();
}

// Runs `work` on the blocking pool; its failure ends this task as a panic.
template <class F>
rt::Task<StorageResult> on_blocking_pool(F work) {
    auto job = rt::spawn_blocking(std::move(work));
    auto waited = job.join();
    auto joined = co_await std::move(waited);
    // The exception surfaces as a failed join result in link.storage, where handle_storage_result
    // logs it without ending the link.
    if (!joined) throw std::runtime_error(joined.error().message());
    co_return std::move(*joined);
}

// Runs in the same task set as the saves, so the shutdown waits for it too. It returns no
// SavedDownload, and so nothing is committed when it finishes.
void spawn_removal(LinkContext& link, std::filesystem::path partial) {
    link.storage.spawn(on_blocking_pool([partial = std::move(partial)]() -> StorageResult {
        storage::remove_unfinished_download(partial);
        return std::nullopt;
    }));
}

// Tells three endings apart: a worker that failed is logged, a removal has nothing to report, and
// a save is committed with its outcome.
void handle_storage_result(LinkContext& link, rt::JoinResult<StorageResult> result) {
    if (!result) {
        KLOG_ERROR(kLinkLogTarget, "download storage worker failed", field("error", result.error().message()));
        return;
    }
    if (!*result) return;
    SavedDownload& saved = **result;
    link.sharing->commit_download(link.session_generation, saved.transfer, std::move(saved.saved));
}

// First step of a save: the sharing state supplies the job, or nothing when there is none to do.
// The file work then runs on the pool, and handle_storage_result commits its outcome.
void handle_verified_download(LinkContext& link, const TransferId& transfer) {
    auto job = link.sharing->prepare_save(link.session_generation, transfer);
    if (!job) return;
    link.storage.spawn(on_blocking_pool([job = std::move(*job)]() -> StorageResult {
        return SavedDownload{job.transfer,
                             storage::save_verified_download(job.partial, job.folder, job.offered_name, job.transfer)};
    }));
}

// The verified downloads that did not fit the channel.
void drain_verified_overflow(LinkContext& link, TransferEventSink& sink) {
    // The set is taken out whole before the loop starts, so the sink's mutex is not held while the
    // saves are prepared.
    for (const auto& transfer : sink.take_overflow())
        handle_verified_download(link, transfer);
}

void resync_after_engine_change(LinkContext& link) {
    // The sharing state returns the partial files that the change left without use, and each is
    // removed in a storage task of its own.
    for (auto& partial : link.sharing->resync_transfers(link.session_generation))
        spawn_removal(link, std::move(partial));
}

void mirror_visibility(LinkContext& link, std::uint8_t visibility) {
    // The lock is held to the end of the function, so the session cannot be swapped between the
    // generation check and the call. Without the check, an old link could set the visibility of
    // its successor's engine.
    auto [lock, tables] = link.sharing->lock_sharing_state();
    if (tables->session && tables->session->generation == link.session_generation)
        tables->session->engine->set_visibility(visibility == kVisible);
}

// Reverses the time_since_epoch step with which introduction deadlines were made, so the result
// belongs to the same clock that runs the alarm.
rt::Instant instant_of(std::chrono::nanoseconds since_epoch) {
    return rt::Instant(std::chrono::duration_cast<rt::Duration>(since_epoch));
}

// What the link's own task holds besides the context.
struct LinkChannels {
    mpsc::Receiver<mesh::EngineMessage> home_frames;
    // Cleared when the receiver reports its end. A closed channel is ready at once on every pass,
    // so reading it again would make the loop spin; the same holds for the other two flags.
    bool home_frames_open = true;
    mpsc::Receiver<TransferId> verified;
    bool verified_open = true;
    mpsc::Receiver<IntroductionAsk> introductions;
    bool introductions_open = true;
    // Signalled by the sink for engine changes and also for verified downloads that went to the
    // overflow set.
    rt::Notify changes;
    rt::watch::Receiver<std::uint8_t> visibility;
};

// Serves the branches in their fixed order until the link must end.
rt::Task<void> run_link_loop(LinkContext& link, LinkChannels& channels, TransferEventSink& sink,
                             const rt::CancellationToken& cancellation) {
    for (;;) {
        // All branches are built anew on each pass, since the select consumes them. Their position
        // in the select call is the index used in the switch below, so both must be changed
        // together.
        auto stop = cancellation.cancelled();
        // Joining an empty set yields an empty result at once, as the drain in shut_down_link
        // relies on, so an empty set must be switched off here.
        auto stored = link.storage.empty() ? never_ready<std::optional<rt::JoinResult<StorageResult>>>()
                                           : link.storage.join_next();
        auto verified = channels.verified_open ? channels.verified.receive() : never_ready<std::optional<TransferId>>();
        auto frame = channels.home_frames_open ? channels.home_frames.receive()
                                               : never_ready<std::optional<mesh::EngineMessage>>();
        auto changed = channels.changes.notified();
        auto asked = channels.introductions_open ? channels.introductions.receive()
                                                 : never_ready<std::optional<IntroductionAsk>>();
        auto visible = channels.visibility.changed();
        auto sent = link.introduction_tasks.empty() ? never_ready<std::optional<rt::JoinResult<void>>>()
                                                    : link.introduction_tasks.join_next();
        // Read again on each pass, so that a request registered or resent in the previous pass
        // sets the next alarm.
        const auto deadline = introductions::first_introduction_deadline(link.introductions);
        auto due = deadline ? link.clock->alarm_until(instant_of(*deadline)) : never_ready<bool>();
        auto first = co_await rt::select(std::move(stop), std::move(stored), std::move(verified), std::move(frame),
                                         std::move(changed), std::move(asked), std::move(visible), std::move(sent),
                                         std::move(due));
        switch (first.index()) {
            case 0: co_return;
            case 1:
                if (auto& result = std::get<1>(first)) handle_storage_result(link, std::move(*result));
                break;
            case 2:
                if (const auto& transfer = std::get<2>(first))
                    handle_verified_download(link, *transfer);
                else
                    channels.verified_open = false;
                // Runs after each receive, even the one that reports the channel closed, since the
                // sink may hold transfers that did not fit.
                drain_verified_overflow(link, sink);
                break;
            case 3:
                if (auto& item = std::get<3>(first))
                    home_frames::handle_home_frame(link, std::move(*item));
                else
                    channels.home_frames_open = false;
                break;
            case 4:
                // One signal serves both an overflow and an engine change and does not say which
                // it was, so both are handled.
                drain_verified_overflow(link, sink);
                resync_after_engine_change(link);
                break;
            case 5:
                // A closed channel (the session was replaced) is switched
                // off rather than read again at once.
                if (auto& ask = std::get<5>(first))
                    introductions::handle_introduction_request(link, std::move(*ask));
                else
                    channels.introductions_open = false;
                break;
            case 6:
                // A failed wait means no more visibility values will come, and it ends the link
                // just as cancellation does.
                if (!std::get<6>(first)) co_return;
                mirror_visibility(link, channels.visibility.borrow_and_update());
                break;
            // Collects finished introduction sends so that they do not build up in the set. Their
            // failures were already logged by the send task itself.
            case 7: break;
            case 8:
                // The expiry reads the clock itself and takes only what is due, so a wake-up with
                // nothing due changes nothing.
                if (std::get<8>(first)) introductions::expire_introductions(link);
                break;
            default: break;
        }
    }
}

// Removes the session's unfinished partial files on the blocking pool and
// waits for it.
rt::Task<void> remove_unfinished(std::vector<std::filesystem::path> partials) {
    // The paths are moved into the job, which therefore does not depend on the caller's frame. All
    // files are removed in one job, unlike the single removals during the session.
    auto job = rt::spawn_blocking([partials = std::move(partials)] {
        for (const auto& partial : partials)
            storage::remove_unfinished_download(partial);
    });
    auto waited = job.join();
    auto joined = co_await std::move(waited);
    if (!joined)
        KLOG_ERROR(kLinkLogTarget, "unfinished download cleanup failed", field("error", joined.error().message()));
}

rt::Task<void> shut_down_link(LinkContext& link, const std::shared_ptr<SharingLinkEnd>& end,
                              const std::shared_ptr<LinkEngine>& engine) {
    // Read once, before the first wait; a code recorded after this point has no effect on the
    // detach.
    const std::uint8_t code = end ? sharing_link_end_code(*end) : kSessionEnded;
    // Introduction sends are aborted, not awaited, so an unreachable host cannot delay the
    // shutdown.
    auto aborted = link.introduction_tasks.shutdown();
    co_await std::move(aborted);
    // Saves already handed to the pool are awaited and committed while the session is still
    // attached, because commit_download addresses it by generation. The empty result marks the
    // drained set.
    for (;;) {
        auto next = link.storage.join_next();
        auto result = co_await std::move(next);
        if (!result) break;
        handle_storage_result(link, std::move(*result));
    }
    auto ended = link.sharing->detach_session(link.session_generation, code);
    // No result means there was no session of this generation to detach, so the steps below are
    // left out.
    if (!ended) co_return;
    if (!ended->unfinished_partials.empty()) {
        auto removal = remove_unfinished(std::move(ended->unfinished_partials));
        co_await std::move(removal);
    }
    // Stop must come before join, which waits until the engine has ended.
    engine->stop(kEngineStopCode);
    auto waited = engine->join();
    auto joined = co_await std::move(waited);
    if (!joined)
        KLOG_WARN(kLinkLogTarget, "file transfer engine task ended abnormally", field("error", joined.error()));
}

}  // namespace

// The first resend at 2 s lies within the retransmission bounds of 1 s and 20 s, and the 40 ms
// acknowledgement delay stays well below the lower bound.
FileTransferTimings sharing_engine_timings() {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    return FileTransferTimings{
        .offer_acknowledgement = seconds(30),
        .decision = seconds(300),
        .commit = seconds(30),
        .idle = seconds(60),
        .initial_resend = seconds(2),
        .min_retransmission = seconds(1),
        .max_retransmission = seconds(20),
        .delayed_ack = milliseconds(40),
        .retention = seconds(120),
        .progress_interval = milliseconds(250),
    };
}

bool SharingLinkEnd::store(std::uint8_t code) {
    std::uint16_t empty = 0;
    // The exchange succeeds only while nothing is recorded, so the first code wins even when two
    // callers race. The release side pairs with the acquire in load.
    return code_.compare_exchange_strong(empty, static_cast<std::uint16_t>(kEndStored | code),
                                         std::memory_order_acq_rel);
}

std::optional<std::uint8_t> SharingLinkEnd::load() const {
    const std::uint16_t value = code_.load(std::memory_order_acquire);
    if (value == 0) return std::nullopt;
    // The mask strips the marker bit, so 0x105 gives back 5.
    return static_cast<std::uint8_t>(value & 0xff);
}

void sharing_link_record_end(SharingLinkEnd& end, const std::expected<void, ServiceError>& outcome) {
    std::uint8_t code = kSessionEnded;
    if (!outcome) {
        // Only a refusal by the Home host for denied access gets its own code. Success and every
        // other failure keep kSessionEnded.
        if (const auto* refused = std::get_if<ServiceError::HomeRejected>(&outcome.error().kind);
            refused != nullptr && refused->reason.kind() == errors::HomeRefusalKind::AccessDenied)
            code = kDeviceNoLongerAllowed;
    }
    // An earlier code stays in place, and a second recording is expected enough to be logged only
    // at DEBUG.
    if (!end.store(code)) KLOG_DEBUG(kLinkLogTarget, "Home sharing link end was already recorded");
}

std::uint8_t sharing_link_end_code(const SharingLinkEnd& end) {
    return end.load().value_or(kSessionEnded);
}

TransferEventSink::TransferEventSink(rt::Notify changes, mpsc::Sender<TransferId> verified)
    : changes_(std::move(changes)), verified_(std::move(verified)) {}

// Carries no detail about the event; the loop learns what changed from the sharing state when it
// resyncs.
void TransferEventSink::on_transfer_event() {
    changes_.notify_one();
}

void TransferEventSink::on_download_verified(const TransferId& transfer) {
    // Does not wait for a slot, because the caller is an engine callback that must not be held up
    // by the link loop.
    auto sent = verified_.try_send(transfer);
    if (sent) return;
    if (sent.error().kind == rt::TrySendKind::full) {
        // Lets the signal go out after the inner block has released the mutex, so the woken loop
        // does not run into a lock still held here.
        bool kept = false;
        {
            std::lock_guard lock(overflow_mutex_);
            if (overflow_.size() < kVerifiedOverflowLimit) {
                // The set holds each transfer once, so a repeated report does not lead to a second
                // entry.
                overflow_.insert(transfer);
                kept = true;
            }
        }
        if (kept) {
            // The loop drains the set on its next verified download or
            // engine change, whichever comes first.
            changes_.notify_one();
            return;
        }
    }
    // Reached when the channel is closed or when both the channel and the overflow set are full.
    KLOG_WARN(kLinkLogTarget, "a verified download could not be queued for saving");
}

void TransferEventSink::on_transfers_changed() {
    changes_.notify_one();
}

void TransferEventSink::offer_arrived(const TransferId&, const corvat::file_transfer::context::TransferEntry&) {
    on_transfer_event();
}

void TransferEventSink::download_verified(const TransferId& transfer) {
    on_download_verified(transfer);
}

void TransferEventSink::transfers_changed() {
    on_transfers_changed();
}

// Swaps in an empty set under the lock, so each stored transfer is handed out once and later ones
// collect in the new set.
std::set<TransferId> TransferEventSink::take_overflow() {
    std::lock_guard lock(overflow_mutex_);
    return std::exchange(overflow_, {});
}

rt::Task<std::expected<void, ServiceError>> sharing_link_task(SharingLinkInputs inputs) {
    rt::Notify changes;
    auto [verified_tx, verified_rx] = mpsc::channel<TransferId>(kVerifiedDownloadSlots);
    auto sink = std::make_shared<TransferEventSink>(changes, std::move(verified_tx));
    // A rejected start is the one failure this task returns, and nothing has been attached by
    // then. Later errors are logged and the task still returns success.
    auto started = inputs.mesh->start_engine(std::move(inputs.transfer_frames), sink, sharing_engine_timings());
    if (!started)
        co_return std::unexpected(ServiceError{ServiceError::Config{
            "file transfer engine rejected: " + corvat::file_transfer::io::debug_form(started.error())}});
    std::shared_ptr<LinkEngine> engine = std::move(*started);

    auto visibility = inputs.sharing->subscribe_visibility();
    // The present visibility is applied before the engine is attached, so the sharing state does
    // not get an engine with a stale setting. Marking the value as seen leaves the loop to wake
    // only for later changes.
    engine->set_visibility(visibility.borrow_and_update() == kVisible);
    auto [ask_tx, ask_rx] = mpsc::unbounded_channel<IntroductionAsk>();
    // The generation names this attachment in every later call, which lets the sharing state tell
    // this link from one that replaces it.
    const std::uint64_t generation = inputs.sharing->attach_session(engine, std::move(ask_tx), inputs.may_share);

    LinkContext link(rt::Handle::current());
    link.host_identity = std::move(inputs.host_identity);
    link.local_identity = inputs.mesh->local_identity();
    link.sharing = inputs.sharing;
    link.mesh = inputs.mesh;
    // Without a shared counter from the caller, the link counts from 0 on its own.
    link.directory_generation = inputs.directory_generation ? std::move(inputs.directory_generation)
                                                            : std::make_shared<std::atomic<std::uint64_t>>(0);
    link.hub = std::move(inputs.status_hub);
    link.clock = inputs.clock ? std::move(inputs.clock) : rt::system_clock();
    link.session_generation = generation;

    LinkChannels channels{
        .home_frames = std::move(inputs.home_frames),
        .verified = std::move(verified_rx),
        .introductions = std::move(ask_rx),
        .changes = changes,
        .visibility = std::move(visibility),
    };
    // The loop works on references to link, channels and inputs, which live in this coroutine's
    // frame and therefore outlast it.
    auto loop = run_link_loop(link, channels, *sink, inputs.cancellation);
    co_await std::move(loop);
    // Runs on both ways out of the loop, cancellation and the end of the visibility values.
    auto shutdown = shut_down_link(link, inputs.end, engine);
    co_await std::move(shutdown);
    co_return std::expected<void, ServiceError>{};
}

}  // namespace korvane::mesh_vpn::sharing::link
