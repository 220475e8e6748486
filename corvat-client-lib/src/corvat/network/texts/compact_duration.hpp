// The compact form in which the network layer's texts give a time limit:
// each unit from days down to nanoseconds that is not zero, largest first,
// separated by spaces ("15s", "1m 30s", "2s 500ms"); "0s" for none.
#pragma once

#include <string>

#include "platform/runtime/clock.hpp"

namespace korvane::corvat::network::texts {

// A negative duration is shown as "0s".
std::string compact_duration(platform::runtime::Duration duration);

}  // namespace korvane::corvat::network::texts
