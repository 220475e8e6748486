// Reliable delivery as the network manager's scheduler reaches it: the
// expiry of acknowledgement attempts, queued messages made due when their
// route came back, the retry pass, and when delivery work is next due.
// Every registered identity still wants circuits. A relay client passes
// these as `NetworkOptions::delivery_hooks`.
#pragma once

#include <memory>

#include "corvat/network/delivery_hooks.hpp"

namespace korvane::corvat::delivery {

std::shared_ptr<network::DeliveryHooks> reliable_delivery_hooks();

}  // namespace korvane::corvat::delivery
