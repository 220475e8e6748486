#include "mesh_vpn/service/home/presence_answer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "mesh_vpn/admission/home_admission/admission_record.hpp"
#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/mesh/engine/underlay_policy.hpp"
#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::service::home {

namespace rt = platform::runtime;
using errors::ServiceError;
using platform::logging::field;

namespace {

std::unexpected<ServiceError> security(std::string_view text) {
    return std::unexpected(ServiceError{ServiceError::Security{std::string(text)}});
}

std::unexpected<ServiceError> io_failure(int number) {
    return std::unexpected(ServiceError{ServiceError::Io{errors::IoError::from_errno(number)}});
}

// Steps 2 to 6 of the answer: every check, and the probe clock last.
std::expected<void, ServiceError> check_presence_probe(admission::AdmissionContext& context,
                                                       const admission::AuthenticatedIdentity& client,
                                                       const vpn_messages::HomePresenceProbe& probe) {
    namespace authz = admission::home_authorization;
    // The client's listed admission; whether it is still active is step 4's
    // question, so a silent client hears that its lease is no longer
    // current.
    admission::AdmissionEntryPtr entry;
    {
        std::shared_lock lock(context.table_mutex());
        const auto& identities = context.table_locked().identities;
        const auto found = identities.find(client.text());
        if (found != identities.end()) entry = found->second;
    }
    if (!entry || !entry->home()) return security(kPresenceNotAuthorizedText);
    const admission::HomeAdmissionLease& lease = *entry->home();
    const std::shared_ptr<admission::home_admission::HomeAdmissionRecord> record =
        admission::home_admission::home_admission_record(*entry);
    if (!record || record->session_id() != probe.session_id.bytes() ||
        lease.authorization.home_session_id() != probe.session_id.bytes())
        return security(kPresenceNotAuthorizedText);
    if (auto current = authz::check_home_authorization_current(lease.authorization); !current) return current;

    {
        std::shared_lock lock(context.table_mutex());
        const auto& identities = context.table_locked().identities;
        const auto found = identities.find(client.text());
        if (found == identities.end() || found->second != entry) return security(kPresenceLeaseNotCurrentText);
        if (!admission::is_admission_current(*entry, admission::admission_clock_millis(context)))
            return security(kPresenceLeaseNotCurrentText);
        if (auto current = authz::check_home_authorization_current(lease.authorization); !current) return current;
    }

    {
        std::shared_lock lock(context.policy_mutex());
        const auto& policy = context.home_host_policy_locked();
        if (!policy || !probe.address.is_v4() || policy->generation.value != lease.authorization.policy_generation())
            return security(kPresenceNotAuthorizedText);
        bool inside = false;
        for (const auto& network : policy->approved_networks)
            inside = inside || mesh::route_contains(network, probe.address);
        if (!inside) return security(kPresenceNotAuthorizedText);
    }

    const rt::Instant now = context.clock().now();
    auto& clock = record->presence_clock();
    std::lock_guard lock(clock.mutex);
    std::optional<rt::Instant>& last = clock.last;
    if (last) {
        const rt::Duration elapsed = now > *last ? now - *last : rt::Duration::zero();
        if (elapsed < kPresenceProbeSpacing) return security(kPresenceRateExceededText);
    }
    last = now;
    return {};
}

// One datagram of the nonce from a fresh socket on 0.0.0.0, any port.
std::expected<void, ServiceError> send_presence_nonce(const vpn_messages::HomePresenceProbe& probe) {
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return io_failure(errno);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int number = errno;
        ::close(socket);
        return io_failure(number);
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(probe.port);
    const auto bytes = probe.address.to_v4().to_bytes();
    std::memcpy(&target.sin_addr.s_addr, bytes.data(), bytes.size());
    const auto& nonce = probe.nonce.bytes();
    const ssize_t sent = ::sendto(socket, nonce.data(), nonce.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&target), sizeof target);
    const int number = errno;
    ::close(socket);
    if (sent < 0) return io_failure(number);
    if (static_cast<std::size_t>(sent) != nonce.size()) return io_failure(EMSGSIZE);
    return {};
}

}  // namespace

rt::Task<std::expected<void, ServiceError>> answer_presence_probe(admission::AdmissionContextPtr context,
                                                                  admission::AuthenticatedIdentity client,
                                                                  vpn_messages::HomePresenceProbe probe) {
    const std::string identity = identity::shorten_display_text(client.text());
    if (auto checked = check_presence_probe(*context, client, probe); !checked) {
        KLOG_INFO(kHomeLogTarget, "Home presence probe refused", field("identity", identity),
                  field("error", errors::to_string(checked.error())));
        co_return checked;
    }
    auto sent = send_presence_nonce(probe);
    if (!sent) co_return sent;
    KLOG_INFO(kHomeLogTarget, "Home presence probe answered", field("identity", identity));
    co_return sent;
}

}  // namespace korvane::mesh_vpn::service::home
