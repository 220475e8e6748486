// The socket driver: the TCP runner's branch that owns the stack's
// interface, its socket set with every TCP socket, the delivery groups and
// the peer table. Each pass takes newly admitted connections, polls the
// interface, moves received bytes to the streams, carries out their close
// and abort requests, removes finished connections, updates each peer's
// delivery model and grants stream bytes to sockets within the peer's
// budget (its group's `target_bytes`). A turn repeats the pass at once for
// as long as a socket can still send (a grant step is at most 16,384
// bytes, so a bulk sender needs one pass per step), has the device hand
// what the repeated passes emitted to its queue together, then sleeps
// until the next thing to do.
// A waiting writer is woken once its buffer has room worth a write: at
// least what its socket holds, or half the buffer. Every inconsistency in
// that accounting ends the driver with an error of kind other; a
// connection's own failures only end that connection.
//
// When the driver is dropped it ends every connection it still holds:
// reads then give end of stream, writes broken pipe, shutdowns complete.
#pragma once

#include "tcpip/iface/device.hpp"
#include "tcpip/iface/interface.hpp"
#include "tcpip/iface/socket_set.hpp"
#include "tcpip/stack_error/stack_io_error.hpp"
#include "tcpip/tcp/peer_table.hpp"
#include "tcpip/tcp/stream_control_block.hpp"
#include "tcpip/tcp/tuple_index.hpp"

#include "platform/runtime/clock.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace korvane::tcpip::tcp {

inline constexpr std::string_view kTcpTarget = "netstack_tarnip::tcp";
// The most bytes one grant step moves into a socket.
inline constexpr std::size_t kGrantStep = 16'384;
// While the outbound queue is full, the driver looks again after at least
// this long even when a deadline has passed: what is due then needs room,
// and room wakes it at once.
inline constexpr std::chrono::milliseconds kFullQueueRecheck{10};
// The most passes one turn runs before the driver lets the other work on
// its strand (the packet input with the peers' acknowledgements) have a
// go: a quarter of a MiB in grant steps.
inline constexpr std::size_t kPassesPerTurn = 16;

// What the driver's device offers beyond the interface's needs: whether
// its transmit queue has a free place, whether more received packets wait,
// and a wait for a free place (false once the queue has closed). A turn
// may ask the device to hold what it sends and hand it over in one go at
// the turn's end, so whoever takes the packets is not woken for each one;
// a device that sends at once ignores both calls.
class DriverDevice : public iface::Device {
public:
    virtual bool has_transmit_room() const = 0;
    virtual bool has_more_ingress() const = 0;
    virtual platform::runtime::Task<bool> wait_transmit_room() = 0;
    virtual void hold_transmissions() {}
    virtual void hand_over_transmissions() {}
};

// A connection admitted by the packet input: its socket (listening for
// exactly the SYN's sender), its control block and its tuple registration.
struct TcpSocketCreation {
    socket::tcp::TcpSocket socket;
    std::shared_ptr<StreamControlBlock> control;
    TcpTupleRegistration registration;
};

struct TcpSocketDriverParts {
    iface::Interface interface;
    std::shared_ptr<DriverDevice> device;
    platform::runtime::mpsc::Receiver<TcpSocketCreation> creations;
    // Streams signal here when they read, wrote, shut down or were released.
    platform::runtime::Notify socket_notifier;
    // The packet input signals here when it queued a packet or a creation;
    // none when it signals the socket notifier instead, which then serves
    // both and the driver waits on one notifier.
    std::optional<platform::runtime::Notify> ingress_notifier;
    std::shared_ptr<platform::runtime::Clock> clock;
    // B: every socket's send buffer size, the unit of a peer's cap.
    std::uint64_t socket_send_buffer = 0;
    // The stack's effective TCP socket limit: the most peers at once.
    std::size_t max_peers = 0;
};

class TcpSocketDriver {
public:
    explicit TcpSocketDriver(TcpSocketDriverParts parts);
    ~TcpSocketDriver();
    TcpSocketDriver(const TcpSocketDriver&) = delete;
    TcpSocketDriver& operator=(const TcpSocketDriver&) = delete;

    // One pass; an error ends the driver.
    std::expected<void, StackIoError> pass();
    // One turn up to the sleep: passes while another would not wait (at
    // most `kPassesPerTurn`); the first pass's packets go at once, those of
    // the later ones are held and handed over together at the end; an
    // error ends the driver.
    std::expected<void, StackIoError> turn();
    // The sleep after a pass; an error (the device's queue closed) ends the
    // driver. The deadline it keeps is the alarm's to wait for.
    platform::runtime::Task<std::expected<void, StackIoError>> sleep();
    // The driver's timer, run beside its passes on the same strand: waits
    // for the instant the last sleep must end by and then signals the
    // socket notifier. One wait serves every sleep that keeps or postpones
    // that instant; only an earlier one interrupts it. Never ends by itself.
    platform::runtime::Task<void> run_alarm();

    // Time since the driver started, in whole microseconds.
    stack_time::StackInstant now() const;

    // For tests and reports.
    iface::Interface& interface() { return parts_.interface; }
    iface::SocketSet& sockets() { return sockets_; }
    const TcpPeerTable& peers() const { return peers_; }
    std::size_t connection_count() const { return entries_.size(); }
    // The budget limit of the peer at `address`, when it has a slot.
    std::optional<std::uint64_t> peer_budget(const ip_wire::IpAddress& address) const;
    std::optional<std::uint64_t> peer_retained(const ip_wire::IpAddress& address) const;

private:
    struct Entry {
        TcpSocketCreation creation;
        std::uint32_t peer_index = 0;
        std::uint64_t peer_generation = 0;
        std::uint64_t retained = 0;
        std::size_t order = 0;
    };

    std::expected<void, StackIoError> admit(stack_time::StackInstant now);
    std::expected<void, StackIoError> socket_pass(stack_time::StackInstant now);
    std::expected<void, StackIoError> serve_socket(iface::SocketHandle handle, Entry& entry,
                                                   stack_time::StackInstant now);
    std::expected<void, StackIoError> remove_closed(stack_time::StackInstant now);
    std::expected<void, StackIoError> update_models(stack_time::StackInstant now);
    std::expected<void, StackIoError> update_model(TcpPeerSlot& slot, stack_time::StackInstant now);
    std::expected<void, StackIoError> grant(stack_time::StackInstant now);
    void lower_wakeup(std::optional<stack_time::StackInstant> deadline);
    // How long the sleep after the last pass may last: none for no
    // deadline, zero when the next pass is due at once.
    std::optional<stack_time::StackDuration> sleep_delay(stack_time::StackInstant at);
    // Another pass is due at once and has room to send: the sleep would
    // not wait.
    bool pass_due_at_once();
    // The instant the alarm is to signal at, none for no deadline.
    void set_alarm(std::optional<stack_time::StackInstant> at);
    // A signal of the socket or the ingress notifier.
    platform::runtime::Task<void> signalled();
    void end_all();

    TcpSocketDriverParts parts_;
    platform::runtime::Instant started_;
    iface::SocketSet sockets_;
    TcpPeerTable peers_;
    std::unordered_map<std::size_t, Entry> entries_;
    std::vector<iface::SocketHandle> grant_order_;
    std::size_t cursor_ = 0;
    std::vector<iface::SocketHandle> closed_;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> touched_;
    std::optional<stack_time::StackInstant> wakeup_;
    // What the alarm waits for, and the instant its wait under way ends.
    std::optional<stack_time::StackInstant> alarm_at_;
    std::optional<stack_time::StackInstant> alarm_waiting_until_;
    platform::runtime::Notify alarm_moved_;
};

// The runner's branch: passes and sleeps until an error ends it.
platform::runtime::Task<StackIoError> run_tcp_socket_driver(TcpSocketDriverParts parts);

}  // namespace korvane::tcpip::tcp
