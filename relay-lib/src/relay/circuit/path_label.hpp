// How a circuit path reads in error texts and logs: each identity cut to its
// first 8 characters (the whole text when shorter), the identities joined by
// "->"; an empty path reads as nothing. The circuit set-up round names the
// path this way when it times out.
#pragma once

#include "relay/dht/node_record.hpp"

#include <span>
#include <string>

namespace korvane::relay::circuit {

inline constexpr std::size_t kPathLabelIdentityBytes = 8;

std::string format_circuit_path(std::span<const std::string> identities);
std::string format_circuit_path(std::span<const dht::NodeRecord> path);

}  // namespace korvane::relay::circuit
