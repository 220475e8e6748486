// The sender endpoints of the frames waiting in one lane of the live
// receive staging: per peer session that authenticated staged frames, one
// record of those frames' sequence numbers, and a watcher that reports when
// the session's replay state is retired (the endpoint is gone) or the
// record was removed. The staging drops an endpoint's staged frames as soon
// as it retires instead of handing them to the worker later.
//
// Owned and used by the staging task alone; the only outside input is the
// peer session's retirement, which the watcher task observes.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/hashing/siphash.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "relay/session/authenticated_session.hpp"

namespace korvane::corvat::network::receiver::live {

inline constexpr std::string_view kEndpointsLogTarget = "corvat_client_lib::network::receiver::live::endpoints";

using EndpointKey = relay::session::Bytes32;

struct StagedEndpoint {
    EndpointKey key{};
    // Tells this record from a later one under the same key.
    std::uint64_t record_number = 0;
    // Dropped with the record, which ends its watcher.
    platform::runtime::watch::Sender<bool> record_watch;
    // The sequence numbers of the endpoint's frames still staged.
    std::set<std::uint64_t> staged_frames;
};

using StagedEndpoints = std::unordered_map<EndpointKey, StagedEndpoint, platform::hashing::KeyedHash>;

// What a watcher reports once its endpoint retired or its record went.
struct EndpointWatchResult {
    std::string identity;
    std::uint64_t lane_generation = 0;
    EndpointKey key{};
    std::uint64_t record_number = 0;
};

struct EndpointWatcher {
    EndpointWatchResult result;
    platform::runtime::watch::Receiver<bool> record_watch;
    // The sender's peer session whose retirement retires the endpoint.
    std::shared_ptr<relay::session::AuthenticatedSession> session;
};

// Waits for the first of the session's replay-state release and a change of
// the record watch, starting with one chosen at random.
platform::runtime::Task<EndpointWatchResult> watch_staged_endpoint(EndpointWatcher watcher);

// Adds `sequence` to the endpoint's record; false when the lane has no
// record for the endpoint yet.
bool stage_under_endpoint(StagedEndpoints& endpoints, const EndpointKey& key, std::uint64_t sequence);

// A new record holding `sequence` alone, and the watcher the staging starts
// for it.
EndpointWatcher add_staged_endpoint(StagedEndpoints& endpoints, const EndpointKey& key, std::uint64_t record_number,
                                    std::uint64_t sequence, std::string identity, std::uint64_t lane_generation,
                                    std::shared_ptr<relay::session::AuthenticatedSession> session);

// Removes `sequence` from the endpoint's record, and the record once it
// holds none.
void unstage_from_endpoint(StagedEndpoints& endpoints, const EndpointKey& key, std::uint64_t sequence);

// Takes out the record a watcher reported, when it is still that record:
// the sequence numbers of its staged frames.
std::optional<std::set<std::uint64_t>> take_retired_endpoint(StagedEndpoints& endpoints,
                                                             const EndpointWatchResult& result);

}  // namespace korvane::corvat::network::receiver::live
