// What peers send the service loop, as arbitrary payloads: the first byte
// picks the service's role (client, Home host, classic gateway) and
// whether the message came over an authenticated peer session; the rest is
// the payload, handed to the loop from the configured gateway on a client
// (which holds a Home authorization from it) and from a client holding a
// lease on a host (a classic lease on a classic gateway, a Home lease on a
// Home host). The loop sorts it, checks a batch's sender and packets and
// delivers them to a recording device. Whatever the bytes, the loop ends
// with a clear error once its queue closes, every packet it wrote passed
// the tunnel checks, and every packet of a batch is written or counted as
// dropped.
#include "platform/runtime/clock.hpp"

#include <cstdlib>
#include <memory>

#include "harness/fuzz_seeds.hpp"
#include "mesh_vpn/admission/context/admission_table.hpp"
#include "mesh_vpn/admission/home_admission/admission_record.hpp"
#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "mesh_vpn/service/loop/home_batch_delivery.hpp"
#include "mesh_vpn/service/loop/service_loop.hpp"
#include "mesh_vpn/service/packets/tunnel_packet.hpp"
#include "mesh_vpn/vpn_messages/home_control.hpp"
#include "mesh_vpn/vpn_messages/vpn_control.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/crypto/identity_key.hpp"
#include "support/home_lan_policy.hpp"
#include "support/service_inbox.hpp"
#include "support/tunnel_packets.hpp"

namespace {

namespace rt = korvane::platform::runtime;
namespace ma = korvane::mesh_vpn::admission;
namespace loop = korvane::mesh_vpn::service::loop;
namespace messages = korvane::mesh_vpn::vpn_messages;
using korvane::fuzz::Input;

constexpr std::uint16_t kMtu = 1400;
constexpr std::uint8_t kClient = 3;  // holds 10.77.0.2 on a host

void require(bool holds) {
    if (!holds) std::abort();
}

ma::AuthenticatedIdentity client_identity() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(kClient);
    return ma::AuthenticatedIdentity(korvane::relay::crypto::IdentityKey::from_seed(seed).public_key());
}

// The client's classic lease, the first address of the pool.
void admit_client(ma::AdmissionContext& context) {
    auto lease = ma::allocate_vpn_host_address(context.address_pool());
    require(lease.has_value());
    auto entry =
        std::make_shared<ma::AdmissionEntry>(client_identity(), std::move(*lease), std::vector<ma::ClientRoute>{},
                                             std::nullopt, ma::admission_clock_millis(context));
    {
        ma::AdmissionTableWrite table(context);
        ma::insert_admission(*table, entry);
    }
}

std::array<std::uint8_t, 16> home_id() {
    std::array<std::uint8_t, 16> id{};
    id.fill(kClient);
    return id;
}

// The client's Home lease on a Home host, the first address of the pool.
void admit_home_client(ma::AdmissionContext& context, const std::shared_ptr<rt::ManualClock>& clock) {
    namespace authz = ma::home_authorization;
    authz::HomeLeaseRecord record;
    record.home_session_id = home_id();
    auto admitted = std::make_shared<ma::home_admission::HomeAdmissionRecord>(
        messages::HomeAdmissionRequest{.attempt_id = *korvane::mesh_vpn::home::HomeAttemptId::require(home_id())},
        record.home_session_id, 0, korvane::test_support::home_lan_policy());
    auto address = ma::allocate_vpn_host_address(context.address_pool());
    require(address.has_value());
    auto lease = std::make_shared<ma::HomeAdmissionLease>(ma::HomeAdmissionLease{
        authz::create_active_home_authorization(clock, record, {clock->now() + std::chrono::hours(1), {}}), false,
        std::nullopt, std::make_shared<ma::AddressLease>(std::move(*address)), std::move(admitted)});
    auto entry = std::make_shared<ma::AdmissionEntry>(client_identity(), lease, ma::admission_clock_millis(context));
    ma::AdmissionTableWrite table(context);
    ma::insert_admission(*table, entry);
}

// A host's sink that takes every Home packet into the recording device.
class RecordingHomeSink final : public loop::HomePacketSink {
public:
    explicit RecordingHomeSink(std::shared_ptr<korvane::test_support::RecordingPacketDevice> device)
        : device_(std::move(device)) {}
    rt::Task<loop::HomeDeliveryOutcome> deliver_to_client(const loop::HomeAuthorization&,
                                                          std::span<const std::uint8_t>) override {
        co_return false;
    }
    rt::Task<loop::HomeDeliveryOutcome> deliver_from_client(
        const ma::AdmissionEntry&, const loop::HomeAuthorization&,
        const korvane::mesh_vpn::service::packets::ParsedTunnelPacket& packet) override {
        rt::Task<std::expected<void, korvane::mesh_vpn::errors::ServiceError>> writing =
            device_->write_packet(packet.bytes);
        auto written = co_await std::move(writing);
        co_return written.has_value();
    }

private:
    std::shared_ptr<korvane::test_support::RecordingPacketDevice> device_;
};

Input packet(std::string_view from, std::string_view to, std::size_t data) {
    return korvane::test_support::ipv4_packet(from, to, 17, korvane::test_support::udp_datagram(4000, 5000, data));
}

Input with_header(std::uint8_t header, Input payload) {
    payload.insert(payload.begin(), header);
    return payload;
}

struct Harness {
    rt::Runtime runtime{rt::Runtime::current_thread("inbound-fuzz")};
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    ma::AdmissionContextPtr classic;
    ma::AdmissionContextPtr home;
    // The client's Home authorization from its host (10.77.0.2 on the LAN).
    std::optional<korvane::mesh_vpn::service::home::HomeClientAuthorization> client_home;

    Harness() {
        korvane::mesh_vpn::config::AppConfig config;
        config.host_access = korvane::mesh_vpn::config::HostAccessMode::lan_only;
        classic = ma::new_admission_context(config, true, ma::password_access::new_password_protection(clock), clock);
        home = ma::new_admission_context(config, false, ma::password_access::new_password_protection(clock), clock);
        admit_client(*classic);
        admit_home_client(*home, clock);
        client_home.emplace(korvane::mesh_vpn::service::home::HomeClientAuthorization{
            ma::home_authorization::create_active_home_authorization(clock, {},
                                                                     {clock->now() + std::chrono::hours(1), {}}),
            korvane::test_support::home_lan_acceptance("10.77.0.2", "fd77:a4c1:5e29::2", kClient)});
    }
};

Harness& harness() {
    static Harness made;
    return made;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    std::vector<Input> out;
    const std::vector<Input> packets{packet("10.77.0.2", "192.168.1.4", 40),   packet("10.77.0.9", "192.168.1.4", 40),
                                     packet("10.77.0.2", "8.8.8.8", 100),      packet("10.77.0.2", "192.168.50.10", 40),
                                     packet("192.168.50.10", "10.77.0.2", 40), packet("10.77.0.1", "10.77.0.2", 40)};
    const auto batch = *messages::encode_vpn_batch(packets);
    const messages::HomeAdmissionRequest request{
        .attempt_id = mesh_vpn::home::HomeAttemptId::require(std::array<std::uint8_t, 16>{1}).value(),
        .directory_revision = 0};
    const auto home_request = *messages::encode_home_request(request);
    const auto refusal = *messages::encode_vpn_admission_refusal("no");
    const Input pairing{0, 0, 0, 0, 'R', 'L', 'P', 'A', 1, 2, 3};
    for (std::uint8_t role = 0; role < 3; ++role) {
        const auto header = static_cast<std::uint8_t>(role | 0x80);
        out.push_back(with_header(header, batch));
        out.push_back(with_header(header, home_request));
        out.push_back(with_header(header, refusal));
        out.push_back(with_header(header, pairing));
    }
    out.push_back(with_header(2, batch));  // a classic gateway's batch without a session
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& made = harness();
    const std::uint8_t header = data[0];
    const Input payload(data + 1, data + size);

    const auto role = static_cast<loop::ServiceRole>((header & 0x3) % 3);
    auto hub = korvane::mesh_vpn::telemetry::new_status_hub();
    auto device = std::make_shared<korvane::test_support::RecordingPacketDevice>();
    korvane::test_support::ServiceInbox inbox;
    const std::string client = client_identity().text();
    inbox.push(client, payload, (header & 0x80) != 0);
    inbox.close();

    rt::CancellationToken shutdown;
    loop::ServiceLoopContext context;
    context.shutdown = shutdown;
    context.inbox = &inbox.inbox;
    context.role = role;
    context.hub = hub;
    context.device = device;
    context.mtu = kMtu;
    context.gateway_identity = client;
    if (role == loop::ServiceRole::ClassicGateway) {
        context.gateway_admission = made.classic;
        context.classic = korvane::mesh_vpn::service::classic::ClassicGateway{made.classic, nullptr, hub};
    } else if (role == loop::ServiceRole::HomeHost) {
        context.gateway_admission = made.home;
        context.home_batches = loop::home_host_batch_delivery(loop::HomeDeliverySettings{hub, kMtu, shutdown, nullptr},
                                                              made.home, std::make_shared<RecordingHomeSink>(device));
    } else {
        context.home_batches = loop::home_client_batch_delivery(
            loop::HomeDeliverySettings{hub, kMtu, shutdown, nullptr}, [&made] { return made.client_home; },
            loop::tun_home_sink(device, shutdown));
    }
    auto ended = made.runtime.block_on(loop::run_service_loop_task(std::move(context)));
    require(ended.has_value());
    // Nothing ends the loop but its closed queue or, on a client, an answer
    // of a Home admission it does not run.
    require(!ended->has_value());
    const auto text = korvane::mesh_vpn::errors::to_string(ended->error());
    require(text == "service state error: mesh incoming queue closed" ||
            text == "security validation failed: Unexpected Home admission");

    // Lanes were drained, so the admission tasks' counts are in too.
    const auto snapshot = korvane::mesh_vpn::telemetry::read_status_snapshot(*hub);
    require(snapshot.packets_received == device->count());
    for (const auto& written : device->written) {
        const auto parsed = korvane::mesh_vpn::service::packets::parse_tunnel_packet(
            written, kMtu, korvane::mesh_vpn::service::packets::PacketOrigin::RemotePeer);
        require(parsed.has_value());
    }
    // A batch: each packet written or counted, once.
    const auto batch = messages::decode_vpn_envelope(payload);
    if (batch && messages::classify_vpn_control(payload) == messages::VpnControlClass::NotVpnControl &&
        !loop::is_pairing_frame(payload) && !messages::decode_home_control(payload))
        require(device->count() + snapshot.packets_dropped == batch->size());
    return 0;
}
