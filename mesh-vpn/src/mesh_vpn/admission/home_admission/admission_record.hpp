// What a Home admission keeps beside its lease: the request it was admitted
// with and the last renewal request (both without the access password),
// its Home session, policy generation, mode and DNS choice, the client Home
// policy it was granted, and its sharing state. The admission decision compares retried and renewing requests with
// these; a renewal stores its request and hands its sharing values on.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/vpn_messages/home_control.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::mesh_vpn::admission::home_admission {

using HomeIdBytes = std::array<std::uint8_t, 16>;

class HomeAdmissionRecord {
public:
    HomeAdmissionRecord(vpn_messages::HomeAdmissionRequest admitted, HomeIdBytes session_id,
                        std::uint64_t policy_generation,
                        std::shared_ptr<const home_helper::HomeNetworkPolicy> policy = nullptr);
    HomeAdmissionRecord(const HomeAdmissionRecord&) = delete;
    HomeAdmissionRecord& operator=(const HomeAdmissionRecord&) = delete;

    const vpn_messages::HomeAdmissionRequest& admitted() const { return admitted_; }
    const HomeIdBytes& session_id() const { return session_id_; }
    std::uint64_t policy_generation() const { return policy_generation_; }
    home_helper::HomePolicyMode mode() const { return admitted_.mode; }
    bool strict_dns() const { return admitted_.strict_dns; }
    // The client Home policy the admission was granted (what its acceptance
    // carries); null for a record made without it.
    const std::shared_ptr<const home_helper::HomeNetworkPolicy>& policy() const { return policy_; }

    // The stored request with this attempt identifier: the admitted one
    // first, then the last renewal.
    std::optional<vpn_messages::HomeAdmissionRequest> request_for_attempt(const home::HomeAttemptId& attempt) const;
    void store_renewal(vpn_messages::HomeAdmissionRequest request);

    struct Sharing {
        std::uint64_t directory_revision = 0;
        bool hidden = false;
        // The device's directory must be sent again.
        bool resend_directory = false;
    };
    Sharing sharing() const;
    // Clears the resend mark; answers whether it was set.
    bool take_directory_resend();
    // Raises the delivered directory revision to `revision` (never lowers it).
    void raise_directory_revision(std::uint64_t revision);

    // When the session's last presence probe passed its rate check (none
    // before the first); only the presence answer reads and writes it.
    struct PresenceClock {
        std::mutex mutex;
        std::optional<platform::runtime::Instant> last;
    };
    PresenceClock& presence_clock() const { return presence_clock_; }

private:
    friend void publish_sharing_change(class HomeSharingSignal&, HomeAdmissionRecord&, std::uint64_t, bool);

    const vpn_messages::HomeAdmissionRequest admitted_;
    const HomeIdBytes session_id_;
    const std::uint64_t policy_generation_;
    const std::shared_ptr<const home_helper::HomeNetworkPolicy> policy_;
    mutable std::mutex mutex_;
    std::optional<vpn_messages::HomeAdmissionRequest> last_renewal_;
    Sharing sharing_;
    mutable PresenceClock presence_clock_;
};

// The host's sharing watch channel: its version moves on every sharing
// change of an admission, and the sharing view waits on it.
class HomeSharingSignal {
public:
    HomeSharingSignal() : channel_(platform::runtime::watch::channel<std::uint64_t>(0)) {}
    platform::runtime::watch::Receiver<std::uint64_t> subscribe() const { return channel_.first.subscribe(); }
    std::uint64_t version() const { return channel_.first.borrow(); }
    void bump(std::uint64_t by);

private:
    std::pair<platform::runtime::watch::Sender<std::uint64_t>, platform::runtime::watch::Receiver<std::uint64_t>>
        channel_;
};

// A renewal's sharing values: a directory revision older than the recorded
// one marks the directory to be sent again and bumps the channel by 1; else
// a changed hidden flag is recorded and bumps it by 2; else nothing. A newer
// revision is recorded.
void publish_sharing_change(HomeSharingSignal& signal, HomeAdmissionRecord& record, std::uint64_t directory_revision,
                            bool sharing_hidden);

// The Home admission data of an entry, or null for an entry without it (a
// classic lease, or a Home lease made without admission data).
std::shared_ptr<HomeAdmissionRecord> home_admission_record(const AdmissionEntry& entry);

}  // namespace korvane::mesh_vpn::admission::home_admission
