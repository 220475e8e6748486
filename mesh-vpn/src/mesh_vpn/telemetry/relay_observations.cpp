#include "mesh_vpn/telemetry/relay_observations.hpp"

#include <algorithm>

namespace korvane::mesh_vpn::telemetry {

RelayAccessVerdict relay_access_verdict(const RelayAssignment& assignment) {
    const std::uint16_t kind = assignment.assignment_class;
    if (kind == 1 && assignment.assigned_bytes_per_second == 0 && assignment.upload_bytes_per_second == 0 &&
        assignment.download_bytes_per_second == 0) {
        return RelayAccessVerdict::Revoked;
    }
    if (kind >= 2 && kind <= 5) return RelayAccessVerdict::Restored;
    return RelayAccessVerdict::Unchanged;
}

void RelayObservationTable::set_capacity(std::uint64_t capacity) {
    capacity_ = capacity;
    // The entries the table takes before it next grows.
    const double slots = static_cast<double>(observations_.bucket_count()) * observations_.max_load_factor();
    const double room = std::max(0.0, slots - static_cast<double>(observations_.size()));
    if (room < static_cast<double>(capacity)) {
        observations_.reserve(observations_.size() + static_cast<std::size_t>(capacity));
    }
}

bool RelayObservationTable::open(std::string_view relay) {
    if (observations_.find(relay) != observations_.end()) return true;
    if (observations_.size() >= capacity_) return false;
    observations_.emplace(std::string(relay), std::nullopt);
    return true;
}

void RelayObservationTable::close(std::string_view relay) {
    if (auto it = observations_.find(relay); it != observations_.end()) observations_.erase(it);
}

bool RelayObservationTable::record(std::string_view relay, const RelayAssignment& assignment,
                                   platform::runtime::Instant now) {
    auto it = observations_.find(relay);
    if (it == observations_.end()) return false;
    it->second = RelayObservation{
        .assignment_class = assignment.assignment_class,
        .detail = assignment.detail,
        .assigned_at = assignment.assignment_class >= 2 ? std::optional(now) : std::nullopt,
    };
    return true;
}

bool RelayObservationTable::observed(std::string_view relay) const {
    return observations_.find(relay) != observations_.end();
}

std::optional<RelayObservation> RelayObservationTable::observation(std::string_view relay) const {
    auto it = observations_.find(relay);
    return it == observations_.end() ? std::nullopt : it->second;
}

}  // namespace korvane::mesh_vpn::telemetry
