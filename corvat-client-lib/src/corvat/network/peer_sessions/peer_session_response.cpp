#include "corvat/network/peer_sessions/peer_session_response.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_sessions/control_send.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/watch.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network::peer_sessions {

namespace {

namespace rt = platform::runtime;
using relay::session::PeerSessionError;

constexpr std::string_view kTimedOut = "peer session response timed out";

// Completes at the registration's next change, or when its watch goes.
rt::Task<void> registration_changed(rt::watch::Receiver<bool> active) {
    (void)co_await active.changed();
}

// The reply's send within the deadline; none on success, else the text.
rt::Task<std::optional<std::string>> timed_send(std::weak_ptr<NetworkManager> weak, std::shared_ptr<rt::Clock> clock,
                                                rt::Instant deadline, std::string identity,
                                                std::vector<std::uint8_t> reply, std::string peer) {
    auto manager = weak.lock();
    if (!manager) co_return to_string(PeerSessionError{PeerSessionError::Cancelled{}});
    auto send =
        send_peer_session_control(std::move(manager), std::move(identity), std::move(peer), std::move(reply), true);
    auto sent = co_await rt::deadline(*clock, deadline, std::move(send));
    // A send that completes only as the deadline comes did not finish in
    // time either.
    if (!sent || clock->now() >= deadline) co_return std::string(kTimedOut);
    if (!*sent) co_return to_string(sent->error());
    co_return std::nullopt;
}

// One reply: it ends without a word when the registration changes, else
// reports a failure once. The permit goes back when the task ends.
rt::Task<void> run_peer_session_response(std::weak_ptr<NetworkManager> weak, rt::watch::Receiver<bool> active,
                                         rt::SemaphorePermit permit, std::string identity,
                                         std::vector<std::uint8_t> reply, std::string peer) {
    [[maybe_unused]] const auto held = std::move(permit);
    std::shared_ptr<rt::Clock> clock;
    if (auto manager = weak.lock()) clock = manager->clock;
    if (!clock) co_return;
    const rt::Instant deadline = clock->now() + kPeerResponseTimeout;
    auto raced =
        co_await rt::select(registration_changed(std::move(active)),
                            timed_send(weak, clock, deadline, std::move(identity), std::move(reply), std::move(peer)));
    if (raced.index() == 0) co_return;
    const std::optional<std::string>& failure = std::get<1>(raced);
    if (!failure) co_return;
    if (auto manager = weak.lock()) post_network_event(*manager, "Peer session response failed: " + *failure);
}

}  // namespace

bool spawn_peer_session_response(const std::shared_ptr<NetworkManager>& manager, std::string_view key,
                                 const std::shared_ptr<relay::circuit::PeerSessionManager>& token,
                                 std::vector<std::uint8_t> reply, std::string peer) {
    std::shared_ptr<relay::circuit::PeerSessionManager> registration;
    std::optional<rt::watch::Receiver<bool>> active;
    manager->identities.visit(key, [&](const LocalIdentityEntry& entry) {
        registration = entry.peer_sessions;
        active.emplace(entry.active.subscribe());
    });
    if (!registration || !token || registration != token) return false;
    auto permit = manager->peer_response_permits.try_acquire();
    if (!permit) return false;
    manager->peer_response_tasks.spawn(run_peer_session_response(std::weak_ptr<NetworkManager>(manager),
                                                                 std::move(*active), std::move(*permit),
                                                                 std::string(key), std::move(reply), std::move(peer)));
    return true;
}

}  // namespace korvane::corvat::network::peer_sessions
