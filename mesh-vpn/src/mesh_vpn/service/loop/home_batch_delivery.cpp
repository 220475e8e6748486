#include "mesh_vpn/service/loop/home_batch_delivery.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "mesh_vpn/admission/context/address_pool.hpp"
#include "mesh_vpn/admission/home_admission/admission_record.hpp"
#include "mesh_vpn/admission/home_admission/lifecycle.hpp"
#include "mesh_vpn/admission/home_authorization/authorized_flow.hpp"
#include "mesh_vpn/service/home/live_endpoint.hpp"
#include "mesh_vpn/service/packets/validated_home_packet.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/random_select.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/metrics/packet_path.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::loop {

namespace {

namespace rt = platform::runtime;
namespace ma = mesh_vpn::admission;
namespace metrics = relay::metrics;
using home_service::HomePacketDirection;
using platform::logging::field;

ServiceError state_error(std::string_view text) {
    return ServiceError{ServiceError::State{std::string(text)}};
}
ServiceError security_error(std::string_view text) {
    return ServiceError{ServiceError::Security{std::string(text)}};
}

home_service::IpAddress to_asio(const tcpip::ip_wire::IpAddress& address) {
    if (const auto* v4 = address.ipv4()) return asio::ip::address_v4(v4->octets());
    return asio::ip::address_v6(address.ipv6()->bytes());
}

using ValidatedPacket = packets::ValidatedHomePacket<ma::home_authorization::HomeAuthorizationState>;

std::uint8_t direction_code(HomePacketDirection direction) {
    return static_cast<std::uint8_t>(direction);
}

// The session a batch is delivered in.
struct HomeBatchSession {
    BoundHomeBatch bound;
    home_service::HomePacketContext lease;
};

// The packet-path trace of one packet's device write.
class DeviceWriteTrace {
public:
    // Whether the packet is traced: sampled by digest and granted a
    // record. The batch's digest is computed once, for its first traced
    // packet.
    void begin(std::span<const std::uint8_t> batch_message, std::size_t member_index,
               std::span<const std::uint8_t> packet) {
        traced_ = false;
        const auto digest = metrics::sample_packet_trace_bytes(packet);
        if (!digest) return;
        const auto record = metrics::begin_packet_trace_record();
        if (!record) return;
        if (batch_digest_.empty())
            batch_digest_ = metrics::packet_digest_hex(relay::crypto::blake3_hash(batch_message));
        fingerprint_ = metrics::packet_digest_hex(*digest);
        traced_ = true;
        KLOG_TRACE(metrics::packet_path_target, "", field("trace_sequence", record->trace_sequence),
                   field("trace_us", record->trace_us), field("stage", kDeviceWriteStartedStage),
                   field("batch_digest", batch_digest_), field("packet_fingerprint", fingerprint_),
                   field("member_index", member_index), field("packet_bytes", packet.size()));
    }
    void end(const HomeDeliveryOutcome& outcome) {
        if (!traced_) return;
        traced_ = false;
        const auto record = metrics::begin_packet_trace_record();
        if (!record) return;
        const std::string_view returned = !outcome ? "failed" : *outcome ? "accepted" : "refused";
        KLOG_TRACE(metrics::packet_path_target, "", field("trace_sequence", record->trace_sequence),
                   field("trace_us", record->trace_us), field("stage", kDeviceWriteReturnedStage),
                   field("packet_fingerprint", fingerprint_), field("outcome", returned));
    }

private:
    bool traced_ = false;
    std::string batch_digest_;
    std::string fingerprint_;
};

// The part both sides share: the batch-wide drops, the per-packet steps
// and the booking. A side names its session, checks a packet against it
// and hands it to the sink.
class HomeDeliveryCore : public HomeBatchDelivery {
public:
    HomeDeliveryCore(HomeDeliverySettings settings, std::shared_ptr<HomePacketSink> sink)
        : settings_(std::move(settings)), sink_(std::move(sink)) {}

    rt::Task<InboundBatchTotals> deliver(const mesh::EngineMessage& message, const ma::AdmissionEntryPtr& peer,
                                         const vpn_messages::VpnBatchPackets& batch) override {
        auto& hub = *settings_.hub;
        InboundBatchTotals totals;
        auto session = open_session(message, peer);
        if (!session) {
            count_drops(batch.size());
            KLOG_DEBUG(kServiceLoopLogTarget, kNoHomeSessionText, field("sender", message.sender),
                       field("packets", batch.size()), field("error", errors::to_string(session.error())));
            co_return totals;
        }
        DeviceWriteTrace trace;
        bool confirmed = false;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (settings_.shutdown.is_cancelled()) {
                count_drops(batch.size() - i);
                break;
            }
            const auto bytes = batch[i];
            auto parsed = packets::parse_tunnel_packet(bytes, settings_.mtu, packets::PacketOrigin::RemotePeer);
            if (!parsed) {
                telemetry::count_dropped_packet(hub);
                KLOG_WARN(kServiceLoopLogTarget, "remote tunnel packet dropped",
                          field("error", errors::to_string(parsed.error())));
                continue;
            }
            auto validated = admission_step(*session, peer, *parsed, confirmed);
            if (!validated) {
                telemetry::count_dropped_packet(hub);
                KLOG_WARN(kServiceLoopLogTarget, "remote tunnel policy drop",
                          field("error", errors::to_string(validated.error())));
                continue;
            }
            trace.begin(message.payload, i, bytes);
            rt::Task<HomeDeliveryOutcome> delivering = hand_over(*session, peer, *validated);
            HomeDeliveryOutcome outcome = co_await std::move(delivering);
            trace.end(outcome);
            if (!outcome) {
                telemetry::count_dropped_packet(hub);
                KLOG_WARN(kServiceLoopLogTarget, kHomeDeliveryRejectedText,
                          field("error", errors::to_string(outcome.error())));
            } else if (!*outcome) {
                telemetry::count_dropped_packet(hub);
            } else {
                ++totals.packets;
                totals.bytes += bytes.size();
            }
        }
        co_return totals;
    }

protected:
    // The session's authorization and its lease, or why the batch has none.
    virtual std::expected<std::pair<HomeAuthorization, home_service::HomePacketContext>, ServiceError> session_of(
        const ma::AdmissionEntryPtr& peer) = 0;
    // The session's own checks of one packet (the lease check included).
    virtual std::expected<ValidatedPacket, ServiceError> admission_step(const HomeBatchSession& session,
                                                                        const ma::AdmissionEntryPtr& peer,
                                                                        const packets::ParsedTunnelPacket& packet,
                                                                        bool& confirmed) = 0;
    // The last checks before the sink, and the sink.
    virtual rt::Task<HomeDeliveryOutcome> hand_over(const HomeBatchSession& session, const ma::AdmissionEntryPtr& peer,
                                                    const ValidatedPacket& packet) = 0;

    // The lease check in `direction`, bundled with the authorization.
    static std::expected<ValidatedPacket, ServiceError> check_lease(const HomeBatchSession& session,
                                                                    const packets::ParsedTunnelPacket& packet,
                                                                    HomePacketDirection direction) {
        const home_service::HomePacket home{to_asio(packet.source), to_asio(packet.destination), packet.bytes};
        if (auto checked = home_service::classify_home_packet(home, session.lease, direction); !checked)
            return std::unexpected(std::move(checked.error()));
        return ValidatedPacket{packet, session.bound.authorization.shared(), direction_code(direction)};
    }

    const HomeDeliverySettings& settings() const { return settings_; }
    HomePacketSink& sink() const { return *sink_; }

private:
    std::expected<HomeBatchSession, ServiceError> open_session(const mesh::EngineMessage& message,
                                                               const ma::AdmissionEntryPtr& peer) {
        auto found = session_of(peer);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!message.delivery.authenticated) return std::unexpected(security_error(kUnauthenticatedBatchText));
        if (!settings_.bind) return HomeBatchSession{{found->first, nullptr}, std::move(found->second)};
        auto bound = settings_.bind(found->first, message);
        if (!bound) return std::unexpected(std::move(bound.error()));
        return HomeBatchSession{std::move(*bound), std::move(found->second)};
    }

    void count_drops(std::size_t count) const {
        for (std::size_t i = 0; i < count; ++i)
            telemetry::count_dropped_packet(*settings_.hub);
    }

    HomeDeliverySettings settings_;
    std::shared_ptr<HomePacketSink> sink_;
};

using CurrentClient = std::function<std::optional<home::HomeClientAuthorization>()>;

// A Home client: packets from its host, towards the client.
class ClientDelivery final : public HomeDeliveryCore {
public:
    ClientDelivery(HomeDeliverySettings settings, CurrentClient current, std::shared_ptr<HomePacketSink> sink)
        : HomeDeliveryCore(std::move(settings), std::move(sink)), current_(std::move(current)) {}

private:
    std::expected<std::pair<HomeAuthorization, home_service::HomePacketContext>, ServiceError> session_of(
        const ma::AdmissionEntryPtr&) override {
        auto client = current_ ? current_() : std::nullopt;
        if (!client || !client->admitted) return std::unexpected(state_error(kNoHomeSessionText));
        return std::pair{client->authorization,
                         home_packet_context(client->admitted->tunnel_ipv4, client->admitted->tunnel_ipv6,
                                             client->admitted->policy)};
    }

    // The service's current authorization must still be the batch's.
    std::expected<void, ServiceError> still_current(const HomeBatchSession& session, std::string_view missing,
                                                    std::string_view changed) const {
        auto client = current_();
        if (!client) return std::unexpected(security_error(missing));
        if (client->authorization.shared() != session.bound.authorization.shared())
            return std::unexpected(security_error(changed));
        return {};
    }

    std::expected<ValidatedPacket, ServiceError> admission_step(const HomeBatchSession& session,
                                                                const ma::AdmissionEntryPtr&,
                                                                const packets::ParsedTunnelPacket& packet,
                                                                bool&) override {
        if (auto same =
                still_current(session, kHomePacketMissingAuthorizationText, kHomePacketAuthorizationChangedText);
            !same)
            return std::unexpected(std::move(same.error()));
        return check_lease(session, packet, HomePacketDirection::ToClient);
    }

    rt::Task<HomeDeliveryOutcome> hand_over(const HomeBatchSession& session, const ma::AdmissionEntryPtr&,
                                            const ValidatedPacket& packet) override {
        if (auto matches = packets::validated_packet_matches(packet, session.bound.authorization.shared(),
                                                             direction_code(HomePacketDirection::ToClient));
            !matches)
            co_return std::unexpected(std::move(matches.error()));
        if (auto same = still_current(session, kHomeTunAuthorizationChangedText, kHomeTunAuthorizationChangedText);
            !same)
            co_return std::unexpected(std::move(same.error()));
        rt::Task<HomeDeliveryOutcome> writing =
            sink().deliver_to_client(session.bound.authorization, packet.packet.bytes);
        co_return co_await std::move(writing);
    }

    CurrentClient current_;
};

// A Home host: packets from its clients.
class HostDelivery final : public HomeDeliveryCore {
public:
    HostDelivery(HomeDeliverySettings settings, ma::AdmissionContextPtr admission, std::shared_ptr<HomePacketSink> sink)
        : HomeDeliveryCore(std::move(settings), std::move(sink)), admission_(std::move(admission)) {}

private:
    std::expected<std::pair<HomeAuthorization, home_service::HomePacketContext>, ServiceError> session_of(
        const ma::AdmissionEntryPtr& peer) override {
        if (!peer || !peer->home()) return std::unexpected(security_error(kLeaseNotHomeText));
        auto lease = home_packet_context(*peer);
        if (!lease) return std::unexpected(std::move(lease.error()));
        return std::pair{peer->home()->authorization, std::move(*lease)};
    }

    std::expected<ValidatedPacket, ServiceError> admission_step(const HomeBatchSession& session,
                                                                const ma::AdmissionEntryPtr& peer,
                                                                const packets::ParsedTunnelPacket& packet,
                                                                bool& confirmed) override {
        if (!peer->home()) return std::unexpected(security_error(kLeaseNotHomeText));
        if (peer->home()->authorization.shared() != session.bound.authorization.shared())
            return std::unexpected(security_error(kHomePacketAuthorizationChangedText));
        auto validated = check_lease(session, packet, HomePacketDirection::FromClient);
        if (!validated || confirmed) return validated;
        if (!admission_) return std::unexpected(state_error(kGatewayAdmissionUnavailableText));
        if (auto current = ma::home_admission::confirm_home_lease(*admission_, peer); !current)
            return std::unexpected(std::move(current.error()));
        confirmed = true;
        return validated;
    }

    rt::Task<HomeDeliveryOutcome> hand_over(const HomeBatchSession& session, const ma::AdmissionEntryPtr& peer,
                                            const ValidatedPacket& packet) override {
        const auto& expected = session.bound.authorization.shared();
        if (auto matches =
                packets::validated_packet_matches(packet, expected, direction_code(HomePacketDirection::FromClient));
            !matches)
            co_return std::unexpected(std::move(matches.error()));
        if (auto owned = packets::validated_packet_authorization_matches(packet, expected); !owned)
            co_return std::unexpected(std::move(owned.error()));
        rt::Task<HomeDeliveryOutcome> feeding =
            sink().deliver_from_client(*peer, session.bound.authorization, packet.packet);
        co_return co_await std::move(feeding);
    }

    ma::AdmissionContextPtr admission_;
};

class TunHomeSink final : public HomePacketSink {
public:
    TunHomeSink(std::shared_ptr<InboundPacketDevice> device, rt::CancellationToken shutdown)
        : device_(std::move(device)), shutdown_(std::move(shutdown)) {}

    rt::Task<HomeDeliveryOutcome> deliver_to_client(const HomeAuthorization& authorization,
                                                    std::span<const std::uint8_t> packet) override {
        // A device with room takes the packet at once, the common case: the
        // authorization's looks before and after stand in for a guarded run.
        if (std::optional<ServiceError> refused = ma::home_authorization::home_flow_first_look(authorization))
            co_return std::unexpected(std::move(*refused));
        if (std::optional<std::expected<void, ServiceError>> written = device_->try_write_packet(packet)) {
            if (!*written) co_return std::unexpected(std::move(written->error()));
            if (std::optional<ServiceError> ended = ma::home_authorization::home_flow_ended(authorization))
                co_return std::unexpected(std::move(*ended));
            co_return true;
        }
        rt::Task<HomeDeliveryOutcome> writing = write(packet);
        rt::Task<HomeDeliveryOutcome> guarded =
            ma::home_authorization::run_home_flow_authorized(authorization, std::move(writing));
        co_return co_await std::move(guarded);
    }

    rt::Task<HomeDeliveryOutcome> deliver_from_client(const ma::AdmissionEntry&, const HomeAuthorization&,
                                                      const packets::ParsedTunnelPacket&) override {
        co_return std::unexpected(state_error(kNoHomeForwardingText));
    }

private:
    rt::Task<HomeDeliveryOutcome> write(std::span<const std::uint8_t> packet) {
        std::optional<std::expected<void, ServiceError>> written = device_->try_write_packet(packet);
        if (!written) {
            rt::Task<void> stopping = shutdown_.cancelled();
            rt::Task<std::expected<void, ServiceError>> writing = device_->write_packet(packet);
            auto woke = co_await rt::random_select(std::move(stopping), std::move(writing));
            if (woke.index() == 0) co_return false;
            written = std::move(std::get<1>(woke));
        }
        if (!*written) co_return std::unexpected(std::move(written->error()));
        co_return true;
    }

    std::shared_ptr<InboundPacketDevice> device_;
    rt::CancellationToken shutdown_;
};

}  // namespace

home_service::HomePacketContext home_packet_context(const home_service::IpAddress& tunnel_ipv4,
                                                    const home_service::IpAddress& tunnel_ipv6,
                                                    const home_helper::HomeNetworkPolicy& policy) {
    home_service::HomePacketContext lease;
    if (tunnel_ipv4.is_v4()) lease.tunnel_ipv4 = tunnel_ipv4.to_v4();
    if (tunnel_ipv6.is_v6()) lease.tunnel_ipv6 = tunnel_ipv6.to_v6();
    lease.virtual_endpoints = policy.virtual_dns_endpoints;
    const home_service::IpAddress host = asio::ip::address_v4(ma::kVpnGatewayAddress.octets());
    if (std::find(lease.virtual_endpoints.begin(), lease.virtual_endpoints.end(), host) ==
        lease.virtual_endpoints.end())
        lease.virtual_endpoints.push_back(host);
    if (policy.routes)
        lease.admitted_routes = home_helper::protocol::range_set_from_prefixes(std::span(*policy.routes));
    lease.other_resolvers_permitted = policy.dns_kind != home_helper::HomeDnsKind::Strict;
    return lease;
}

std::expected<home_service::HomePacketContext, ServiceError> home_packet_context(const ma::AdmissionEntry& entry) {
    const auto& home = entry.home();
    if (!home || !home->admission || !home->admission->policy())
        return std::unexpected(state_error(kHomeLeaseWithoutPolicyText));
    return home_packet_context(asio::ip::address_v4(entry.tunnel_ipv4().octets()),
                               asio::ip::address_v6(entry.tunnel_ipv6().bytes()), *home->admission->policy());
}

std::shared_ptr<HomePacketSink> tun_home_sink(std::shared_ptr<InboundPacketDevice> device,
                                              rt::CancellationToken shutdown) {
    return std::make_shared<TunHomeSink>(std::move(device), std::move(shutdown));
}

HomeBatchBinder engine_home_batch_binder(std::shared_ptr<const mesh::MeshEngine> engine) {
    return [engine = std::move(engine)](
               const HomeAuthorization& authorization,
               const mesh::EngineMessage& message) -> std::expected<BoundHomeBatch, ServiceError> {
        auto live = home::resolve_live_home_endpoint(*engine, message.sender, message.delivery.session);
        if (!live) return std::unexpected(std::move(live.error()));
        auto keep = std::make_shared<home::LiveHomeEndpoint>(std::move(*live));
        return BoundHomeBatch{authorization.with_endpoint(keep->record->endpoint()), keep};
    };
}

std::shared_ptr<HomeBatchDelivery> home_client_batch_delivery(
    HomeDeliverySettings settings, std::function<std::optional<home::HomeClientAuthorization>()> current,
    std::shared_ptr<HomePacketSink> sink) {
    return std::make_shared<ClientDelivery>(std::move(settings), std::move(current), std::move(sink));
}

std::shared_ptr<HomeBatchDelivery> home_host_batch_delivery(HomeDeliverySettings settings,
                                                            ma::AdmissionContextPtr admission,
                                                            std::shared_ptr<HomePacketSink> sink) {
    return std::make_shared<HostDelivery>(std::move(settings), std::move(admission), std::move(sink));
}

}  // namespace korvane::mesh_vpn::service::loop
