/*
 * Turns prefixes or ranges into sorted lists of merged ranges and answers membership with a binary
 * search. Building sorts by family and first address, then joins overlapping neighbours; the
 * lookup relies on both that order and the ranges being disjoint. The check for overlapping
 * prefixes sorts its own unmerged ranges, because merging would hide the collisions it looks for.
 */
#include "mesh_vpn/home_helper/protocol/address_range_set.hpp"

#include <algorithm>
#include <tuple>

namespace korvane::mesh_vpn::home_helper::protocol {

namespace {

bool range_order(const AddressRange& a, const AddressRange& b) {
    return std::tie(a.v6, a.first, a.last) < std::tie(b.v6, b.first, b.last);
}

std::vector<AddressRange> ranges_of(std::span<const IpNetwork> prefixes) {
    std::vector<AddressRange> ranges;
    ranges.reserve(prefixes.size());
    for (const auto& prefix : prefixes)
        ranges.push_back(range_of(prefix));
    return ranges;
}

// Default-constructed sets share this one vector, so their handle is never null and `ranges()` can
// dereference it unchecked.
const std::shared_ptr<const std::vector<AddressRange>>& no_ranges() {
    static const auto empty = std::make_shared<const std::vector<AddressRange>>();
    return empty;
}

}  // namespace

AddressRangeSet::AddressRangeSet() : ranges_(no_ranges()) {}

AddressRangeSet address_range_set(std::span<const AddressRange> ranges) {
    std::vector<AddressRange> sorted(ranges.begin(), ranges.end());
    std::sort(sorted.begin(), sorted.end(), range_order);
    std::vector<AddressRange> merged;
    for (const auto& range : sorted) {
        if (!merged.empty() && overlaps(merged.back(), range)) {
            merged.back().last = std::max(merged.back().last, range.last);
        } else {
            merged.push_back(range);
        }
    }
    return AddressRangeSet(std::make_shared<const std::vector<AddressRange>>(std::move(merged)));
}

AddressRangeSet range_set_from_prefixes(std::span<const IpNetwork> prefixes) {
    return address_range_set(ranges_of(prefixes));
}

AddressRangeSet range_set_from_prefixes(const std::array<IpNetwork, 2>& prefixes) {
    return range_set_from_prefixes(std::span<const IpNetwork>(prefixes));
}

AddressRangeSet range_set_from_prefixes(const std::array<IpNetwork, 9>& prefixes) {
    return range_set_from_prefixes(std::span<const IpNetwork>(prefixes));
}

bool range_set_contains(const AddressRangeSet& set, const IpAddress& address) {
    return range_set_contains(set, address.is_v6(), address_value(address));
}

bool range_set_contains(const AddressRangeSet& set, bool v6, unsigned __int128 value) {
    const auto ranges = set.ranges();
    // The first range whose (family, first) is greater than the address's;
    // the family decides first, then one comparison of the numbers.
    const auto after = std::partition_point(ranges.begin(), ranges.end(), [&](const AddressRange& range) {
        return range.v6 != v6 ? range.v6 < v6 : range.first <= value;
    });
    if (after == ranges.begin()) return false;
    const auto& candidate = *std::prev(after);
    // The family test matters when an IPv6 address precedes every IPv6 range: the candidate is
    // then the last IPv4 range, and ::1, numerically 1, would pass the comparison alone.
    return candidate.v6 == v6 && value <= candidate.last;
}

bool has_overlapping_networks(std::span<const IpNetwork> prefixes) {
    auto ranges = ranges_of(prefixes);
    std::sort(ranges.begin(), ranges.end(), range_order);
    return std::adjacent_find(ranges.begin(), ranges.end(), [](const AddressRange& earlier, const AddressRange& later) {
               return earlier.v6 == later.v6 && earlier.last >= later.first;
           }) != ranges.end();
}

}  // namespace korvane::mesh_vpn::home_helper::protocol
