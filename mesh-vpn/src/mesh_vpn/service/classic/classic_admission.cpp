#include "mesh_vpn/service/classic/classic_admission.hpp"

#include <openssl/crypto.h>

#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "mesh_vpn/admission/classic/classic_admission.hpp"
#include "platform/logging/logger.hpp"
#include "relay/crypto/secret_bytes.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::classic {

namespace {

namespace rt = platform::runtime;
namespace ma = mesh_vpn::admission;
namespace pa = mesh_vpn::admission::password_access;
using errors::ServiceError;
using platform::logging::field;
using vpn_messages::Bytes;

std::unexpected<ServiceError> security(std::string text) {
    return std::unexpected(ServiceError{ServiceError::Security{std::move(text)}});
}

std::unexpected<ServiceError> state(std::string text) {
    return std::unexpected(ServiceError{ServiceError::State{std::move(text)}});
}

// The password bytes of a request, wiped in place once taken.
void wipe_password(std::string& password) {
    if (password.capacity() > 0) OPENSSL_cleanse(password.data(), password.capacity());
    password.clear();
}

std::expected<void, ServiceError> check_lists(const ma::HomeDeviceAccessLists* lists,
                                              const ma::AuthenticatedIdentity& sender) {
    if (!lists) return {};
    const auto& key = sender.key().bytes();
    const bool refused =
        (lists->allow_in_force && !lists->allow.contains(key)) || (lists->deny_in_force && lists->deny.contains(key));
    if (refused) return security("identity is not allowed");
    return {};
}

bool same_proof(const std::optional<pa::PasswordProof>& a, const std::optional<pa::PasswordProof>& b) {
    return a && b && a->generation == b->generation && relay::crypto::constant_time_equal(a->digest, b->digest);
}

std::vector<ma::ClientRoute> client_routes(const std::vector<platform::records::IpNetwork>& routes) {
    std::vector<ma::ClientRoute> out;
    out.reserve(routes.size());
    for (const auto& route : routes) {
        ma::ClientRoute client;
        client.prefix = route.prefix_length;
        if (route.address.is_v4()) {
            client.family = tcpip::ip_wire::IpVersion::Ipv4;
            client.address = tcpip::ip_wire::Ipv4Address::from_u32(route.address.to_v4().to_uint());
        } else {
            client.family = tcpip::ip_wire::IpVersion::Ipv6;
            client.address = tcpip::ip_wire::Ipv6Address(route.address.to_v6().to_bytes());
        }
        out.push_back(client);
    }
    return out;
}

std::expected<Bytes, ServiceError> encode_acceptance(ma::Ipv4Address ipv4, ma::Ipv6Address ipv6) {
    const platform::records::IpAddress v4(asio::ip::address_v4(ipv4.to_u32()));
    const platform::records::IpAddress v6(asio::ip::address_v6(ipv6.bytes()));
    return vpn_messages::encode_vpn_admission_acceptance(v4, v6, kAcceptedText);
}

// The password step: the proof the admission holds (none without a
// verifier), or the refusal.
rt::Task<std::expected<std::optional<pa::PasswordProof>, ServiceError>> check_password(
    ma::AdmissionContextPtr context, ma::AuthenticatedIdentity sender, std::optional<config::SecretText> password) {
    const auto& protection = context->protection();
    if (!pa::has_password_verifier(*protection)) co_return std::nullopt;
    std::optional<pa::PasswordProof> stored;
    if (const auto live = ma::find_current_admission(*context, sender)) stored = live->password_proof();
    auto verify = pa::verify_access_password(protection, sender, std::move(password), stored);
    password.reset();
    auto checked = co_await std::move(verify);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    switch (checked->outcome) {
        case pa::PasswordCheckOutcome::NotRequired: co_return std::nullopt;
        case pa::PasswordCheckOutcome::Accepted: co_return checked->proof;
        case pa::PasswordCheckOutcome::Missing:
            co_return security("authentication required; enter the VPN host password");
        case pa::PasswordCheckOutcome::Rejected:
            co_return security("authentication failed; check the VPN host password");
        case pa::PasswordCheckOutcome::Limited:
            co_return security("too many failed password attempts; try again later");
        case pa::PasswordCheckOutcome::Unavailable: break;
    }
    co_return state("VPN host password verifier is unavailable");
}

// The lease step's answer, and whether the table changed.
struct LeaseOutcome {
    std::expected<Bytes, ServiceError> answer;
    bool changed = false;
};

// Under the table's write lock: the lists tested again (a client taken off
// them while its password was checked is not admitted), idle leases swept,
// the client's live lease reused or a new address leased. A new lease is
// inserted only once its acceptance is encoded.
LeaseOutcome take_lease(ma::AdmissionContext& context, const ma::AuthenticatedIdentity& sender,
                        const std::vector<ma::ClientRoute>& routes, const std::optional<pa::PasswordProof>& proof) {
    LeaseOutcome outcome{Bytes{}, false};
    ma::AdmissionTableWrite table(context);
    if (auto allowed = check_lists(context.device_access_lists().get(), sender); !allowed) {
        outcome.answer = std::unexpected(std::move(allowed.error()));
        return outcome;
    }
    const std::uint64_t now = ma::admission_clock_millis(context);
    outcome.changed = ma::sweep_idle_admissions(*table, now);

    if (const auto found = table->identities.find(sender.text()); found != table->identities.end()) {
        const ma::AdmissionEntryPtr entry = found->second;
        // A lease granted against the password serves only the same proof;
        // one granted without serves no admission that holds a proof.
        const bool keep = entry->password_proof() ? same_proof(entry->password_proof(), proof) : !proof;
        if (keep) {
            auto reused = ma::classic::reuse_live_classic_lease(*entry, routes, now);
            if (!reused) {
                outcome.answer = std::unexpected(std::move(reused.error()));
                return outcome;
            }
            if (*reused) {
                outcome.answer = encode_acceptance((*reused)->ipv4, (*reused)->ipv6);
                return outcome;
            }
        }
        ma::evict_admission(*table, entry);
        outcome.changed = true;
    }

    auto address = ma::allocate_vpn_host_address(context.address_pool());
    if (!address) {
        outcome.answer = state("VPN host address pool is exhausted");
        return outcome;
    }
    auto entry = std::make_shared<ma::AdmissionEntry>(sender, std::move(*address), routes, proof, now);
    outcome.answer = encode_acceptance(entry->tunnel_ipv4(), entry->tunnel_ipv6());
    // Dropping the entry gives its address back to the pool.
    if (!outcome.answer) {
        outcome.answer = state("VPN host generated an invalid lease");
        return outcome;
    }
    ma::insert_admission(*table, entry);
    outcome.changed = true;
    return outcome;
}

rt::Task<std::expected<Bytes, ServiceError>> decide(ClassicAdmissionJob& job) {
    std::optional<config::SecretText> password = std::move(job.password);
    job.password.reset();
    if (auto listed = check_lists(job.context->device_access_lists().get(), job.sender); !listed) {
        co_return std::unexpected(std::move(listed.error()));
    }
    auto check = check_password(job.context, job.sender, std::move(password));
    password.reset();
    auto proof = co_await std::move(check);
    if (!proof) co_return std::unexpected(std::move(proof.error()));

    const auto routes = client_routes(job.routes);
    auto outcome = take_lease(*job.context, job.sender, routes, *proof);
    if (outcome.changed) ma::notify_admission_changed(*job.context);
    co_return std::move(outcome.answer);
}

}  // namespace

ClassicAdmissionJob classic_admission_job(ma::AuthenticatedIdentity sender,
                                          vpn_messages::VpnConnectionRequest&& request, ma::AdmissionContextPtr context,
                                          ClassicReplySend reply, std::shared_ptr<telemetry::StatusHub> hub) {
    std::optional<config::SecretText> password;
    if (!request.password.empty()) password.emplace(request.password);
    wipe_password(request.password);
    return ClassicAdmissionJob{std::move(sender),  std::move(request.routes), std::move(password),
                               std::move(context), std::move(reply),          std::move(hub)};
}

ClassicReplySend mesh_reply_send(std::shared_ptr<mesh::MeshEngine> engine) {
    return [engine = std::move(engine)](mesh::PeerIdentity peer, std::vector<std::uint8_t> payload) {
        return mesh::send_circuit_only(engine, peer, std::move(payload));
    };
}

std::size_t classic_admission_lane(ma::AdmissionContext& context, const ma::AuthenticatedIdentity& sender) {
    if (ma::find_current_admission(context, sender)) return kLiveLeaseLane;
    if (pa::has_password_verifier(*context.protection())) return kPasswordAdmissionLane;
    return kFreshAdmissionLane;
}

std::optional<ma::AuthenticatedIdentity> classic_batch_sender(const mesh::EngineMessage& message,
                                                              telemetry::StatusHub& hub) {
    auto key = relay::crypto::parse_identity_public_key(message.sender);
    if (message.delivery.authenticated && key) return ma::AuthenticatedIdentity(std::move(*key));
    telemetry::count_dropped_packet(hub);
    const ServiceError refused{
        ServiceError::Security{"VPN packet batch did not arrive over an authenticated peer session"}};
    KLOG_WARN(kClassicLogTarget, "VPN packet batch dropped", field("sender", message.sender),
              field("error", errors::to_string(refused)));
    return std::nullopt;
}

rt::Task<ClassicHandling> handle_classic_admission(mesh::EngineMessage message, const ClassicGateway& gateway,
                                                   admission::AdmissionLanes& lanes) {
    auto decoded = vpn_messages::decode_vpn_control_message(message.payload);
    const auto drop = [&](std::string_view text, const ServiceError* error) {
        telemetry::count_dropped_packet(*gateway.hub);
        if (error) {
            KLOG_WARN(kClassicLogTarget, text, field("sender", message.sender),
                      field("error", errors::to_string(*error)));
        } else {
            KLOG_WARN(kClassicLogTarget, text, field("sender", message.sender));
        }
    };
    if (!decoded) {
        drop("VPN control message dropped", &decoded.error());
        co_return ClassicConsumed{};
    }
    if (std::holds_alternative<vpn_messages::NotVpnControl>(*decoded)) co_return ClassicHandBack{std::move(message)};
    auto* request = std::get_if<vpn_messages::VpnConnectionRequest>(&*decoded);
    if (!request) {
        drop("unexpected VPN control message", nullptr);
        co_return ClassicConsumed{};
    }

    // Lists, limits and leases are keyed by the sender: only a sender that
    // its peer session authenticated gets that far.
    auto key = relay::crypto::parse_identity_public_key(message.sender);
    if (!message.delivery.authenticated || !key) {
        wipe_password(request->password);
        const ServiceError refused{
            ServiceError::Security{"VPN connection request did not arrive over an authenticated peer session"}};
        drop("VPN control message dropped", &refused);
        co_return ClassicConsumed{};
    }
    ma::AuthenticatedIdentity sender(std::move(*key));

    std::size_t lane = admission::kClassicRefusalLane;
    rt::Task<void> work;
    if (gateway.context->classic()) {
        lane = classic_admission_lane(*gateway.context, sender);
        work = serve_classic_admission(
            classic_admission_job(std::move(sender), std::move(*request), gateway.context, gateway.reply, gateway.hub));
    } else {
        wipe_password(request->password);
        work = refuse_classic_admission(ClassicRefusalJob{std::move(sender), gateway.reply, gateway.hub});
    }
    if (!admission::try_dispatch_admission_lane(lanes, lane, std::move(work))) {
        telemetry::count_dropped_packet(*gateway.hub);
        KLOG_WARN(kClassicLogTarget, "VPN admission lane busy", field("sender", message.sender), field("lane", lane));
    }
    co_return ClassicConsumed{};
}

rt::Task<void> serve_classic_admission(ClassicAdmissionJob job) {
    auto decision = decide(job);
    std::expected<Bytes, ServiceError> answer = co_await std::move(decision);
    if (!answer) {
        const ServiceError error = std::move(answer.error());
        telemetry::count_dropped_packet(*job.hub);
        KLOG_WARN(kClassicLogTarget, "VPN client admission rejected", field("sender", job.sender.text()),
                  field("error", errors::to_string(error)));
        const auto* refused = std::get_if<ServiceError::Security>(&error.kind);
        answer =
            vpn_messages::encode_vpn_admission_refusal(refused ? std::string_view(refused->text) : kNotValidatedText);
    }
    if (!answer) {
        telemetry::count_dropped_packet(*job.hub);
        KLOG_WARN(kClassicLogTarget, "VPN admission response encoding failed", field("sender", job.sender.text()),
                  field("error", errors::to_string(answer.error())));
        co_return;
    }
    auto send = job.reply(job.sender.key().bytes(), std::move(*answer));
    auto sent = co_await std::move(send);
    if (!sent) {
        telemetry::count_dropped_packet(*job.hub);
        KLOG_WARN(kClassicLogTarget, "VPN admission response failed", field("sender", job.sender.text()),
                  field("error", errors::to_string(sent.error())));
    }
}

rt::Task<void> refuse_classic_admission(ClassicRefusalJob job) {
    telemetry::count_dropped_packet(*job.hub);
    KLOG_WARN(kServiceLogTarget, "classic VPN admission refused", field("sender", job.sender.text()));
    auto refusal = vpn_messages::encode_vpn_admission_refusal(kHomeOnlyText);
    if (!refusal) {
        KLOG_WARN(kServiceLogTarget, "VPN admission refusal encoding failed", field("sender", job.sender.text()),
                  field("error", errors::to_string(refusal.error())));
        co_return;
    }
    auto send = job.reply(job.sender.key().bytes(), std::move(*refusal));
    auto sent = co_await std::move(send);
    if (!sent) {
        KLOG_WARN(kServiceLogTarget, "VPN admission refusal failed", field("sender", job.sender.text()),
                  field("error", errors::to_string(sent.error())));
    }
}

}  // namespace korvane::mesh_vpn::service::classic
