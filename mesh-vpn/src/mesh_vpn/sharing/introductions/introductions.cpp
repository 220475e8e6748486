/*
 * Keeps introduction requests moving from registration through resends to giving up. A new ask is
 * registered and sent at once, or its transfer is refused; later the link loop sleeps until the
 * earliest deadline and then runs the expiry, which resends or drops what is due. Requests live in
 * a table keyed by id, with a second index ordered by deadline, and the two must change together.
 * Sending happens in spawned tasks, so neither registration nor expiry waits for the network.
 */
#include "mesh_vpn/sharing/introductions/introductions.hpp"

#include "mesh_vpn/vpn_messages/home_directory.hpp"
#include "platform/logging/logger.hpp"
#include "relay/api/transfer_id.hpp"

namespace korvane::mesh_vpn::sharing::introductions {

namespace {

namespace rt = platform::runtime;
using platform::logging::field;

std::chrono::nanoseconds clock_now(const LinkContext& link) {
    return link.clock->now().time_since_epoch();
}

}  // namespace

void handle_introduction_request(LinkContext& link, IntroductionAsk ask) {
    const auto now = clock_now(link);
    auto registered = register_introduction(link.introductions, now, std::move(ask.recipient), ask.transfer);
    if (!registered) {
        link.sharing->refuse_transfer(link.session_generation, ask.transfer, kNoIntroductionReason);
        return;
    }
    send_introduction_request(link, registered->first, registered->second);
}

void send_introduction_request(LinkContext& link, const std::string& recipient, const RequestId& request) {
    auto encoded = vpn_messages::encode_introduction_request(request, recipient);
    if (!encoded) {
        KLOG_ERROR(link::kLinkLogTarget, "Home introduction request could not be encoded",
                   field("error", static_cast<unsigned>(encoded.error())));
        return;
    }
    // The task owns the encoded bytes and its own hold on the mesh, so it needs nothing from the
    // link context once spawned.
    link.introduction_tasks.spawn(introduction_send_task(link.mesh, link.host_identity, std::move(*encoded)));
}

rt::Task<void> introduction_send_task(std::shared_ptr<SharingMesh> mesh, std::string host,
                                      std::vector<std::uint8_t> encoded) {
    auto send = mesh->send_circuit_only(std::move(host), std::move(encoded));
    auto sent = co_await std::move(send);
    if (!sent)
        KLOG_WARN(link::kLinkLogTarget, "Home introduction request could not reach the host",
                  field("error", errors::to_string(sent.error())));
}

void expire_introductions(LinkContext& link) {
    for (auto& due : take_due_introductions(link.introductions, clock_now(link))) {
        if (due.resend) {
            send_introduction_request(link, due.recipient, due.request);
        } else {
            KLOG_INFO(link::kLinkLogTarget, "Home host did not answer an introduction request",
                      field("transfer", relay::api::format_transfer_id(due.transfer)));
        }
    }
}

std::vector<DueIntroduction> take_due_introductions(IntroductionRequests& table, std::chrono::nanoseconds now) {
    std::vector<DueIntroduction> due;
    while (!table.deadlines.empty()) {
        const auto first = table.deadlines.begin();
        // The key orders by seconds, nanoseconds and then sequence, so requests with equal
        // deadlines come out in the order they were numbered.
        const auto [seconds, nanos, sequence] = first->first;
        // A deadline equal to now is due: the key (5, 250000000, n) is taken once now reaches 5.25
        // s.
        if (std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos) > now) break;
        // The id is copied because erasing the index entry invalidates the iterator.
        const RequestId id = first->second;
        table.deadlines.erase(first);
        const auto found = table.requests.find(id);
        // An index entry whose request has already gone is dropped here without a result.
        if (found == table.requests.end()) continue;
        IntroductionRequest& request = found->second;
        if (request.sends < kIntroductionAttempts) {
            ++request.sends;
            // The new sequence and deadline must be set before deadline_key builds the index
            // entry. The deadline counts from now and so lies after it, which keeps this loop from
            // taking the same request twice.
            request.sequence = ++table.sequence;
            request.deadline = now + kIntroductionDeadline;
            table.deadlines.emplace(deadline_key(request), id);
            due.push_back(DueIntroduction{
                .resend = true, .recipient = request.recipient, .request = id, .transfer = request.transfer});
        } else {
            // With the limit of 3, a request found at 2 sends is raised to 3 and sent again; found
            // at 3, it ends here. The transfer id is copied out before the erase destroys the
            // request.
            due.push_back(
                DueIntroduction{.resend = false, .recipient = {}, .request = id, .transfer = request.transfer});
            table.requests.erase(found);
        }
    }
    return due;
}

std::optional<std::chrono::nanoseconds> first_introduction_deadline(const IntroductionRequests& table) {
    if (table.deadlines.empty()) return std::nullopt;
    const auto [seconds, nanos, sequence] = table.deadlines.begin()->first;
    return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

}  // namespace korvane::mesh_vpn::sharing::introductions
