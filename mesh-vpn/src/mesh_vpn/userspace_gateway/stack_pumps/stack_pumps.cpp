/*
 * Carries packets in and out through one stack port and runs the stack's TCP side as a task.
 * Inbound, a packet goes to the bridge's query queue, or through the ingress lock into the port's
 * slot and from there into the stack's queue; outbound, the holder of the egress lock takes the
 * stack's next packet or a bridge reply. The packet calls race their waits against the gateway's
 * token, with the token listed first. A permit lives in the coroutine that took it, so a write or
 * read dropped midway also opens its door again.
 */
#include "mesh_vpn/userspace_gateway/stack_pumps/stack_pumps.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "mesh_vpn/admission/home_authorization/authorized_flow.hpp"
#include "mesh_vpn/gateway/egress/gateway_capacity.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/random_select.hpp"
#include "platform/runtime/select.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::userspace_gateway {

namespace rt = platform::runtime;
using platform::logging::field;
using rt::Task;

namespace {

ServiceError state_error(std::string text) {
    return ServiceError{ServiceError::State{std::move(text)}};
}

// Ready, hand over, flush: the three steps of one packet into the stack.
Task<std::expected<void, tcpip::stack::StackIoError>> send_into_stack(tcpip::stack::StackPort& port,
                                                                      GatewayPacket packet) {
    // An earlier write given up during its flush can leave its packet in the slot, so the port
    // must report ready before it is handed another.
    auto ready = co_await port.ready();
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    auto taken = port.port_start_send(std::move(packet));
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    // Success is reported only after the flush, when the packet has left the slot for the stack's
    // queue.
    co_return co_await port.flush();
}

}  // namespace

// The packet is moved into the queue's send before the race, so a write that loses to the token
// does not give it back to the caller.
Task<std::expected<void, ServiceError>> UserspaceGateway::send_to_mdns_bridge(GatewayPacket packet) {
    if (shutdown.is_cancelled()) co_return std::unexpected(gateway::egress::gateway_cancelled_error());
    auto stop = shutdown.cancelled();
    auto send = mdns_query_sender.send(std::move(packet));
    auto woke = co_await rt::select(std::move(stop), std::move(send));
    if (woke.index() == 0) co_return std::unexpected(gateway::egress::gateway_cancelled_error());
    if (!std::get<1>(woke)) co_return std::unexpected(state_error(std::string(kMdnsQueueClosedText)));
    co_return std::expected<void, ServiceError>{};
}

Task<std::expected<void, ServiceError>> UserspaceGateway::send_to_stack(GatewayPacket packet) {
    // With the token already fired, nothing is handed to the port, even when the door is free.
    if (shutdown.is_cancelled()) co_return std::unexpected(gateway::egress::gateway_cancelled_error());
    // A free door with an empty slot and room in the stack's queue takes the
    // packet at once: every client packet comes this way, so the common
    // case makes no wait of its own. Anything else waits as below.
    if (auto permit = ingress.lock.try_acquire(); permit && ingress.port->slot_empty()) {
        // The permit belongs to the if statement and so stays held through the waits in this
        // branch, until it returns.
        tcpip::stack::StackPort& port = *ingress.port;
        const auto failed = [](const tcpip::stack::StackIoError& error) {
            return state_error(std::string(kStackIngressFailedText) + error.message());
        };
        // The packet is moved only here, after both conditions held; when either fails, the
        // waiting path below still has it whole.
        auto taken = port.port_start_send(std::move(packet));
        if (!taken) co_return std::unexpected(failed(taken.error()));
        auto flushed = port.port_flush();
        if (!flushed) co_return std::unexpected(failed(flushed.error()));
        if (*flushed == tcpip::stack::FlushOutcome::Done) co_return std::expected<void, ServiceError>{};
        // The stack's queue is full: the packet waits in the slot, under the
        // lock, for the first free place.
        auto stop = shutdown.cancelled();
        // This finishes the flush of the packet already in the slot. Handing the packet over again
        // would be wrong, since the port took it above.
        auto room = port.flush();
        auto woke = co_await rt::select(std::move(stop), std::move(room));
        if (woke.index() == 0) co_return std::unexpected(gateway::egress::gateway_cancelled_error());
        auto& sent = std::get<1>(woke);
        if (!sent) co_return std::unexpected(failed(sent.error()));
        co_return std::expected<void, ServiceError>{};
    }
    // Reached when the door was busy or the slot was occupied. A permit won by the try above ended
    // with its if statement; were it still held, the acquire below would wait for this very
    // coroutine. The new permit is declared outside the block so that it covers the send as well.
    rt::SemaphorePermit held;
    {
        auto stop = shutdown.cancelled();
        auto lock = ingress.lock.acquire();
        auto woke = co_await rt::select(std::move(stop), std::move(lock));
        if (woke.index() == 0) co_return std::unexpected(gateway::egress::gateway_cancelled_error());
        auto& acquired = std::get<1>(woke);
        // The lock is never closed while the gateway lives.
        if (!acquired) co_return std::unexpected(gateway::egress::gateway_cancelled_error());
        held = std::move(*acquired);
    }
    // The wait for the lock may have been long, so the token is looked at once more before the
    // port is touched.
    if (shutdown.is_cancelled()) co_return std::unexpected(gateway::egress::gateway_cancelled_error());
    auto stop = shutdown.cancelled();
    auto send = send_into_stack(*ingress.port, std::move(packet));
    auto woke = co_await rt::select(std::move(stop), std::move(send));
    if (woke.index() == 0) co_return std::unexpected(gateway::egress::gateway_cancelled_error());
    auto& sent = std::get<1>(woke);
    if (!sent) co_return std::unexpected(state_error(std::string(kStackIngressFailedText) + sent.error().message()));
    co_return std::expected<void, ServiceError>{};
}

// Dereferences the registry pointer without a check, so the record must be built with a registry.
std::expected<home_forwarder::HomeForwarderPtr, ServiceError> UserspaceGateway::find_home_forwarder(
    const home_forwarder::HomeForwarderKey& key) {
    return find_registered_home_forwarder(*home_forwarders, key);
}

namespace {

// One wait of the egress on its sources: the stack's next packet (none at
// its end) or, while present, the bridge's next reply (none once closed).
struct StackOutput {
    // Empty means the stack has ended, which ends the pump with an error.
    std::optional<GatewayPacket> packet;
};
// It has the same shape as StackOutput but is a type of its own, because an empty packet here only
// retires the bridge as a source.
struct MdnsReply {
    std::optional<GatewayPacket> packet;
};
using EgressItem = std::variant<StackOutput, MdnsReply>;

Task<StackOutput> next_stack_output(tcpip::stack::StackPort& port) {
    auto packet = co_await port.next();
    co_return StackOutput{std::move(packet)};
}

Task<MdnsReply> next_mdns_reply(rt::mpsc::Receiver<GatewayPacket>& replies) {
    auto packet = co_await replies.receive();
    co_return MdnsReply{std::move(packet)};
}

// While both sources are present the order is random, so a busy stack cannot keep the bridge's
// replies waiting for ever, nor the other way round. The losing wait is dropped and begun anew on
// the next call, so a source must not give up a packet before its wait completes.
Task<EgressItem> wait_egress_source(GatewayEgressDoor& egress) {
    if (!egress.mdns_replies) {
        auto output = co_await next_stack_output(*egress.port);
        co_return EgressItem(std::move(output));
    }
    auto stack = next_stack_output(*egress.port);
    auto replies = next_mdns_reply(*egress.mdns_replies);
    auto woke = co_await rt::random_select(std::move(stack), std::move(replies));
    if (woke.index() == 0) co_return EgressItem(std::move(std::get<0>(woke)));
    co_return EgressItem(std::move(std::get<1>(woke)));
}

}  // namespace

Task<void> run_userspace_stack(tcpip::tcp::packet_input::StackTcpRunner runner, rt::CancellationToken shutdown,
                               std::shared_ptr<GatewayRunEnd> run_end) {
    // Kept outside the block because the runner's outcome, from which the text is built, ends with
    // the block.
    std::string ended;
    {
        auto stop = shutdown.cancelled();
        auto woke = co_await rt::random_select(std::move(stop), std::move(runner));
        if (woke.index() == 0) co_return;
        const auto& outcome = std::get<1>(woke);
        ended = std::string(kStackStoppedEvent);
        // A runner that ends without an error still counts as stopped: the text is then the bare
        // event, while an error "reset" would make it "userspace TCP/IP stack stopped: reset".
        if (!outcome) {
            KLOG_ERROR(kGatewayLogTarget, kStackStoppedEvent, field("error", outcome.error().message()));
            ended += ": " + outcome.error().message();
        }
    }
    // The random order can pick the runner's end although the token has fired too; the second look
    // keeps an ordinary shutdown from being recorded as a fatal end. Without a run end the stop is
    // only logged.
    if (run_end && !shutdown.is_cancelled()) run_end->end(state_error(std::move(ended)));
}

Task<std::expected<void, ServiceError>> ingest_client_packet(
    UserspaceGateway& gateway, const admission::home_authorization::HomeAuthorization& authorization,
    std::span<const std::uint8_t> packet) {
    // The write refers to the gateway and to the packet's bytes without owning them, so the caller
    // keeps both alive until this task ends.
    auto write = write_gateway_packet(gateway, packet);
    co_return co_await admission::home_authorization::run_home_flow_authorized(authorization, std::move(write));
}

// Gives one packet per call and holds the egress lock from its acquisition to the return, so a
// second reader waits for the first to finish.
Task<std::expected<GatewayPacket, ServiceError>> pump_stack_egress(UserspaceGateway& gateway) {
    if (gateway.shutdown.is_cancelled()) co_return std::unexpected(gateway::egress::gateway_cancelled_error());
    rt::SemaphorePermit held;
    {
        auto stop = gateway.shutdown.cancelled();
        auto lock = gateway.egress.lock.acquire();
        auto woke = co_await rt::select(std::move(stop), std::move(lock));
        if (woke.index() == 0) co_return std::unexpected(gateway::egress::gateway_cancelled_error());
        auto& acquired = std::get<1>(woke);
        if (!acquired) co_return std::unexpected(gateway::egress::gateway_cancelled_error());
        held = std::move(*acquired);
    }
    // Runs at most twice: only a closed reply queue leads to a second turn, and that turn waits on
    // the stack alone.
    for (;;) {
        auto stop = gateway.shutdown.cancelled();
        auto source = wait_egress_source(gateway.egress);
        auto woke = co_await rt::select(std::move(stop), std::move(source));
        if (woke.index() == 0) co_return std::unexpected(gateway::egress::gateway_cancelled_error());
        EgressItem& item = std::get<1>(woke);
        if (auto* output = std::get_if<StackOutput>(&item)) {
            if (!output->packet) co_return std::unexpected(state_error(std::string(kStackEgressClosedText)));
            co_return std::move(*output->packet);
        }
        auto& reply = std::get<MdnsReply>(item);
        if (reply.packet) co_return std::move(*reply.packet);
        // A closed queue would answer at once on each later wait and keep the loop turning. The
        // reset happens under the egress lock and lasts, so later calls skip the bridge too.
        gateway.egress.mdns_replies.reset();
    }
}

}  // namespace korvane::mesh_vpn::userspace_gateway
