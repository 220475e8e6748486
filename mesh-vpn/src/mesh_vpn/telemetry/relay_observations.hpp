// The relays' word on this identity: the bandwidth assignment each relay the
// client is connected to last reported, and the rule that turns an
// assignment into a verdict on whether the relays deny this identity any
// service. The status hub keeps one table as a section of its own and the
// verdict as its relay-access watch; the mesh engine's relay event handler
// opens, closes and records through the hub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/runtime/clock.hpp"
#include "relay/pow/difficulty.hpp"

namespace korvane::mesh_vpn::telemetry {

// The assignment of the relay client's "VPN bandwidth assignment changed"
// event, per relay. Only the class and the three rates decide the verdict;
// the engine logs the rest.
struct RelayAssignment {
    std::uint16_t assignment_class = 0;
    std::uint16_t detail = 0;
    std::uint64_t assigned_bytes_per_second = 0;
    std::uint64_t upload_bytes_per_second = 0;
    std::uint64_t download_bytes_per_second = 0;
    bool cooperative_pacing = false;
    std::uint64_t assignment_generation = 0;
    std::uint32_t work_quantum_bytes = 0;
    relay::pow::Difficulty difficulty{};
    friend bool operator==(const RelayAssignment&, const RelayAssignment&) = default;
};

enum class RelayAccessVerdict : std::uint8_t {
    Unchanged,
    // Class 1 with all three rates 0.
    Revoked,
    // Classes 2 to 5.
    Restored,
};

RelayAccessVerdict relay_access_verdict(const RelayAssignment& assignment);

// What a relay last assigned; kept from its first assignment on.
struct RelayObservation {
    std::uint16_t assignment_class = 0;
    std::uint16_t detail = 0;
    // When the assignment came, for classes 2 and above.
    std::optional<platform::runtime::Instant> assigned_at;
    friend bool operator==(const RelayObservation&, const RelayObservation&) = default;
};

// The observed relays by name (compared byte for byte), at most `capacity`
// of them; a relay is observed from its open until its close, with no
// observation until its first assignment.
class RelayObservationTable {
public:
    std::uint64_t capacity() const { return capacity_; }
    // Stores the capacity and makes room for that many more entries when
    // the table has less.
    void set_capacity(std::uint64_t capacity);

    // Whether the relay is observed, already or now; false when the table
    // is full.
    bool open(std::string_view relay);
    void close(std::string_view relay);
    // Replaces the relay's observation; false (nothing changes) when the
    // relay is not observed.
    bool record(std::string_view relay, const RelayAssignment& assignment, platform::runtime::Instant now);

    std::size_t size() const { return observations_.size(); }
    bool observed(std::string_view relay) const;
    // The relay's observation: none when it is not observed or has had no
    // assignment yet.
    std::optional<RelayObservation> observation(std::string_view relay) const;

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, std::optional<RelayObservation>, NameHash, std::equal_to<>> observations_;
    std::uint64_t capacity_ = 0;
};

}  // namespace korvane::mesh_vpn::telemetry
