// The packet devices an attached VPN service runs with: the TUN device and
// the user-space gateway (a service without a device has none). Besides the
// Home operations of every device (`home::HomeAdmissionDevice`: the TUN
// device keeps their defaults, which refuse) a device gives the device
// ingress its packet source, the service loop the place accepted packets
// go, the service loop it runs under (`run_packet_loop`: the common service
// loop over its inbound side by default; the user-space gateway runs its
// own packet loop), and stops what it runs when the service ends
// (`shutdown_packet_device`: at once with success by default).
//
// The user-space gateway's stop ends its Home forwarders: the whole
// forwarder table is taken out under its lock (leaving it empty), every
// forwarder's Home authorization and token is cancelled, and only then is
// each forwarder in turn awaited: its authorization retired, its stack task
// taken out of its slot and joined. The first join that fails gives State
// "Home forwarder join failed: " and the join error; later ones are
// ignored. No lock is held across a wait.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "mesh_vpn/admission/context/admission_table.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/service/home/home_session.hpp"
#include "mesh_vpn/service/ingress/device_ingress.hpp"
#include "mesh_vpn/service/loop/service_loop.hpp"
#include "mesh_vpn/tun/tun_device.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.hpp"
#include "mesh_vpn/userspace_gateway/packet_loop.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::attached {

inline constexpr std::string_view kForwarderJoinFailedPrefix = "Home forwarder join failed: ";

enum class PacketDeviceKind : std::uint8_t { Tun, UserspaceGateway };

// Whether a device of `kind` retires Home admissions itself: only the
// user-space gateway does (the others keep the refusing default).
constexpr bool retires_home_admissions(PacketDeviceKind kind) {
    return kind == PacketDeviceKind::UserspaceGateway;
}

class AttachedPacketDevice : public home::HomeAdmissionDevice {
public:
    virtual PacketDeviceKind kind() const = 0;
    // Whether the device retires Home admissions itself (the default
    // `retire_home_admission` refuses).
    bool retires_home_admissions() const { return attached::retires_home_admissions(kind()); }
    // The source the device ingress reads; `current_handles` gives the Home
    // client authorization pair the service runs under now (none outside a
    // Home client session). Asked once per service.
    virtual ingress::IngressDevice ingress_source(std::function<ingress::PacketHandles()> current_handles) = 0;
    // Where the service loop writes accepted packets.
    virtual std::shared_ptr<loop::InboundPacketDevice> inbound_packets() = 0;
    // The service loop over this device, with `context` as the service
    // built it.
    virtual platform::runtime::Task<std::expected<void, errors::ServiceError>> run_packet_loop(
        loop::ServiceLoopContext context);
    // Stops what the device runs for the service.
    virtual platform::runtime::Task<std::expected<void, errors::ServiceError>> shutdown_packet_device();
};

// The TUN device: packets read from and written to the tunnel interface.
class TunPacketDevice final : public AttachedPacketDevice {
public:
    explicit TunPacketDevice(std::shared_ptr<tun::TunDevice> device);
    PacketDeviceKind kind() const override { return PacketDeviceKind::Tun; }
    ingress::IngressDevice ingress_source(std::function<ingress::PacketHandles()> current_handles) override;
    std::shared_ptr<loop::InboundPacketDevice> inbound_packets() override;
    const std::shared_ptr<tun::TunDevice>& device() const { return device_; }

private:
    std::shared_ptr<tun::TunDevice> device_;
    std::shared_ptr<loop::InboundPacketDevice> inbound_;
};

// The user-space gateway: the Home forwarders of its registry. Its packet
// source, packet targets, Home batch binding and admission preparation come
// from the gateway's start; its service loop is the gateway's packet loop
// (`run_userspace_gateway_packet_loop`) over its targets.
class UserspaceGatewayDevice final : public AttachedPacketDevice {
public:
    using PrepareAdmission = std::function<platform::runtime::Task<std::expected<void, errors::ServiceError>>(
        mesh_vpn::admission::AdmissionEntryPtr)>;
    struct Parts {
        std::shared_ptr<userspace_gateway::home_forwarder::HomeForwarderRegistry> registry;
        std::function<ingress::IngressDevice()> ingress;
        std::shared_ptr<userspace_gateway::GatewayPacketTargets> targets;
        // How a Home batch is bound to the peer session it came over.
        loop::HomeBatchBinder bind;
        // Unset: the default refusal.
        PrepareAdmission prepare;
    };
    explicit UserspaceGatewayDevice(Parts parts);

    PacketDeviceKind kind() const override { return PacketDeviceKind::UserspaceGateway; }
    ingress::IngressDevice ingress_source(std::function<ingress::PacketHandles()> current_handles) override;
    std::shared_ptr<loop::InboundPacketDevice> inbound_packets() override;
    platform::runtime::Task<std::expected<void, errors::ServiceError>> run_packet_loop(
        loop::ServiceLoopContext context) override;
    platform::runtime::Task<std::expected<void, errors::ServiceError>> prepare_home_admission(
        mesh_vpn::admission::AdmissionEntryPtr entry) override;
    platform::runtime::Task<std::expected<void, errors::ServiceError>> retire_home_admission(
        mesh_vpn::admission::AdmissionEntryPtr entry) override;
    platform::runtime::Task<std::expected<void, errors::ServiceError>> shutdown_packet_device() override;
    const Parts& parts() const { return parts_; }

private:
    Parts parts_;
};

// The user-space gateway's stop over its forwarder table.
platform::runtime::Task<std::expected<void, errors::ServiceError>> shutdown_packet_device(
    userspace_gateway::home_forwarder::HomeForwarderTable& table);

}  // namespace korvane::mesh_vpn::service::attached
