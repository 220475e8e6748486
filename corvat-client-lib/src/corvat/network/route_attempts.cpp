#include "corvat/network/route_attempts.hpp"

#include <vector>

namespace korvane::corvat::network {

std::size_t IdentityPairHash::operator()(const IdentityPair& pair) const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(8 + pair.first.size() + pair.second.size());
    const auto length = static_cast<std::uint64_t>(pair.first.size());
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    bytes.insert(bytes.end(), pair.first.begin(), pair.first.end());
    bytes.insert(bytes.end(), pair.second.begin(), pair.second.end());
    return hash_.hash_bytes(bytes);
}

}  // namespace korvane::corvat::network
