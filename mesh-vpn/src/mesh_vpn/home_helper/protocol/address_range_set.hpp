// Sorted sets of merged address ranges, for testing many addresses against
// a fixed or admitted address space: whether a relay lies inside the
// admitted Home routes, and whether the prefixes of one list overlap. Built
// once from prefixes or ranges and shared by copying the handle; a
// membership test is one binary search and allocates nothing. The helper
// service and korvane-host use the same operations.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "mesh_vpn/home_helper/policy_validation.hpp"

namespace korvane::mesh_vpn::home_helper::protocol {

// Immutable. Ranges are ordered by family (IPv4 first), then first address;
// no two ranges of one family share an address. Ranges that only touch (one
// ends at n, the next starts at n + 1) stay separate.
class AddressRangeSet {
public:
    // The empty set: contains nothing.
    AddressRangeSet();

    std::span<const AddressRange> ranges() const { return *ranges_; }

private:
    friend AddressRangeSet address_range_set(std::span<const AddressRange> ranges);
    explicit AddressRangeSet(std::shared_ptr<const std::vector<AddressRange>> ranges) : ranges_(std::move(ranges)) {}

    std::shared_ptr<const std::vector<AddressRange>> ranges_;
};

// Sorts the ranges and merges those of one family that overlap. Each range
// must hold first <= last.
AddressRangeSet address_range_set(std::span<const AddressRange> ranges);

// The set of the prefixes' ranges (`range_of` of each). Prefix lengths must
// be within their family (0..32, 0..128).
AddressRangeSet range_set_from_prefixes(std::span<const IpNetwork> prefixes);
AddressRangeSet range_set_from_prefixes(const std::array<IpNetwork, 2>& prefixes);
AddressRangeSet range_set_from_prefixes(const std::array<IpNetwork, 9>& prefixes);

bool range_set_contains(const AddressRangeSet& set, const IpAddress& address);
// The same for an address given as its family and its value as a number of
// that family (`address_value`).
bool range_set_contains(const AddressRangeSet& set, bool v6, unsigned __int128 value);

// True when two prefixes of the same family share an address; false for
// fewer than two prefixes.
bool has_overlapping_networks(std::span<const IpNetwork> prefixes);

}  // namespace korvane::mesh_vpn::home_helper::protocol
