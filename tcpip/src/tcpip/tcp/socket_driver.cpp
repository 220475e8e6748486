#include "tcpip/tcp/socket_driver.hpp"

#include "platform/logging/logger.hpp"
#include "platform/runtime/select.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::tcpip::tcp {
namespace {

namespace logging = platform::logging;
namespace runtime = platform::runtime;
using socket::tcp::TcpSocket;
using socket::tcp::TcpState;
using socket::tcp::delivery::ModelPhase;
using socket::tcp::delivery::PeerSnapshot;
using stack_time::StackInstant;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

StackIoError fail(std::string_view text) {
    return StackIoError::other(std::string(text));
}

// "{prefix}, {state}".
void log_state(logging::Level level, std::string_view prefix, TcpState state) {
    if (logging::enabled(kTcpTarget, level)) {
        const std::string text = fmt::format("{}, {}", prefix, state);
        logging::dispatch(logging::Event{kTcpTarget, level, text, {}});
    }
}

std::optional<StackInstant> earliest(std::optional<StackInstant> a, std::optional<StackInstant> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// The peer has sent its FIN.
bool peer_finished(TcpState state) {
    return state == TcpState::SynSent || state == TcpState::CloseWait || state == TcpState::Closing ||
           state == TcpState::LastAck || state == TcpState::TimeWait;
}

// Moves received bytes from the socket into the stream's read buffer while
// it has room; true when the reader has something new to see. Nobody reads
// a released stream: what arrives is dropped so the window stays open
// until the peer closes. Call under the block's lock.
bool move_received(TcpSocket& socket, StreamControlBlock& cb) {
    bool changed = false;
    if (cb.read_half == HalfState::CloseRequested) {
        cb.read_buffer.clear();
    }
    while (socket.recv_queue() > 0 && !cb.read_buffer.is_full()) {
        auto moved = socket.dequeue_into(cb.read_buffer, cb.read_buffer.window());
        if (!moved) {
            if (logging::enabled(kTcpTarget, logging::Level::error)) {
                const std::string text = fmt::format("socket recv error: {}, {}", moved.error(), socket.state());
                logging::dispatch(logging::Event{kTcpTarget, logging::Level::error, text, {}});
            }
            socket.abort_connection();
            if (cb.read_half == HalfState::Open) {
                cb.read_half = HalfState::Closed;
            }
            return true;
        }
        if (*moved == 0) {
            break;
        }
        changed = true;
        if (cb.read_half == HalfState::CloseRequested) {
            cb.read_buffer.clear();
        }
    }
    return changed;
}

}  // namespace

TcpSocketDriver::TcpSocketDriver(TcpSocketDriverParts parts)
    : parts_(std::move(parts)), started_(parts_.clock->now()), peers_(parts_.max_peers) {
    // A fresh slab holds no group, so this cannot fail.
    (void)parts_.interface.context().delivery.set_max_slots(parts_.max_peers);
}

TcpSocketDriver::~TcpSocketDriver() {
    end_all();
}

void TcpSocketDriver::end_all() {
    const auto end = [](StreamControlBlock& cb) {
        Waker reader;
        Waker writer;
        {
            std::lock_guard lock(cb.lock);
            cb.end_connection(reader, writer);
        }
        wake(reader);
        wake(writer);
    };
    for (auto& [index, entry] : entries_) {
        end(*entry.creation.control);
    }
    // Connections admitted but not yet taken in end with the driver too.
    parts_.creations.close();
    while (auto waiting = parts_.creations.try_receive()) {
        end(*waiting->control);
    }
}

StackInstant TcpSocketDriver::now() const {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(parts_.clock->now() - started_);
    return stack_time::instant_at(std::max<std::int64_t>(since.count(), 0));
}

std::optional<std::uint64_t> TcpSocketDriver::peer_budget(const ip_wire::IpAddress& address) const {
    const auto ref = peers_.lookup(address);
    const TcpPeerSlot* slot = ref ? peers_.find(*ref) : nullptr;
    return slot ? std::optional(slot->budget) : std::nullopt;
}

std::optional<std::uint64_t> TcpSocketDriver::peer_retained(const ip_wire::IpAddress& address) const {
    const auto ref = peers_.lookup(address);
    const TcpPeerSlot* slot = ref ? peers_.find(*ref) : nullptr;
    return slot ? std::optional(slot->retained) : std::nullopt;
}

void TcpSocketDriver::lower_wakeup(std::optional<StackInstant> deadline) {
    wakeup_ = earliest(wakeup_, deadline);
}

std::expected<void, StackIoError> TcpSocketDriver::pass() {
    wakeup_.reset();
    const StackInstant at = now();
    if (auto admitted = admit(at); !admitted) {
        return admitted;
    }
    const auto polled_at = std::chrono::steady_clock::now();
    parts_.interface.poll(at, *parts_.device, sockets_);
    if (logging::enabled(kTcpTarget, logging::Level::trace)) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - polled_at);
        const std::string text = fmt::format("VirtDevice::poll costed {}", elapsed);
        logging::dispatch(logging::Event{kTcpTarget, logging::Level::trace, text, {}});
    }
    if (const auto& latched = parts_.interface.context().delivery_error()) {
        return std::unexpected(delivery_failure(*latched));
    }
    if (auto served = socket_pass(at); !served) {
        return served;
    }
    if (auto removed = remove_closed(at); !removed) {
        return removed;
    }
    if (auto updated = update_models(at); !updated) {
        return updated;
    }
    return grant(at);
}

std::expected<void, StackIoError> TcpSocketDriver::turn() {
    std::expected<void, StackIoError> passed;
    for (std::size_t passes = 1;; ++passes) {
        passed = pass();
        if (!passed || passes == kPassesPerTurn || !pass_due_at_once()) {
            break;
        }
        // The first pass answered what woke the driver (acknowledgements
        // of received data above all), which goes at once; the segments of
        // the passes the turn adds go together at its end.
        if (passes == 1) {
            parts_.device->hold_transmissions();
        }
    }
    // What the passes emitted reaches the queue however the turn ended.
    parts_.device->hand_over_transmissions();
    return passed;
}

std::expected<void, StackIoError> TcpSocketDriver::admit(StackInstant at) {
    auto& slab = parts_.interface.context().delivery;
    while (auto creation = parts_.creations.try_receive()) {
        TcpSocket& socket = creation->socket;
        const auto& remote = socket.listen_remote();
        if (!remote.address) {
            return std::unexpected(fail("TCP admission lost peer budget"));
        }
        auto ref = allocate_tcp_peer_slot(peers_, slab, *remote.address, parts_.socket_send_buffer, at);
        if (!ref) {
            return std::unexpected(ref.error());
        }
        TcpPeerSlot* slot = peers_.find(*ref);
        if (slot == nullptr) {
            return std::unexpected(fail("TCP admission lost peer budget"));
        }
        if (auto attached = socket.delivery().attach_socket(slab, slot->group, socket.send_capacity()); !attached) {
            return std::unexpected(delivery_failure(attached.error()));
        }
        if (slot->sockets == kMax) {
            return std::unexpected(fail("TCP peer socket count overflow"));
        }
        const iface::SocketHandle handle = sockets_.add(std::move(creation->socket));
        ++slot->sockets;
        entries_.emplace(handle.index, Entry{std::move(*creation), ref->first, ref->second, 0, grant_order_.size()});
        grant_order_.push_back(handle);
    }
    return {};
}

std::expected<void, StackIoError> TcpSocketDriver::socket_pass(StackInstant at) {
    closed_.clear();
    touched_.clear();
    for (auto& [index, entry] : entries_) {
        if (auto served = serve_socket(iface::SocketHandle{index}, entry, at); !served) {
            return served;
        }
    }
    return {};
}

std::expected<void, StackIoError> TcpSocketDriver::serve_socket(iface::SocketHandle handle, Entry& entry,
                                                                StackInstant at) {
    // An idle socket keeps its place in the interface's poll order: only
    // what may change its timers, buffers or state asks for a new one.
    TcpSocket& socket = sockets_.get_mut_same_poll(handle);
    auto& cx = parts_.interface.context();
    const bool room = parts_.device->has_transmit_room();
    if (!room) {
        (void)sockets_.get_mut(handle);
        socket.service_timers(at);
    }
    // Refund what acknowledgements took out of the send buffer.
    const std::uint64_t held = socket.state() == TcpState::Closed ? 0 : socket.send_queue();
    if (held > entry.retained) {
        return std::unexpected(fail("TCP retained bytes grew without admission"));
    }
    TcpPeerSlot* slot = peers_.find({entry.peer_index, entry.peer_generation});
    if (slot == nullptr) {
        return std::unexpected(fail("TCP socket lost its peer budget"));
    }
    const std::uint64_t refund = entry.retained - held;
    if (slot->retained < refund) {
        return std::unexpected(fail("TCP retained byte refund exceeds peer charge"));
    }
    slot->retained -= refund;
    entry.retained = held;

    StreamControlBlock& cb = *entry.creation.control;
    Waker reader;
    Waker writer;
    Waker drained;
    {
        std::lock_guard lock(cb.lock);
        auto demand = socket.refresh_demand(cx, !cb.write_buffer.is_empty());
        if (!demand) {
            return std::unexpected(delivery_failure(demand.error()));
        }
        if (!slot->touched) {
            slot->touched = true;
            slot->earliest_deadline.reset();
            slot->largest_rto = stack_time::StackDuration{0};
            slot->largest_mss = 0;
            touched_.emplace_back(entry.peer_index, entry.peer_generation);
        }
        slot->largest_rto = std::max(slot->largest_rto, demand->rto);
        slot->largest_mss = std::max<std::uint64_t>(slot->largest_mss, demand->effective_mss);
        const std::optional<StackInstant> deadline = socket.next_deadline();
        slot->earliest_deadline = earliest(slot->earliest_deadline, deadline);

        const bool changes = !room || socket.state() == TcpState::Closed || socket.recv_queue() > 0 ||
                             cb.write_half == HalfState::CloseRequested || cb.write_half == HalfState::AbortRequested ||
                             cb.read_half == HalfState::CloseRequested;
        if (changes) {
            (void)sockets_.get_mut(handle);
        }
        if (socket.state() != TcpState::Closed) {
            // An abort leaves the socket to the next pass: the interface
            // sends its reset first.
            if (cb.write_half == HalfState::CloseRequested && cb.write_buffer.is_empty()) {
                log_state(logging::Level::trace, "closing TCP Write Half", socket.state());
                socket.begin_close();
                cb.write_half = HalfState::Closing;
            }
            if (cb.write_half == HalfState::AbortRequested) {
                log_state(logging::Level::trace, "aborting TCP connection", socket.state());
                socket.abort_connection();
                cb.write_buffer.clear();
                cb.read_half = HalfState::Closed;
                cb.write_half = HalfState::Closed;
                reader = std::exchange(cb.reader, nullptr);
            } else {
                bool changed = move_received(socket, cb);
                if (cb.read_half == HalfState::Open && socket.recv_queue() == 0 && peer_finished(socket.state())) {
                    log_state(logging::Level::trace, "closed TCP Read Half", socket.state());
                    cb.read_half = HalfState::Closed;
                    changed = true;
                }
                if (changed) {
                    reader = std::exchange(cb.reader, nullptr);
                }
                lower_wakeup(changes ? socket.next_deadline() : deadline);
            }
        } else {
            // What the peer sent before the end still reaches the reader:
            // the socket stays until the stream has taken it all.
            if (cb.read_half != HalfState::Closed && move_received(socket, cb)) {
                drained = std::exchange(cb.reader, nullptr);
            }
            if (cb.read_half == HalfState::Open && socket.recv_queue() > 0) {
                if (cb.write_half != HalfState::Closed) {
                    cb.write_half = HalfState::Closed;
                    writer = std::exchange(cb.writer, nullptr);
                }
            } else {
                closed_.push_back(handle);
                cb.end_connection(reader, writer);
                KLOG_TRACE(kTcpTarget, "closed TCP connection");
            }
        }
    }
    wake(drained);
    wake(reader);
    wake(writer);
    return {};
}

std::expected<void, StackIoError> TcpSocketDriver::remove_closed(StackInstant at) {
    auto& slab = parts_.interface.context().delivery;
    for (const iface::SocketHandle handle : closed_) {
        if (auto detached = sockets_.get_mut(handle).delivery().detach_socket(slab); !detached) {
            return std::unexpected(delivery_failure(detached.error()));
        }
        (void)sockets_.remove(handle);
        const auto found = entries_.find(handle.index);
        if (found == entries_.end()) {
            return std::unexpected(fail("TCP removal lost socket state"));
        }
        const Entry removed = std::move(found->second);
        entries_.erase(found);
        if (removed.retained != 0) {
            return std::unexpected(fail("Closed TCP socket retained byte charge"));
        }
        const std::size_t position = removed.order;
        if (position >= grant_order_.size() || grant_order_[position] != handle) {
            return std::unexpected(fail("TCP grant order lost moved socket"));
        }
        grant_order_[position] = grant_order_.back();
        grant_order_.pop_back();
        if (position < grant_order_.size()) {
            const auto moved = entries_.find(grant_order_[position].index);
            if (moved == entries_.end()) {
                return std::unexpected(fail("TCP grant order lost moved socket"));
            }
            moved->second.order = position;
        }
        TcpPeerSlot* slot = peers_.find({removed.peer_index, removed.peer_generation});
        if (slot == nullptr) {
            return std::unexpected(fail("TCP removal lost peer budget"));
        }
        if (slot->sockets == 0) {
            return std::unexpected(fail("TCP peer socket count underflow"));
        }
        if (--slot->sockets == 0) {
            if (slot->retained != 0) {
                return std::unexpected(fail("Empty TCP peer retained byte charge"));
            }
            if (slot->snapshot) {
                if (auto updated = update_model(*slot, at); !updated) {
                    return updated;
                }
            }
            if (auto gone = slab.remove_group(slot->group); !gone) {
                return std::unexpected(delivery_failure(gone.error()));
            }
            if (auto freed = remove_tcp_peer_slot(peers_, removed.peer_index, removed.peer_generation); !freed) {
                return freed;
            }
        }
    }
    closed_.clear();
    return {};
}

std::expected<void, StackIoError> TcpSocketDriver::update_model(TcpPeerSlot& slot, StackInstant at) {
    if (slot.sockets != 0 && parts_.socket_send_buffer > kMax / slot.sockets) {
        return std::unexpected(fail("TCP delivery backing capacity overflow"));
    }
    const PeerSnapshot peer{slot.retained, slot.sockets * parts_.socket_send_buffer, slot.largest_rto,
                            slot.earliest_deadline, slot.largest_mss};
    auto snapshot = parts_.interface.context().delivery.update_group_model(slot.group, at, peer);
    if (!snapshot) {
        return std::unexpected(delivery_failure(snapshot.error()));
    }
    slot.snapshot = *snapshot;
    slot.budget = snapshot->counters.target_bytes;
    return {};
}

std::expected<void, StackIoError> TcpSocketDriver::update_models(StackInstant at) {
    for (const PeerRef& ref : touched_) {
        TcpPeerSlot* slot = peers_.find(ref);
        if (slot == nullptr) {
            // Its last socket was removed in this pass.
            continue;
        }
        slot->touched = false;
        if (auto updated = update_model(*slot, at); !updated) {
            return updated;
        }
        if (slot->snapshot->phase == ModelPhase::Draining || slot->snapshot->phase == ModelPhase::Probing) {
            lower_wakeup(slot->snapshot->probe_deadline);
        }
    }
    touched_.clear();
    return {};
}

std::expected<void, StackIoError> TcpSocketDriver::grant(StackInstant at) {
    const std::size_t count = grant_order_.size();
    if (count == 0) {
        return {};
    }
    auto& cx = parts_.interface.context();
    const std::size_t start = cursor_ % count;
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t position = (start + step) % count;
        const iface::SocketHandle handle = grant_order_[position];
        const auto found = entries_.find(handle.index);
        if (found == entries_.end()) {
            return std::unexpected(fail("TCP grant order lost socket"));
        }
        Entry& entry = found->second;
        TcpPeerSlot* slot = peers_.find({entry.peer_index, entry.peer_generation});
        if (slot == nullptr) {
            return std::unexpected(fail("TCP grant lost peer budget"));
        }
        TcpSocket& socket = sockets_.get_mut_same_poll(handle);
        if (slot->retained >= slot->budget) {
            lower_wakeup(socket.next_deadline());
            continue;
        }
        StreamControlBlock& cb = *entry.creation.control;
        Waker writer;
        {
            std::lock_guard lock(cb.lock);
            const auto sending = [&] {
                const TcpState state = socket.state();
                return (state == TcpState::Established || state == TcpState::CloseWait) &&
                       socket.send_queue() < socket.send_capacity() && !cb.write_buffer.is_empty();
            };
            if (sending()) {
                (void)sockets_.get_mut(handle);
                std::uint64_t allowance = std::min<std::uint64_t>(slot->budget - slot->retained, kGrantStep);
                while (allowance > 0 && sending()) {
                    auto moved = socket.enqueue_from_stream(cb.write_buffer, static_cast<std::size_t>(allowance));
                    if (!moved) {
                        if (logging::enabled(kTcpTarget, logging::Level::error)) {
                            logging::dispatch(logging::Event{
                                kTcpTarget,
                                logging::Level::error,
                                "TCP send failed",
                                {logging::field("error", moved.error()), logging::field("state", socket.state())}});
                        }
                        socket.abort_connection();
                        if (cb.write_half == HalfState::Open) {
                            cb.write_half = HalfState::Closed;
                        }
                        break;
                    }
                    const std::uint64_t n = *moved;
                    if (n == 0) {
                        return std::unexpected(fail("TCP grant made no progress"));
                    }
                    if (entry.retained > kMax - n) {
                        return std::unexpected(fail("TCP socket retained charge overflow"));
                    }
                    if (slot->retained > kMax - n) {
                        return std::unexpected(fail("TCP peer retained charge overflow"));
                    }
                    entry.retained += n;
                    slot->retained += n;
                    allowance -= n;
                    if (auto added = cx.delivery.add_retained_bytes(slot->group, n); !added) {
                        return std::unexpected(delivery_failure(added.error()));
                    }
                    cursor_ = position + 1;
                }
                if (auto demand = socket.refresh_demand(cx, !cb.write_buffer.is_empty()); !demand) {
                    return std::unexpected(delivery_failure(demand.error()));
                }
                // A writer woken for every grant step would write one step
                // and wait again; it waits until the room can take at least
                // what the socket holds (a full window's refill), or half
                // its buffer. A write half that closed wakes it at once.
                const std::size_t room = cb.write_buffer.window();
                const std::size_t worth = std::min(cb.write_buffer.capacity() / 2, socket.send_queue());
                if (room >= worth || cb.write_half != HalfState::Open) {
                    writer = std::exchange(cb.writer, nullptr);
                }
                if (!parts_.device->has_transmit_room()) {
                    socket.service_timers(at);
                }
            }
            lower_wakeup(socket.next_deadline());
        }
        wake(writer);
    }
    return {};
}

void TcpSocketDriver::set_alarm(std::optional<StackInstant> at) {
    alarm_at_ = at;
    // An alarm parked without a deadline, or waiting past the new one, has
    // to look again; any other keeps its wait.
    if (at && (!alarm_waiting_until_ || *at < *alarm_waiting_until_)) {
        alarm_moved_.notify_one();
    }
}

runtime::Task<void> TcpSocketDriver::run_alarm() {
    for (;;) {
        if (!alarm_at_) {
            co_await alarm_moved_.notified();
            continue;
        }
        const StackInstant until = *alarm_at_;
        if (now() >= until) {
            alarm_at_.reset();
            parts_.socket_notifier.notify_one();
            continue;
        }
        alarm_waiting_until_ = until;
        const runtime::Instant deadline = started_ + std::chrono::microseconds(until.time_since_epoch().count());
        co_await runtime::select(parts_.clock->sleep_until(deadline), alarm_moved_.notified());
        alarm_waiting_until_.reset();
    }
}

runtime::Task<void> TcpSocketDriver::signalled() {
    if (parts_.ingress_notifier) {
        co_await runtime::select(parts_.socket_notifier.notified(), parts_.ingress_notifier->notified());
    } else {
        co_await parts_.socket_notifier.notified();
    }
}

std::optional<stack_time::StackDuration> TcpSocketDriver::sleep_delay(StackInstant at) {
    std::optional<stack_time::StackDuration> delay = parts_.interface.next_poll_delay(at, sockets_);
    if (wakeup_) {
        const auto until = std::max(*wakeup_ - at, stack_time::StackDuration{0});
        delay = delay ? std::min(*delay, until) : until;
    }
    return delay;
}

bool TcpSocketDriver::pass_due_at_once() {
    if (!parts_.device->has_transmit_room()) {
        return false;
    }
    if (parts_.device->has_more_ingress()) {
        return true;
    }
    const auto delay = sleep_delay(now());
    return delay && delay->count() == 0;
}

runtime::Task<std::expected<void, StackIoError>> TcpSocketDriver::sleep() {
    const StackInstant at = now();
    std::optional<stack_time::StackDuration> delay = sleep_delay(at);
    if (parts_.device->has_transmit_room()) {
        if (parts_.device->has_more_ingress() || (delay && delay->count() == 0)) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_return std::expected<void, StackIoError>{};
        }
        set_alarm(delay ? std::optional(at + *delay) : std::nullopt);
        co_await signalled();
        co_return std::expected<void, StackIoError>{};
    }
    // The pass served the timers that need no room; whatever else is due
    // needs room. A deadline already past must not wake the driver again at
    // once for as long as the owner leaves the queue full: that pass would
    // spin. Room wakes the driver at once.
    if (delay) delay = std::max<stack_time::StackDuration>(*delay, kFullQueueRecheck);
    set_alarm(delay ? std::optional(at + *delay) : std::nullopt);
    const auto room = [](std::shared_ptr<DriverDevice> device) -> runtime::Task<bool> {
        co_return co_await device->wait_transmit_room();
    };
    auto woke = co_await runtime::select(room(parts_.device), signalled());
    if (woke.index() == 0 && !std::get<0>(woke)) {
        co_return std::unexpected(StackIoError::broken_pipe("TCP device transmit queue closed"));
    }
    co_return std::expected<void, StackIoError>{};
}

runtime::Task<StackIoError> run_tcp_socket_driver(TcpSocketDriverParts parts) {
    TcpSocketDriver driver(std::move(parts));
    const auto passes = [](TcpSocketDriver& driver) -> runtime::Task<StackIoError> {
        for (;;) {
            if (auto passed = driver.turn(); !passed) {
                co_return passed.error();
            }
            if (auto slept = co_await driver.sleep(); !slept) {
                co_return slept.error();
            }
        }
    };
    // The alarm never ends by itself: the passes decide.
    auto ended = co_await runtime::select(passes(driver), driver.run_alarm());
    co_return std::get<0>(std::move(ended));
}

}  // namespace korvane::tcpip::tcp
