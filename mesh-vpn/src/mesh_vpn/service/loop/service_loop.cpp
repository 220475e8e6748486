#include "mesh_vpn/service/loop/service_loop.hpp"

#include <cerrno>
#include <utility>
#include <variant>

#include "mesh_vpn/admission/home_admission/lifecycle.hpp"
#include "mesh_vpn/home_service/service_helpers.hpp"
#include "mesh_vpn/service/classic/classic_packet_check.hpp"
#include "mesh_vpn/service/ingress/device_ingress.hpp"
#include "mesh_vpn/service/packets/tunnel_packet.hpp"
#include "mesh_vpn/tun/tun_device.hpp"
#include "mesh_vpn/vpn_messages/vpn_control.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/random_select.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/crypto/public_key_cache.hpp"
#include "relay/wire/recycled_buffers.hpp"

namespace korvane::mesh_vpn::service::loop {

namespace {

namespace rt = platform::runtime;
namespace ma = mesh_vpn::admission;
using platform::logging::field;
using Result = std::expected<void, ServiceError>;

ServiceError state_error(std::string_view text) {
    return ServiceError{ServiceError::State{std::string(text)}};
}
ServiceError security_error(std::string_view text) {
    return ServiceError{ServiceError::Security{std::string(text)}};
}

class TunInboundDevice final : public InboundPacketDevice {
public:
    explicit TunInboundDevice(std::shared_ptr<tun::TunDevice> device) : device_(std::move(device)) {}
    std::optional<Result> try_write_packet(std::span<const std::uint8_t> packet) override {
        const long put = device_->write_once(packet);
        if (put < 0) {
            const int error_number = errno;
            if (ingress::device_would_block(error_number)) return std::nullopt;
            return std::unexpected(ingress::packet_write_failed(error_number));
        }
        if (static_cast<std::size_t>(put) < packet.size())
            return std::unexpected(ingress::short_packet_write(static_cast<std::size_t>(put), packet.size()));
        return Result{};
    }
    rt::Task<Result> write_packet(std::span<const std::uint8_t> packet) override {
        return ingress::write_tun_packet(*device_, packet);
    }

private:
    std::shared_ptr<tun::TunDevice> device_;
};

void count_drops(telemetry::StatusHub& hub, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        telemetry::count_dropped_packet(hub);
}

bool is_vpn_host(ServiceRole role) {
    return role != ServiceRole::Client;
}

std::expected<ma::AdmissionContextPtr, ServiceError> gateway_admission_handle(const ServiceLoopContext& context) {
    if (!context.gateway_admission) return std::unexpected(state_error(kGatewayAdmissionUnavailableText));
    return context.gateway_admission;
}

// The identity the message's peer session proved, or none. Every packet
// batch asks this of the same few senders, so their points come from the
// process's cache rather than a fresh decompression each time.
std::optional<ma::AuthenticatedIdentity> authenticated_sender(const mesh::EngineMessage& message) {
    if (!message.delivery.authenticated) return std::nullopt;
    auto key = relay::crypto::parse_cached_identity_public_key(message.sender);
    if (!key) return std::nullopt;
    return ma::AuthenticatedIdentity(std::move(*key));
}

// Why a host's message went no further than its first steps.
enum class PreludeStop : std::uint8_t {
    WrongRole,        // not a Home host where only one serves it
    NoAdmission,      // no gateway admission handle: the service is invalid
    Unauthenticated,  // not over an authenticated peer session
};
struct HostSender {
    ma::AdmissionContextPtr admission;
    ma::AuthenticatedIdentity sender;
};

// The steps a host takes before it serves a peer's presence probe,
// admission request or packet batch: its role, its gateway admission
// handle and the identity the message's peer session proved, in this
// order.
std::expected<HostSender, PreludeStop> host_prelude(const ServiceLoopContext& context,
                                                    const mesh::EngineMessage& message, bool home_host_only) {
    if (home_host_only ? context.role != ServiceRole::HomeHost : !is_vpn_host(context.role))
        return std::unexpected(PreludeStop::WrongRole);
    auto handle = gateway_admission_handle(context);
    if (!handle) return std::unexpected(PreludeStop::NoAdmission);
    auto sender = authenticated_sender(message);
    if (!sender) return std::unexpected(PreludeStop::Unauthenticated);
    return HostSender{std::move(*handle), std::move(*sender)};
}
std::expected<HostSender, PreludeStop> home_host_prelude(const ServiceLoopContext& context,
                                                         const mesh::EngineMessage& message) {
    return host_prelude(context, message, true);
}

// The lane Home admission chose for a request: a renewal of the live
// session in lane 1, a password route in lane 2, the paired route in 0.
std::size_t home_admission_lane(ma::AdmissionContext& context, const vpn_messages::HomeAdmissionRequest& request,
                                const ma::AuthenticatedIdentity& sender) {
    switch (ma::home_admission::home_admission_request(context, request, sender)) {
        case ma::home_admission::HomeRequestClass::CurrentSession: return 1;
        case ma::home_admission::HomeRequestClass::PasswordRoute: return 2;
        case ma::home_admission::HomeRequestClass::PairedRoute: break;
    }
    return 0;
}

// The Home admission worker: one answer, its error logged.
rt::Task<void> run_home_session_task(HomeAdmissionAnswer answer, vpn_messages::HomeAdmissionRequest request,
                                     ma::AuthenticatedIdentity sender, mesh::DeliveryMetadata delivery) {
    const std::string who = sender.text();
    rt::Task<Result> answering = answer(std::move(request), std::move(sender), std::move(delivery));
    Result answered = co_await std::move(answering);
    if (!answered)
        KLOG_WARN(kServiceLoopLogTarget, kHomeAdmissionFailedText, field("sender", who),
                  field("error", errors::to_string(answered.error())));
}

rt::Task<void> send_gateway_refusal(classic::ClassicReplySend reply, mesh::PeerIdentity peer,
                                    vpn_messages::Bytes refusal) {
    rt::Task<std::expected<mesh::DeliveryReceipt, ServiceError>> sending = reply(peer, std::move(refusal));
    auto sent = co_await std::move(sending);
    if (!sent)
        KLOG_DEBUG(kServiceLoopLogTarget, "VPN gateway refusal not sent",
                   field("error", errors::to_string(sent.error())));
}

void drop_lane_busy(const ServiceLoopContext& context, std::size_t lane, std::string_view sender) {
    telemetry::count_dropped_packet(*context.hub);
    KLOG_DEBUG(kServiceLoopLogTarget, kLaneBusyText, field("lane", lane), field("sender", sender));
}

rt::Task<Result> handle_pairing_frame_message(ServiceLoopContext& context, mesh::EngineMessage message) {
    if (context.role != ServiceRole::HomeHost) {
        telemetry::count_dropped_packet(*context.hub);
        co_return Result{};
    }
    if (auto handle = gateway_admission_handle(context); !handle) co_return std::unexpected(handle.error());
    const auto line = [&](pairing::activity_log::PairingActivityLine written) {
        if (context.pairing_activity) context.pairing_activity->write(message.sender, written);
    };
    const auto drop = [&](std::string_view reason) {
        telemetry::count_dropped_packet(*context.hub);
        line({pairing::activity_log::PairingActivityLine::Dropped{std::string(reason)}});
    };
    line({pairing::activity_log::PairingActivityLine::Arrived{}});
    if (!message.delivery.authenticated) {
        drop("unauthenticated");
        co_return Result{};
    }
    if (context.live_endpoint) {
        if (auto live = context.live_endpoint(message); !live) {
            drop("secure session ended");
            co_return Result{};
        }
    }
    if (!context.pairing) {
        drop("pairing is unavailable");
        co_return Result{};
    }
    mesh::EngineMessage handed;
    handed.sender = message.sender;
    handed.payload = std::move(message.payload);
    handed.delivery = message.delivery;
    if (!admission::try_dispatch_admission_lane(*context.lanes, admission::kPairingAdmissionLane,
                                                context.pairing(std::move(handed))))
        drop("admission lane busy");
    co_return Result{};
}

rt::Task<Result> handle_home_frame(ServiceLoopContext& context, mesh::EngineMessage message,
                                   vpn_messages::HomeControlFrame frame) {
    auto& hub = *context.hub;
    if (!message.delivery.authenticated) {
        telemetry::count_dropped_packet(hub);
        co_return Result{};
    }
    if (context.live_endpoint) {
        if (auto live = context.live_endpoint(message); !live) {
            telemetry::count_dropped_packet(hub);
            co_return Result{};
        }
    }
    const bool from_gateway = context.role == ServiceRole::Client && message.sender == context.gateway_identity;

    const bool is_acceptance = std::holds_alternative<vpn_messages::HomeAcceptance>(frame);
    if (is_acceptance || std::holds_alternative<vpn_messages::HomeRejection>(frame)) {
        // Answers count only from the configured gateway, and only the
        // current attempt's: a stale one is dropped, never an end.
        if (!from_gateway || (!is_acceptance && !context.home_client)) {
            telemetry::count_dropped_packet(hub);
            co_return Result{};
        }
        if (!context.home_client) co_return std::unexpected(security_error(kUnexpectedHomeAdmissionText));
        auto* acceptance = std::get_if<vpn_messages::HomeAcceptance>(&frame);
        auto* rejection = std::get_if<vpn_messages::HomeRejection>(&frame);
        auto fit = acceptance ? context.home_client->take_acceptance(*acceptance, message)
                              : context.home_client->match_rejection(*rejection);
        if (!fit) co_return std::unexpected(std::move(fit.error()));
        if (*fit == HomeAnswerFit::Stale) {
            telemetry::count_dropped_packet(hub);
            KLOG_DEBUG(kServiceLoopLogTarget, kStaleHomeAnswerText, field("sender", message.sender),
                       field("answer", acceptance ? "acceptance" : "rejection"));
            co_return Result{};
        }
        if (rejection) {
            context.home_client->end_current_authorization(message);
            co_return std::unexpected(ServiceError{ServiceError::HomeRejected{rejection->refusal, rejection->message}});
        }
        if (context.admission_responses)
            context.admission_responses->send_if_modified([](std::uint64_t& value) {
                ++value;
                return true;
            });
        co_return Result{};
    }
    if (auto* probe = std::get_if<vpn_messages::HomePresenceProbe>(&frame)) {
        auto host = home_host_prelude(context, message);
        if (!host) {
            if (host.error() == PreludeStop::NoAdmission)
                co_return std::unexpected(state_error(kGatewayAdmissionUnavailableText));
            telemetry::count_dropped_packet(hub);
            co_return Result{};
        }
        rt::Task<Result> answering = context.presence
                                         ? context.presence(std::move(host->sender), *probe)
                                         : presence_answer_over(host->admission)(std::move(host->sender), *probe);
        Result answered = co_await std::move(answering);
        if (!answered) {
            telemetry::count_dropped_packet(hub);
            KLOG_DEBUG(kServiceLoopLogTarget, "Home presence probe dropped", field("sender", message.sender),
                       field("error", errors::to_string(answered.error())));
        }
        co_return Result{};
    }
    auto& request = std::get<vpn_messages::HomeAdmissionRequest>(frame);
    if (context.role == ServiceRole::ClassicGateway) {
        // The classic gateway serves no Home devices: the refusal goes back
        // from lane 3.
        auto key = relay::crypto::parse_identity_public_key(message.sender);
        const home_service::AdmissionLaneHandOver hand_over = [&](std::uint8_t lane, vpn_messages::Bytes refusal) {
            if (!key || !context.classic || !context.classic->reply) return false;
            return admission::try_dispatch_admission_lane(
                *context.lanes, lane, send_gateway_refusal(context.classic->reply, key->bytes(), std::move(refusal)));
        };
        if (!home_service::admission_refused_by_gateway_event(&hub, message.sender, hand_over))
            telemetry::count_dropped_packet(hub);
        co_return Result{};
    }
    auto host = home_host_prelude(context, message);
    if (!host) {
        if (host.error() == PreludeStop::NoAdmission)
            co_return std::unexpected(state_error(kGatewayAdmissionUnavailableText));
        telemetry::count_dropped_packet(hub);
        co_return Result{};
    }
    auto& sender = host->sender;
    const std::size_t lane = home_admission_lane(*host->admission, request, sender);
    if (!context.device) co_return std::unexpected(state_error(kHostNeedsDeviceText));
    if (!context.home_admission) {
        telemetry::count_dropped_packet(hub);
        co_return Result{};
    }
    if (!admission::try_dispatch_admission_lane(
            *context.lanes, lane,
            run_home_session_task(context.home_admission, std::move(request), sender, std::move(message.delivery))))
        drop_lane_busy(context, lane, message.sender);
    co_return Result{};
}

// The sender of a batch: the configured gateway on a client, an admitted
// client on a host (null entry for the gateway).
rt::Task<std::expected<ma::AdmissionEntryPtr, ServiceError>> service_peer_step(const ServiceLoopContext& context,
                                                                               const mesh::EngineMessage& message) {
    if (context.role == ServiceRole::Client) {
        if (message.sender != context.gateway_identity) co_return std::unexpected(security_error(kNotGatewayText));
        co_return ma::AdmissionEntryPtr{};
    }
    auto host = host_prelude(context, message, false);
    if (!host)
        co_return std::unexpected(host.error() == PreludeStop::NoAdmission
                                      ? state_error(kGatewayAdmissionUnavailableText)
                                      : security_error(kUnauthenticatedBatchText));
    auto entry = ma::find_current_admission(*host->admission, host->sender);
    if (!entry) co_return std::unexpected(security_error(kNotConnectedText));
    co_return entry;
}

// A classic client's packets: checked against its lease and written, each
// write raced with shutdown. False when shutdown cut the batch short.
rt::Task<bool> deliver_classic_batch(const ServiceLoopContext& context, ma::AdmissionEntry& lease,
                                     const vpn_messages::VpnBatchPackets& batch, InboundBatchTotals& totals) {
    auto& hub = *context.hub;
    auto& admission = *context.gateway_admission;
    bool refreshed = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto packet = batch[i];
        auto parsed = packets::parse_tunnel_packet(packet, context.mtu, packets::PacketOrigin::RemotePeer);
        if (!parsed) {
            telemetry::count_dropped_packet(hub);
            KLOG_WARN(context.classic_log_target, "remote tunnel packet dropped",
                      field("error", errors::to_string(parsed.error())));
            continue;
        }
        if (auto checked = classic::check_classic_packet(admission, lease, *parsed, refreshed); !checked) {
            telemetry::count_dropped_packet(hub);
            KLOG_WARN(context.classic_log_target, "remote tunnel policy drop",
                      field("error", errors::to_string(checked.error())));
            continue;
        }
        std::optional<Result> written = context.device->try_write_packet(packet);
        if (!written) {
            rt::Task<void> stopping = context.shutdown.cancelled();
            rt::Task<Result> writing = context.device->write_packet(packet);
            auto woke = co_await rt::random_select(std::move(stopping), std::move(writing));
            if (woke.index() == 0) {
                count_drops(hub, batch.size() - i);
                co_return false;
            }
            written = std::move(std::get<1>(woke));
        }
        if (!*written) {
            telemetry::count_dropped_packet(hub);
            KLOG_WARN(context.classic_log_target, "VPN gateway packet delivery failed",
                      field("error", errors::to_string(written->error())));
            continue;
        }
        ++totals.packets;
        totals.bytes += packet.size();
    }
    co_return true;
}

rt::Task<void> handle_packet_batch(ServiceLoopContext& context, const mesh::EngineMessage& message) {
    auto& hub = *context.hub;
    auto batch = vpn_messages::decode_vpn_envelope(message.payload);
    if (!batch) {
        telemetry::count_dropped_packet(hub);
        KLOG_WARN(kServiceLoopLogTarget, "VPN batch dropped", field("sender", message.sender),
                  field("error", errors::to_string(batch.error())));
        co_return;
    }
    rt::Task<std::expected<ma::AdmissionEntryPtr, ServiceError>> stepping = service_peer_step(context, message);
    auto peer = co_await std::move(stepping);
    if (!peer) {
        count_drops(hub, batch->size());
        KLOG_WARN(kServiceLoopLogTarget, "remote tunnel policy drop", field("sender", message.sender),
                  field("packets", batch->size()), field("error", errors::to_string(peer.error())));
        co_return;
    }
    if (!context.device) {
        count_drops(hub, batch->size());
        KLOG_DEBUG(kServiceLoopLogTarget, kNoDeviceDropText, field("sender", message.sender),
                   field("packets", batch->size()));
        co_return;
    }
    InboundBatchTotals totals;
    if (context.role == ServiceRole::ClassicGateway && *peer) {
        rt::Task<bool> delivering = deliver_classic_batch(context, **peer, *batch, totals);
        co_await std::move(delivering);
    } else {
        if (!context.home_batches) {
            count_drops(hub, batch->size());
            KLOG_DEBUG(kServiceLoopLogTarget, kNoHomeSessionText, field("sender", message.sender),
                       field("packets", batch->size()));
            co_return;
        }
        rt::Task<InboundBatchTotals> delivering = context.home_batches->deliver(message, *peer, *batch);
        totals = co_await std::move(delivering);
    }
    telemetry::add_received_traffic(hub, totals.packets, totals.bytes);
}

rt::Task<Result> handle_vpn_message(ServiceLoopContext& context, const mesh::EngineMessage& message) {
    auto& hub = *context.hub;
    auto control = vpn_messages::classify_vpn_control(message.payload);
    if (!control) {
        telemetry::count_dropped_packet(hub);
        KLOG_WARN(kServiceLoopLogTarget, "VPN control message dropped", field("sender", message.sender),
                  field("error", errors::to_string(control.error())));
        co_return Result{};
    }
    const bool refusable = *control == vpn_messages::VpnControlClass::ConnectionRequest && is_vpn_host(context.role);
    if (*control == vpn_messages::VpnControlClass::Answer ||
        (*control == vpn_messages::VpnControlClass::ConnectionRequest && !refusable)) {
        telemetry::count_dropped_packet(hub);
        KLOG_WARN(kServiceLoopLogTarget, "unexpected VPN control message", field("sender", message.sender));
        co_return Result{};
    }
    if (refusable) {
        auto sender = authenticated_sender(message);
        if (!sender || !context.classic) {
            telemetry::count_dropped_packet(hub);
            co_return Result{};
        }
        classic::ClassicRefusalJob job{std::move(*sender), context.classic->reply, context.hub};
        if (!admission::try_dispatch_admission_lane(*context.lanes, admission::kClassicRefusalLane,
                                                    classic::refuse_classic_admission(std::move(job))))
            drop_lane_busy(context, admission::kClassicRefusalLane, message.sender);
        co_return Result{};
    }
    rt::Task<void> delivering = handle_packet_batch(context, message);
    co_await std::move(delivering);
    co_return Result{};
}

}  // namespace

std::shared_ptr<InboundPacketDevice> tun_inbound_device(std::shared_ptr<tun::TunDevice> device) {
    return std::make_shared<TunInboundDevice>(std::move(device));
}

bool is_pairing_frame(std::span<const std::uint8_t> payload) {
    return payload.size() >= 8 && payload[4] == 'R' && payload[5] == 'L' && payload[6] == 'P' && payload[7] == 'A';
}

InboundKind classify_inbound(ServiceRole role, std::span<const std::uint8_t> payload) {
    if (is_pairing_frame(payload)) return InboundKind::PairingFrame;
    if (is_vpn_host(role) ? vpn_messages::decode_home_request_frame(payload).has_value()
                          : vpn_messages::decode_home_control(payload).has_value())
        return InboundKind::HomeFrame;
    if (role == ServiceRole::ClassicGateway) {
        auto control = vpn_messages::classify_vpn_control(payload);
        if (!control || *control != vpn_messages::VpnControlClass::NotVpnControl) return InboundKind::ClassicControl;
    }
    return InboundKind::VpnMessage;
}

rt::Task<LoopEvent> poll_mesh_incoming(rt::CancellationToken shutdown, admission::AdmissionLanes& lanes,
                                       mesh::EngineInbox& inbox, bool accept_control) {
    rt::Task<void> stopping = shutdown.cancelled();
    rt::Task<std::optional<mesh::EngineMessage>> next = mesh::recv_engine_message(inbox, accept_control);
    if (admission::admission_lanes_idle(lanes)) {
        auto woke = co_await rt::random_select(std::move(stopping), std::move(next));
        if (woke.index() == 0) co_return LoopShutdown{};
        co_return InboundMessage{std::move(std::get<1>(woke))};
    }
    rt::Task<std::optional<admission::AdmissionLaneEnd>> lane = admission::join_next_admission_lane(lanes);
    auto woke = co_await rt::random_select(std::move(stopping), std::move(lane), std::move(next));
    if (woke.index() == 0) co_return LoopShutdown{};
    if (woke.index() == 1) {
        co_return LaneEnded{std::move(std::get<1>(woke))};
    }
    co_return InboundMessage{std::move(std::get<2>(woke))};
}

rt::Task<Result> handle_inbound_message(ServiceLoopContext& context, mesh::EngineMessage message) {
    if (is_pairing_frame(message.payload)) {
        rt::Task<Result> pairing = handle_pairing_frame_message(context, std::move(message));
        co_return co_await std::move(pairing);
    }
    std::optional<vpn_messages::HomeControlFrame> frame;
    if (is_vpn_host(context.role)) {
        auto read = vpn_messages::decode_home_request_frame(message.payload);
        if (read) std::visit([&frame](auto& variant) { frame.emplace(std::move(variant)); }, *read);
    } else {
        auto read = vpn_messages::decode_home_control(message.payload);
        if (read) frame.emplace(std::move(*read));
    }
    if (frame) {
        rt::Task<Result> home = handle_home_frame(context, std::move(message), std::move(*frame));
        co_return co_await std::move(home);
    }
    if (context.role == ServiceRole::ClassicGateway && context.classic) {
        rt::Task<classic::ClassicHandling> sorting =
            classic::handle_classic_admission(std::move(message), *context.classic, *context.lanes);
        auto handled = co_await std::move(sorting);
        auto* back = std::get_if<classic::ClassicHandBack>(&handled);
        if (!back) co_return Result{};
        rt::Task<Result> vpn = handle_vpn_message(context, back->message);
        co_return co_await std::move(vpn);
    }
    rt::Task<Result> vpn = handle_vpn_message(context, message);
    Result handled = co_await std::move(vpn);
    // Every packet of the batch is written out or copied by now: the
    // message's storage goes back for the next one the relay client opens.
    relay::wire::recycle_bytes(std::move(message.payload));
    co_return handled;
}

rt::Task<Result> run_service_loop(ServiceLoopContext& context) {
    for (;;) {
        const bool accept_control = !is_vpn_host(context.role) || admission::admission_lanes_have_room(*context.lanes);
        rt::Task<LoopEvent> polling =
            poll_mesh_incoming(context.shutdown, *context.lanes, *context.inbox, accept_control);
        LoopEvent event = co_await std::move(polling);
        if (std::holds_alternative<LoopShutdown>(event)) co_return Result{};
        if (auto* ended = std::get_if<LaneEnded>(&event)) {
            if (ended->end && !ended->end->outcome && ended->end->outcome.error().is_panic())
                KLOG_WARN(kServiceLoopLogTarget, kWorkerFailedText, field("lane", ended->end->lane),
                          field("error", ended->end->outcome.error().message()));
            continue;
        }
        auto& inbound = std::get<InboundMessage>(event);
        if (!inbound.message) co_return std::unexpected(state_error(kQueueClosedText));
        rt::Task<Result> handling = handle_inbound_message(context, std::move(*inbound.message));
        Result handled = co_await std::move(handling);
        if (!handled) co_return handled;
    }
}

rt::Task<Result> run_service_loop_task(ServiceLoopContext context) {
    admission::AdmissionLanes lanes = admission::new_admission_lanes();
    context.lanes = &lanes;
    rt::Task<Result> looping = run_service_loop(context);
    Result ended = co_await std::move(looping);
    rt::Task<void> draining = admission::drain_admission_lanes(lanes);
    co_await std::move(draining);
    co_return ended;
}

}  // namespace korvane::mesh_vpn::service::loop
