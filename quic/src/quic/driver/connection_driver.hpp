// The connection driver: the one task that drives a QUIC connection. It
// feeds the engine what the endpoint routes to it and its timer expiries,
// hands the engine's datagrams to the UDP socket, forwards the engine's
// endpoint events, turns its application events into wake-ups of the tasks
// that wait in the connection and stream handles, and decides when the
// connection is finished. For the endpoint driver (which starts it) and for
// the handles (which use terminate_connection and wake it).
//
// One loop pass of the task is one pass of `drive_connection`, under the
// connection lock. Between passes the task waits on its notifier, which the
// handles (through `driver_waker`), the endpoint's inbox, the runtime timer
// and, after a would-block, the writability poller wake; a pass that asks
// to keep going lets other tasks run first and goes again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/runtime/task.hpp"
#include "quic/driver/connection_handle.hpp"
#include "quic/driver/connection_state.hpp"

namespace korvane::quic::driver {

inline constexpr std::string_view kConnectionTarget = "vaskel::connection";
// At most this many datagrams per transmit (fewer when the socket takes
// fewer).
inline constexpr std::size_t kTransmitSegmentCap = 10;
// The transmit phase asks to keep going once this many datagrams were
// accepted or discarded in one pass.
inline constexpr std::size_t kDatagramBudgetPerPass = 20;
// The least gap between two "UDP datagrams discarded after local send
// error" events of one connection, in whole seconds.
inline constexpr std::uint64_t kDiscardLogIntervalSeconds = 60;
// The close reason every waiter sees once the endpoint is gone.
inline constexpr std::string_view kEndpointDroppedReason = "endpoint driver future was dropped";

// Starts the driver of an engine connection the endpoint created; the
// connecting future hands the application its handle once the handshake is
// done or the connection failed. `driver_notify` is the notifier the
// endpoint's inbox sender wakes.
ConnectingFuture start_connection(ConnectionIndex connection_id, std::unique_ptr<QuicConnection> engine,
                                  EndpointOutbox endpoint_outbox, rt::mpsc::Receiver<EndpointMessage> event_inbox,
                                  std::unique_ptr<DatagramPort> port, std::shared_ptr<runtime::RuntimeBinding> runtime,
                                  rt::Notify driver_notify);

// The shared block of a new connection, not started (tests drive its passes
// themselves), and the task that drives it.
std::shared_ptr<ConnectionShared> new_connection_shared(ConnectionIndex connection_id,
                                                        std::unique_ptr<QuicConnection> engine,
                                                        std::optional<EndpointOutbox> endpoint_outbox,
                                                        std::optional<rt::mpsc::Receiver<EndpointMessage>> event_inbox,
                                                        std::unique_ptr<DatagramPort> port,
                                                        std::shared_ptr<runtime::RuntimeBinding> runtime,
                                                        rt::Notify driver_notify = {});
rt::Task<void> run_connection_driver(std::shared_ptr<ConnectionShared> shared);

// What one pass of the driver ended with.
struct DriveOutcome {
    enum class Kind : std::uint8_t { Pending, KeepGoing, Finished };
    Kind kind = Kind::Pending;
    // Set when the pass finished with a fatal socket error.
    std::error_code io_error;
};
// `batch` (what the endpoint routed to the connection in one receive call)
// is taken after what the inbox holds; like the inbox's messages it is
// dropped once the connection retired its input.
DriveOutcome drive_connection(ConnectionShared& shared, std::span<ConnectionInput> batch = {});
// One pass run by the endpoint driver right after a receive call, on the
// endpoint's task, with the datagrams the call routed to the connection, so
// that the batch is taken (and acknowledged) without going through the
// inbox to the connection's task on another worker. The task is woken only
// when the pass asks to keep going or finished; then it runs its next pass
// as usual. A pass after the one that finished does nothing and reports
// finished again.
void drive_connection_after_batch(ConnectionShared& shared, std::span<ConnectionInput> batch);

// The transmit phase's outcome.
struct TransmitOutcome {
    enum class Kind : std::uint8_t { Done, KeepGoing, Fatal };
    Kind kind = Kind::Done;
    std::error_code error;
    // Datagrams accepted or discarded in this phase.
    std::size_t datagrams = 0;
};
TransmitOutcome run_transmit_phase(ConnectionState& state, const runtime::Waker& waker);

// Stores `error` as the terminal error (replacing any earlier one) and
// wakes every waiter of the connection.
void terminate_connection(ConnectionShared& shared, ConnectionState& state, QuicConnectionError error);
// Turns the engine's application events into wake-ups.
void dispatch_application_events(ConnectionShared& shared, ConnectionState& state);
// Closes the inbox, drops the pending transmit and its buffer and tells the
// endpoint the connection is drained; once.
void retire_connection_io(ConnectionState& state);

}  // namespace korvane::quic::driver
