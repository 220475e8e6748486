#include "corvat/network/receiver/live/endpoints/staged_endpoints.hpp"

#include <random>
#include <utility>

#include "platform/runtime/select.hpp"
#include "relay/session/replay_window.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network::receiver::live {
namespace {

namespace rt = platform::runtime;

bool coin_flip() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return (generator() & 1u) != 0;
}

rt::Task<void> record_removed(rt::watch::Receiver<bool>& watch) {
    static_cast<void>(co_await watch.changed());
}

}  // namespace

rt::Task<EndpointWatchResult> watch_staged_endpoint(EndpointWatcher watcher) {
    const relay::session::ReplayWindow& replay = watcher.session->replay_window();
    if (coin_flip()) {
        co_await rt::select(relay::session::await_session_replay_release(replay), record_removed(watcher.record_watch));
    } else {
        co_await rt::select(record_removed(watcher.record_watch), relay::session::await_session_replay_release(replay));
    }
    co_return std::move(watcher.result);
}

bool stage_under_endpoint(StagedEndpoints& endpoints, const EndpointKey& key, std::uint64_t sequence) {
    const auto found = endpoints.find(key);
    if (found == endpoints.end()) return false;
    found->second.staged_frames.insert(sequence);
    return true;
}

EndpointWatcher add_staged_endpoint(StagedEndpoints& endpoints, const EndpointKey& key, std::uint64_t record_number,
                                    std::uint64_t sequence, std::string identity, std::uint64_t lane_generation,
                                    std::shared_ptr<relay::session::AuthenticatedSession> session) {
    auto [record_watch, watched] = rt::watch::channel(false);
    StagedEndpoint record{key, record_number, std::move(record_watch), {sequence}};
    endpoints.insert_or_assign(key, std::move(record));
    return EndpointWatcher{
        .result = {std::move(identity), lane_generation, key, record_number},
        .record_watch = std::move(watched),
        .session = std::move(session),
    };
}

void unstage_from_endpoint(StagedEndpoints& endpoints, const EndpointKey& key, std::uint64_t sequence) {
    const auto found = endpoints.find(key);
    if (found == endpoints.end()) return;
    found->second.staged_frames.erase(sequence);
    if (found->second.staged_frames.empty()) endpoints.erase(found);
}

std::optional<std::set<std::uint64_t>> take_retired_endpoint(StagedEndpoints& endpoints,
                                                             const EndpointWatchResult& result) {
    const auto found = endpoints.find(result.key);
    if (found == endpoints.end() || found->second.record_number != result.record_number) return std::nullopt;
    std::set<std::uint64_t> staged = std::move(found->second.staged_frames);
    endpoints.erase(found);
    return staged;
}

}  // namespace korvane::corvat::network::receiver::live
