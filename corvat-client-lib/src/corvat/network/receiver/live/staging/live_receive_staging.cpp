/*
 * Sorts the authenticated frames of one relay connection into a lane per identity and hands them,
 * in arrival order within a lane, to that lane's worker task. A single task runs the loop: it
 * handles one event, drains what else is ready, expires overdue frames and dispatches. A frame
 * goes straight to the worker if nothing is staged before it; otherwise it waits in the lane under
 * a deadline. Lanes move between a ready, a waiting (no worker to be had) and an idle queue. The
 * lanes and queues belong to the loop alone and need no lock; workers share channels, watches and
 * LaneSignal's atomics with it.
 */
#include "corvat/network/receiver/live/staging/live_receive_staging.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>

#include "corvat/network/network_manager.hpp"
#include "corvat/network/receiver/live/endpoints/staged_endpoints.hpp"
#include "corvat/network/receiver/live/identity_worker.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task_set.hpp"
#include "quic/coding/recycling_allocator.hpp"
#include "relay/circuit/signed_packet_timing.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network::receiver::live {
namespace {

namespace rt = platform::runtime;

struct StagedEntry {
    StagedFrame frame;
    rt::Instant deadline;
    BatchContext context;
};

// The staging's ordered queues take their nodes from the recycling
// allocator: a lane goes in and out of them for every frame.
template <class K, class V>
using QueueMap = std::map<K, V, std::less<K>, quic::RecyclingAllocator<std::pair<const K, V>>>;

// Holds the frames of one registration of an identity. A lane starts without a worker; dispatch
// gives it one, together with the byte budget, when it places the first frame. Erasing the lane
// from the map drops its worker sender and its retirement sender, which tells the worker and the
// lane's watcher to end.
struct LiveLane {
    std::shared_ptr<LaneSignal> signal;
    // The key of the lane's entry in ready_lanes_, and below it the one in waiting_lanes_; empty
    // when there is no entry. They are kept in step with the queues so that remove_lane can erase
    // by key and schedule_lane can tell that the lane is queued already.
    std::optional<std::uint64_t> ready_sequence;
    std::optional<std::uint64_t> waiting_sequence;
    std::shared_ptr<relay::circuit::PeerSessionManager> registration;
    rt::watch::Receiver<bool> identity_active;
    StagedEndpoints endpoints;
    rt::watch::Sender<bool> retirement;
    QueueMap<std::uint64_t, StagedEntry> staged;
    std::optional<rt::mpsc::Sender<LiveDelivery>> worker;
    std::optional<rt::Semaphore> byte_budget;

    std::uint64_t generation() const { return signal->generation; }
    const std::string& identity() const { return signal->identity; }
};

// A lane as the staging's queues name it: by its signal, which carries the
// lane's identity and generation, so that a queue entry copies no text.
struct LaneRef {
    std::shared_ptr<const LaneSignal> signal;

    const std::string& identity() const { return signal->identity; }
    std::uint64_t generation() const { return signal->generation; }
};

struct LaneWatchResult {
    std::string identity;
    std::uint64_t generation = 0;
};

// How a worker ended: on its own, or cancelled or panicked (only the kind
// is logged).
struct WorkerEnd {
    std::uint64_t id = 0;
    std::optional<rt::JoinError::Kind> failure;
};

bool coin_flip() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return (generator() & 1u) != 0;
}

rt::Task<void> watch_changed(rt::watch::Receiver<bool>& receiver) {
    static_cast<void>(co_await receiver.changed());
}

bool watch_moved(const rt::watch::Receiver<bool>& receiver) {
    const auto changed = receiver.has_changed();
    return !changed || *changed;
}

// Completes when either watch changes or goes, starting with one chosen at
// random.
rt::Task<LaneWatchResult> watch_lane_retirement(rt::watch::Receiver<bool> identity_active,
                                                rt::watch::Receiver<bool> retirement, std::string identity,
                                                std::uint64_t generation) {
    if (coin_flip())
        co_await rt::select(watch_changed(identity_active), watch_changed(retirement));
    else
        co_await rt::select(watch_changed(retirement), watch_changed(identity_active));
    // The result does not say which watch fired. Removing a lane drops its retirement sender and
    // so completes this too; by then find_lane no longer knows the generation, and the result is
    // ignored.
    co_return LaneWatchResult{std::move(identity), generation};
}

// Turns an escaping exception into a value next to the worker's id. Without that the loop would
// learn that some task failed but not which, and on_worker_end could not find the lane to remove.
rt::Task<WorkerEnd> supervise_worker(std::uint64_t id, rt::Task<void> worker) {
    std::exception_ptr escaped;
    try {
        co_await std::move(worker);
    } catch (...) {
        escaped = std::current_exception();
    }
    if (escaped) co_return WorkerEnd{id, rt::detail::error_from_exception(escaped, true).kind()};
    co_return WorkerEnd{id, std::nullopt};
}

// Never completes; stands for a wait that has nothing to wait for.
enum class Placement : std::uint8_t { Placed, WorkerFull, NoWorker };

class LiveReceiveStaging {
public:
    LiveReceiveStaging(const std::shared_ptr<NetworkManager>& manager, rt::watch::Receiver<bool> connection_stop,
                       rt::mpsc::Receiver<LiveBatch> batches)
        : manager_(manager),
          runtime_(manager->runtime),
          clock_(manager->clock),
          tracker_(manager->task_tracker),
          shutdown_(manager->shutdown.subscribe()),
          connection_stop_(std::move(connection_stop)),
          batches_(std::move(batches)),
          workers_(manager->runtime),
          lane_watchers_(manager->runtime),
          endpoint_watchers_(manager->runtime) {
        auto [ready_sender, ready_receiver] = rt::mpsc::channel<std::shared_ptr<LaneSignal>>(kReadyChannelCapacity);
        ready_sender_.emplace(std::move(ready_sender));
        ready_receiver_.emplace(std::move(ready_receiver));
    }

    ~LiveReceiveStaging() {
        // Lanes first: their workers see their channels and lanes go before
        // the worker set aborts what still runs.
        lanes_.clear();
    }

    rt::Task<void> run();

private:
    struct Stop {};
    struct Deadline {};
    using Event =
        std::variant<Stop, std::shared_ptr<LaneSignal>, rt::JoinResult<WorkerEnd>, rt::JoinResult<LaneWatchResult>,
                     rt::JoinResult<EndpointWatchResult>, LiveBatch, Deadline>;

    std::optional<Event> ready_event();
    rt::Task<std::size_t> wait_for_events();
    void handle(Event event);
    void housekeeping();

    std::optional<std::uint64_t> draw_sequence();
    LiveLane* find_lane(std::string_view identity, std::uint64_t generation);

    void stage_batch(LiveBatch batch);
    std::expected<void, LiveReceiveError> stage_frame(StagedFrame frame, const BatchContext& context);
    std::expected<void, LiveReceiveError> queue_frame(LiveLane& lane, StagedFrame frame, const BatchContext& context);
    void schedule_lane(LiveLane& lane);
    void enter_waiting(LiveLane& lane);
    Placement dispatch(LiveLane& lane, StagedFrame& frame, std::optional<rt::Instant> deadline);
    void dispatch_ready_lanes();
    void on_ready(const std::shared_ptr<LaneSignal>& signal);
    void free_worker_slot();
    void on_worker_end(const rt::JoinResult<WorkerEnd>& end);
    void remove_lane(std::string_view identity);
    void expire_due();
    void settle_lane(const std::string& identity);
    void retire_staged_endpoint(const EndpointWatchResult& result);

    std::weak_ptr<NetworkManager> manager_;
    rt::Handle runtime_;
    std::shared_ptr<rt::Clock> clock_;
    rt::TaskTracker tracker_;
    rt::watch::Receiver<bool> shutdown_;
    rt::watch::Receiver<bool> connection_stop_;
    rt::mpsc::Receiver<LiveBatch> batches_;
    std::optional<ReadySender> ready_sender_;
    std::optional<rt::mpsc::Receiver<std::shared_ptr<LaneSignal>>> ready_receiver_;
    rt::Semaphore worker_permits_{kMaxIdentityWorkers};

    rt::TaskSet<WorkerEnd> workers_;
    std::unordered_map<std::uint64_t, LaneRef> worker_identities_;
    std::uint64_t next_worker_id_ = 1;
    rt::TaskSet<LaneWatchResult> lane_watchers_;
    rt::TaskSet<EndpointWatchResult> endpoint_watchers_;

    std::unordered_map<std::string, LiveLane, platform::hashing::KeyedHash, std::equal_to<>> lanes_;
    QueueMap<std::uint64_t, LaneRef> ready_lanes_;
    QueueMap<std::uint64_t, LaneRef> waiting_lanes_;
    QueueMap<std::uint64_t, LaneRef> idle_lanes_;
    QueueMap<std::pair<rt::Instant, std::uint64_t>, LaneRef> deadlines_;
    std::uint64_t sequence_ = 0;
    bool stopped_ = false;
};

// The order of the checks is a priority: stop signals, signals from workers, ended workers,
// retired lanes and endpoints, and then new batches, so that the bookkeeping catches up before
// more frames come in. A closed batch channel ends the loop, and frames still staged go with it. A
// due deadline comes last and yields an event that carries nothing; housekeeping does the expiry.
std::optional<LiveReceiveStaging::Event> LiveReceiveStaging::ready_event() {
    if (watch_moved(shutdown_) || watch_moved(connection_stop_)) return Stop{};
    auto signal = ready_receiver_->try_receive();
    if (signal) return std::move(*signal);
    if (auto end = workers_.try_join_next()) return std::move(*end);
    if (auto lane = lane_watchers_.try_join_next()) return std::move(*lane);
    if (auto endpoint = endpoint_watchers_.try_join_next()) return std::move(*endpoint);
    if (auto batch = batches_.try_receive())
        return std::move(*batch);
    else if (batch.error() == rt::TryRecvError::closed)
        return Stop{};
    // No more lane signals can come: a wait would end at once.
    if (signal.error() == rt::TryRecvError::closed) return Stop{};
    if (!deadlines_.empty() && deadlines_.begin()->first.first <= clock_->now()) return Deadline{};
    return std::nullopt;
}

// One wait on every source at once (the sources only wake; `ready_event`
// then takes what is ready, in its order).
rt::Task<std::size_t> LiveReceiveStaging::wait_for_events() {
    using Alarm = decltype(clock_->alarm_source(rt::Instant{}));
    std::optional<Alarm> alarm;
    if (!deadlines_.empty()) alarm.emplace(clock_->alarm_source(deadlines_.begin()->first.first));
    return rt::first_of(shutdown_.change_source(), connection_stop_.change_source(), ready_receiver_->ready_source(),
                        workers_.ready_source(), lane_watchers_.ready_source(), endpoint_watchers_.ready_source(),
                        batches_.ready_source(), rt::optional_source(std::move(alarm)));
}

// The staging's loop waits itself, not through a coroutine of its own, so
// that a wake-up costs no frame beyond the wait's.
rt::Task<void> LiveReceiveStaging::run() {
    if (shutdown_.borrow()) co_return;
    for (;;) {
        std::optional<Event> event = ready_event();
        while (!event) {
            auto waiting = wait_for_events();
            static_cast<void>(co_await std::move(waiting));
            event = ready_event();
        }
        if (std::holds_alternative<Stop>(*event)) break;
        handle(std::move(*event));
        if (shutdown_.borrow() || stopped_) break;
        housekeeping();
    }
}

void LiveReceiveStaging::handle(Event event) {
    std::visit(
        [this](auto& value) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, std::shared_ptr<LaneSignal>>) {
                on_ready(value);
            } else if constexpr (std::is_same_v<Value, rt::JoinResult<WorkerEnd>>) {
                on_worker_end(value);
            } else if constexpr (std::is_same_v<Value, rt::JoinResult<LaneWatchResult>>) {
                if (value && find_lane(value->identity, value->generation)) remove_lane(value->identity);
            } else if constexpr (std::is_same_v<Value, rt::JoinResult<EndpointWatchResult>>) {
                if (value) retire_staged_endpoint(*value);
            } else if constexpr (std::is_same_v<Value, LiveBatch>) {
                stage_batch(std::move(value));
            }
        },
        event);
}

void LiveReceiveStaging::housekeeping() {
    // Repeats until a whole pass finds nothing, because handling one result can cause another:
    // removing a lane ends its watcher and its worker, whose results then arrive here. Batches are
    // not drained, so one batch is staged per turn of the loop.
    for (bool progressed = true; progressed && !stopped_;) {
        progressed = false;
        while (auto end = workers_.try_join_next()) {
            on_worker_end(*end);
            progressed = true;
        }
        while (auto signal = ready_receiver_->try_receive()) {
            on_ready(*signal);
            progressed = true;
        }
        while (auto lane = lane_watchers_.try_join_next()) {
            if (*lane && find_lane((*lane)->identity, (*lane)->generation)) remove_lane((*lane)->identity);
            progressed = true;
        }
        while (auto endpoint = endpoint_watchers_.try_join_next()) {
            if (*endpoint) retire_staged_endpoint(**endpoint);
            progressed = true;
        }
    }
    // Expiry runs before dispatch so that a frame already past its deadline is dropped rather than
    // handed to a worker.
    expire_due();
    dispatch_ready_lanes();
}

// Numbers start at 1 and are shared by lane generations, staged frames, endpoint records and queue
// entries, so none repeats. At the largest value it logs once, sets stopped_ and returns nothing,
// and run then leaves the loop; a wrapped counter would break the order of the queues.
std::optional<std::uint64_t> LiveReceiveStaging::draw_sequence() {
    if (sequence_ == std::numeric_limits<std::uint64_t>::max()) {
        if (!stopped_) KLOG_ERROR(kStagingLogTarget, "Live receive sequence exhausted");
        stopped_ = true;
        return std::nullopt;
    }
    return ++sequence_;
}

// Checks the generation as well as the name, which lets late results be ignored. If a lane of
// generation 5 was replaced by one of generation 9 for the same identity, a signal or worker end
// for 5 gets null and the new lane is left alone.
LiveLane* LiveReceiveStaging::find_lane(std::string_view identity, std::uint64_t generation) {
    const auto found = lanes_.find(identity);
    if (found == lanes_.end() || found->second.generation() != generation) return nullptr;
    return &found->second;
}

void LiveReceiveStaging::stage_batch(LiveBatch batch) {
    for (StagedFrame& frame : batch.frames) {
        if (auto staged = stage_frame(std::move(frame), batch.context); !staged)
            KLOG_WARN(kStagingLogTarget, "Authenticated live receive refused", {"error", to_string(staged.error())});
    }
}

std::expected<void, LiveReceiveError> LiveReceiveStaging::stage_frame(StagedFrame frame, const BatchContext& context) {
    const std::shared_ptr<NetworkManager> manager = manager_.lock();
    if (!manager) return std::unexpected(LiveRefusal::EngineStopped);
    auto found = lanes_.find(frame.identity.view());
    const bool needs_lane = found == lanes_.end() || found->second.registration != frame.registration;
    std::shared_ptr<relay::circuit::PeerSessionManager> current;
    std::optional<rt::watch::Receiver<bool>> identity_active;
    manager->identities.visit(frame.identity, [&](const LocalIdentityEntry& entry) {
        current = entry.peer_sessions;
        // Subscribed in the same visit that reads the registration, so the watch belongs to the
        // entry that was compared. If a lane is needed and the two checks below pass, this has
        // run, which is why the watch can be dereferenced later without a test.
        if (needs_lane && entry.peer_sessions == frame.registration) identity_active.emplace(entry.active.subscribe());
    });
    if (!current) return std::unexpected(LiveRefusal::IdentityRemoved);
    if (current != frame.registration) return std::unexpected(LiveRefusal::IdentityChanged);

    if (needs_lane) {
        // The old lane belongs to a registration that is no longer current, and its staged frames
        // go with it. This comes after the checks above, so a frame of an outdated registration is
        // refused without disturbing the current lane.
        if (found != lanes_.end()) remove_lane(frame.identity);
        const auto generation = draw_sequence();
        if (!generation) return std::unexpected(LiveRefusal::SequenceExhausted);
        auto [retirement, retirement_watch] = rt::watch::channel(false);
        LiveLane lane{
            .signal = std::make_shared<LaneSignal>(frame.identity.str(), *generation),
            .ready_sequence = std::nullopt,
            .waiting_sequence = std::nullopt,
            .registration = frame.registration,
            .identity_active = std::move(*identity_active),
            .endpoints = {},
            .retirement = std::move(retirement),
            .staged = {},
            .worker = std::nullopt,
            .byte_budget = std::nullopt,
        };
        lane_watchers_.spawn(watch_lane_retirement(lane.identity_active, std::move(retirement_watch),
                                                   frame.identity.str(), *generation));
        found = lanes_.emplace(frame.identity.str(), std::move(lane)).first;
    }
    LiveLane& lane = found->second;

    if (!lane.staged.empty()) {
        auto queued = queue_frame(lane, std::move(frame), context);
        if (queued) schedule_lane(lane);
        return queued;
    }
    const Placement placement = dispatch(lane, frame, std::nullopt);
    if (placement == Placement::Placed) return {};
    auto queued = queue_frame(lane, std::move(frame), context);
    if (!queued) return queued;
    // WorkerFull needs nothing more here: the worker's signal brings the lane back through
    // on_ready, or the worker's end removes it. Without a worker no signal will come, so the lane
    // queues for a slot and an idle lane, if there is one, gives up its worker.
    if (placement == Placement::NoWorker) {
        enter_waiting(lane);
        free_worker_slot();
    }
    return {};
}

std::expected<void, LiveReceiveError> LiveReceiveStaging::queue_frame(LiveLane& lane, StagedFrame frame,
                                                                      const BatchContext& context) {
    const client::AuthenticatedSessionPacket& packet = frame.packet;
    const auto signed_deadline =
        relay::circuit::signed_timestamp_deadline(packet.block_timestamp, packet.wall_clock(), clock_->now());
    if (!signed_deadline) return std::unexpected(signed_deadline.error());
    // The frame may wait until its signed timestamp or its session runs out, whichever is first:
    // with 20 seconds left on the one and 5 on the other, the deadline is 5 seconds away.
    const rt::Instant deadline = std::min(*signed_deadline, packet.session_expiry);
    const auto sequence = draw_sequence();
    if (!sequence) return std::unexpected(LiveRefusal::SequenceExhausted);

    // When the lane has no record for the frame's session, one is added and a watcher started for
    // it. The checks that can refuse come before the insertions, so a refused frame leaves no
    // trace but a gap in the sequence numbers.
    if (!stage_under_endpoint(lane.endpoints, packet.session_id, *sequence)) {
        auto session = relay::circuit::require_active_session(*frame.registration, packet.session_id);
        if (!session) return std::unexpected(std::move(session.error()));
        const auto record_number = draw_sequence();
        if (!record_number) return std::unexpected(LiveRefusal::SequenceExhausted);
        endpoint_watchers_.spawn(
            watch_staged_endpoint(add_staged_endpoint(lane.endpoints, packet.session_id, *record_number, *sequence,
                                                      lane.identity(), lane.generation(), std::move(*session))));
    }
    deadlines_.emplace(std::pair{deadline, *sequence}, LaneRef{lane.signal});
    lane.staged.emplace(*sequence, StagedEntry{std::move(frame), deadline, context});
    return {};
}

void LiveReceiveStaging::schedule_lane(LiveLane& lane) {
    // A ready lane is in the queue already, and a waiting one stays out until on_worker_end clears
    // its waiting_sequence. The fresh number below puts the lane at the back of the queue.
    if (lane.staged.empty() || lane.ready_sequence || lane.waiting_sequence) return;
    const auto sequence = draw_sequence();
    if (!sequence) return;
    ready_lanes_.emplace(*sequence, LaneRef{lane.signal});
    lane.ready_sequence = sequence;
}

void LiveReceiveStaging::enter_waiting(LiveLane& lane) {
    if (lane.waiting_sequence) return;
    const auto sequence = draw_sequence();
    if (!sequence) return;
    waiting_lanes_.emplace(*sequence, LaneRef{lane.signal});
    lane.waiting_sequence = sequence;
}

Placement LiveReceiveStaging::dispatch(LiveLane& lane, StagedFrame& frame, std::optional<rt::Instant> deadline) {
    LaneSignal& signal = *lane.signal;
    // A frame heavier than the whole budget could otherwise get no permit, however idle the
    // worker. A weight of 2,000,000 counts as 1,049,088 and takes the whole budget.
    const std::size_t weight = std::min<std::size_t>(frame.byte_weight, kLaneByteBudget);
    if (lane.worker) {
        auto slot = lane.worker->try_reserve();
        if (!slot) {
            // The flag goes up before a second try because the worker may have made room between
            // the first try and the store. It would have seen no request then, and the lane could
            // wait for a signal that does not come. The byte budget below is handled the same way.
            signal.wake_requested.store(true, std::memory_order_release);
            slot = lane.worker->try_reserve();
        }
        if (!slot) return Placement::WorkerFull;
        auto bytes = lane.byte_budget->try_acquire(weight);
        if (!bytes) {
            signal.wake_requested.store(true, std::memory_order_release);
            bytes = lane.byte_budget->try_acquire(weight);
        }
        if (!bytes) return Placement::WorkerFull;
        // Counted before the send, because the worker can receive and finish the delivery before
        // send returns; its decrement would then wrap the unsigned count below zero.
        signal.in_flight.fetch_add(1, std::memory_order_acq_rel);
        auto sent = std::move(*slot).send(LiveDelivery{std::move(frame), deadline, std::move(*bytes)});
        if (!sent) {
            // The worker has ended; its end removes the lane.
            frame = std::move(sent.error().value.frame);
            signal.in_flight.fetch_sub(1, std::memory_order_acq_rel);
            return Placement::WorkerFull;
        }
        idle_lanes_.erase(lane.generation());
        return Placement::Placed;
    }

    // Both limits must have room: the number of tasks in the set, and the permit, which travels in
    // the worker's inputs.
    if (workers_.size() >= kMaxIdentityWorkers) return Placement::NoWorker;
    auto permit = worker_permits_.try_acquire();
    if (!permit) return Placement::NoWorker;
    lane.byte_budget.emplace(kLaneByteBudget);
    // Neither this nor the send below can fail: the weight is at most the fresh budget, and the
    // new channel is empty with its receiver still here. The count is set to 1 before the worker
    // starts, so the worker finds its first delivery already counted.
    auto bytes = lane.byte_budget->try_acquire(weight);
    auto [deliveries, delivery_receiver] = rt::mpsc::channel<LiveDelivery>(kWorkerChannelCapacity);
    signal.in_flight.store(1, std::memory_order_release);
    static_cast<void>(deliveries.try_send(LiveDelivery{std::move(frame), deadline, std::move(*bytes)}));
    IdentityWorkerInputs inputs{
        .manager = manager_,
        .lane = LaneHandle{lane.signal, *ready_sender_},
        .shutdown = shutdown_,
        .connection_stop = connection_stop_,
        .identity_active = lane.identity_active,
        .lane_retirement = lane.retirement.subscribe(),
        .worker_permit = std::move(*permit),
        .deliveries = std::move(delivery_receiver),
    };
    const std::uint64_t id = next_worker_id_++;
    workers_.spawn(supervise_worker(id, tracker_.track(run_live_identity_worker(std::move(inputs)))));
    // Entering this after the spawn is no race, because worker ends are taken by this same task
    // once dispatch has returned.
    worker_identities_.emplace(id, LaneRef{lane.signal});
    lane.worker.emplace(std::move(deliveries));
    return Placement::Placed;
}

void LiveReceiveStaging::dispatch_ready_lanes() {
    // A turn places at most one frame from the lane at the front, then puts the lane at the back
    // if more are staged, so a busy lane does not hold up the others. With A holding two frames
    // and B one, the order is A, B, A.
    while (!ready_lanes_.empty() && !stopped_) {
        const LaneRef ref = std::move(ready_lanes_.begin()->second);
        ready_lanes_.erase(ready_lanes_.begin());
        LiveLane* lane = find_lane(ref.identity(), ref.generation());
        if (!lane) continue;
        lane->ready_sequence.reset();
        if (lane->staged.empty()) continue;
        auto first = lane->staged.begin();
        const std::uint64_t sequence = first->first;
        StagedEntry& entry = first->second;
        // Copied out because dispatch moves the frame away when it places it, and both values are
        // needed afterwards to clear the endpoint record and the deadline entry.
        const relay::session::Bytes32 endpoint = entry.frame.packet.session_id;
        const rt::Instant deadline = entry.deadline;
        switch (dispatch(*lane, entry.frame, deadline)) {
            case Placement::Placed:
                unstage_from_endpoint(lane->endpoints, endpoint, sequence);
                deadlines_.erase({deadline, sequence});
                lane->staged.erase(first);
                schedule_lane(*lane);
                break;
            case Placement::NoWorker:
                enter_waiting(*lane);
                free_worker_slot();
                break;
            case Placement::WorkerFull: break;
        }
    }
}

void LiveReceiveStaging::on_ready(const std::shared_ptr<LaneSignal>& signal) {
    // Cleared before the lane's state is read, so that a worker finishing after the read can queue
    // another signal. Cleared later, that signal could be suppressed and the change missed.
    signal->ready_queued.store(false, std::memory_order_release);
    LiveLane* lane = find_lane(signal->identity, signal->generation);
    if (!lane || lane->signal != signal) return;
    // The signal, which the caller holds, keeps the text past the lane.
    const std::string& identity = signal->identity;
    if (signal->in_flight.load(std::memory_order_acquire) == 0 && lane->staged.empty()) {
        idle_lanes_.emplace(lane->generation(), LaneRef{lane->signal});
        if (!waiting_lanes_.empty()) free_worker_slot();
    }
    // free_worker_slot may have removed this very lane, so the pointer above cannot be used again
    // and the lane is looked up anew.
    if (LiveLane* still = find_lane(identity, signal->generation)) schedule_lane(*still);
}

// Removes one idle lane so that its worker ends and on_worker_end can pass the slot to a waiting
// lane; the slot is not free yet on return. The choice is by lowest generation, not by longest
// idle time: of lanes 4 and 9 it takes 4, even if 9 has been idle for longer. With no idle lane it
// does nothing.
void LiveReceiveStaging::free_worker_slot() {
    if (idle_lanes_.empty()) return;
    const auto oldest = idle_lanes_.begin();
    const std::uint64_t generation = oldest->first;
    const LaneRef ref = std::move(oldest->second);
    idle_lanes_.erase(oldest);
    if (find_lane(ref.identity(), generation)) remove_lane(ref.identity());
}

void LiveReceiveStaging::on_worker_end(const rt::JoinResult<WorkerEnd>& end) {
    if (!end) {
        // The supervision itself did not return: the set was aborted.
        return;
    }
    if (end->failure) {
        if (*end->failure == rt::JoinError::Kind::panicked)
            KLOG_ERROR(kStagingLogTarget, "Live receive identity worker panicked");
        else
            KLOG_WARN(kStagingLogTarget, "Live receive identity worker cancelled");
    }
    const auto owner = worker_identities_.find(end->id);
    if (owner == worker_identities_.end()) {
        KLOG_ERROR(kStagingLogTarget, "Live receive worker ownership missing");
    } else {
        const LaneRef ref = std::move(owner->second);
        worker_identities_.erase(owner);
        if (find_lane(ref.identity(), ref.generation())) remove_lane(ref.identity());
    }
    // One ended worker frees one slot, so one waiting lane moves to the ready queue, the longest
    // waiting first. Its waiting_sequence has to be reset before the call, since schedule_lane
    // passes over waiting lanes.
    if (waiting_lanes_.empty()) return;
    const LaneRef next = std::move(waiting_lanes_.begin()->second);
    waiting_lanes_.erase(waiting_lanes_.begin());
    if (LiveLane* lane = find_lane(next.identity(), next.generation())) {
        lane->waiting_sequence.reset();
        schedule_lane(*lane);
    }
}

// Takes the lane out of the queues before erasing it. The deadline entries need the most care:
// expire_due looks lanes up by identity alone, so an entry left behind would log an expiry against
// a later lane of the same identity. Frames still staged are dropped without a log line.
void LiveReceiveStaging::remove_lane(std::string_view identity) {
    const auto found = lanes_.find(identity);
    if (found == lanes_.end()) return;
    LiveLane& lane = found->second;
    if (lane.ready_sequence) ready_lanes_.erase(*lane.ready_sequence);
    if (lane.waiting_sequence) waiting_lanes_.erase(*lane.waiting_sequence);
    idle_lanes_.erase(lane.generation());
    for (const auto& [sequence, entry] : lane.staged)
        deadlines_.erase({entry.deadline, sequence});
    lanes_.erase(found);
}

void LiveReceiveStaging::expire_due() {
    const rt::Instant now = clock_->now();
    while (!deadlines_.empty() && deadlines_.begin()->first.first <= now) {
        const auto due = deadlines_.begin();
        const std::uint64_t sequence = due->first.second;
        const LaneRef ref = std::move(due->second);
        const std::string& identity = ref.identity();
        deadlines_.erase(due);
        const auto found = lanes_.find(identity);
        if (found == lanes_.end()) continue;
        LiveLane& lane = found->second;
        // The expired frame need not be the first in its lane, as its session can end sooner than
        // that of a frame before it; the others keep their order.
        if (const auto entry = lane.staged.find(sequence); entry != lane.staged.end()) {
            unstage_from_endpoint(lane.endpoints, entry->second.frame.packet.session_id, sequence);
            lane.staged.erase(entry);
        }
        KLOG_WARN(kStagingLogTarget, "Live receive expired in staging",
                  {"identity", std::string(texts::short_text_prefix(identity))});
        settle_lane(identity);
    }
}

// Puts a lane in the right queue after expiry or endpoint retirement took frames from it. With
// frames left it is scheduled. Empty, it leaves the ready and waiting queues and is removed if it
// has no worker, or marked idle if nothing is in flight. The lane may be gone on return, so a
// caller must not use a pointer to it afterwards.
void LiveReceiveStaging::settle_lane(const std::string& identity) {
    const auto found = lanes_.find(identity);
    if (found == lanes_.end()) return;
    LiveLane& lane = found->second;
    if (!lane.staged.empty()) {
        schedule_lane(lane);
        return;
    }
    if (lane.ready_sequence) ready_lanes_.erase(*std::exchange(lane.ready_sequence, std::nullopt));
    if (lane.waiting_sequence) waiting_lanes_.erase(*std::exchange(lane.waiting_sequence, std::nullopt));
    lane.signal->wake_requested.store(false, std::memory_order_release);
    if (!lane.worker) {
        remove_lane(identity);
        return;
    }
    if (lane.signal->in_flight.load(std::memory_order_acquire) == 0) {
        idle_lanes_.emplace(lane.generation(), LaneRef{lane.signal});
        if (!waiting_lanes_.empty()) free_worker_slot();
    }
}

void LiveReceiveStaging::retire_staged_endpoint(const EndpointWatchResult& result) {
    LiveLane* lane = find_lane(result.identity, result.lane_generation);
    if (!lane) return;
    // The record is taken out together with its list of sequence numbers, so the loop has just the
    // frames and their deadlines to clear. Frames of other sessions in the lane stay staged.
    auto staged = take_retired_endpoint(lane->endpoints, result);
    if (!staged) return;
    for (const std::uint64_t sequence : *staged) {
        if (const auto entry = lane->staged.find(sequence); entry != lane->staged.end()) {
            deadlines_.erase({entry->second.deadline, sequence});
            lane->staged.erase(entry);
        }
    }
    KLOG_WARN(kEndpointsLogTarget, "Live receive staged endpoint retired",
              {"identity", std::string(texts::short_text_prefix(result.identity))});
    settle_lane(result.identity);
}

// Owns the staging in the coroutine's frame, so that the object run works on lives until the loop
// ends and is destroyed with the task.
rt::Task<void> run_live_receive_staging(std::unique_ptr<LiveReceiveStaging> staging) {
    co_await staging->run();
}

}  // namespace

LiveBatchSender create_live_receive_staging(const std::shared_ptr<NetworkManager>& manager,
                                            rt::watch::Receiver<bool> connection_stop) {
    auto [sender, receiver] = rt::mpsc::channel<LiveBatch>(kBatchChannelCapacity);
    // The constructor subscribes to the shutdown watch, so that happens here, before the task
    // first runs. The staging keeps a weak pointer to the manager, whose background_tasks is given
    // this task; a shared one could keep both alive.
    auto staging = std::make_unique<LiveReceiveStaging>(manager, std::move(connection_stop), std::move(receiver));
    manager->background_tasks.spawn(manager->task_tracker.track(run_live_receive_staging(std::move(staging))));
    return std::move(sender);
}

// Hands over the batch without waiting; an empty one succeeds without touching the channel. On
// failure the whole batch is dropped, as it was moved into the send. A closed channel gives
// DispatcherStopped, and a full one CapacityInvariant.
std::expected<void, StageLiveFrameError> stage_live_frame(LiveBatchSender& staging, StagedFrames frames,
                                                          BatchContext context) {
    if (frames.empty()) return {};
    auto sent = staging.try_send(LiveBatch{std::move(frames), std::move(context)});
    if (sent) return {};
    return std::unexpected(sent.error().kind == rt::TrySendKind::closed ? StageLiveFrameError::DispatcherStopped
                                                                        : StageLiveFrameError::CapacityInvariant);
}

}  // namespace korvane::corvat::network::receiver::live
