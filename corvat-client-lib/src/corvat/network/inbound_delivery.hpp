// The two roads by which received content reaches the application's
// listeners, both through the event dispatcher and never waiting to queue:
// data a peer sent to an identity (`on_data`), and inbound messages, whose
// listener answers whether it took the message (`on_message`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvat/events/network_event_listener.hpp"
#include "platform/runtime/task.hpp"
#include "relay/circuit/message_dedup_ledger.hpp"

namespace korvane::corvat::network {

struct NetworkManager;

// Hands `data` to the listener of the identity `target` (of every
// registered identity when `target` is empty) in one dispatcher job; true
// once queued. Otherwise posts "RX: data callback dropped for target {}"
// (the target's short form) and returns false.
bool deliver_to_listeners(NetworkManager& manager, std::string_view target, std::vector<std::uint8_t> data,
                          std::string sender);

// Hands `message` to the listener of its recipient (of every registered
// identity when it names none) in one dispatcher job and waits for the
// answer: whether a listener took it. False when no listener is found, the
// dispatcher refuses the job or the job ends without answering.
platform::runtime::Task<bool> deliver_inbound_to_application(NetworkManager& manager, events::InboundMessage message);

// The same for a message whose dedup reservation is `mark`. The mark goes
// with the dispatcher job, not with the caller: the job commits it as soon
// as a listener took the message, before it answers, and drops it when none
// did or the job never runs. So the ledger records exactly what the
// application was handed even when the caller stops waiting (its deadline
// passed, its delivery was ended) once the job is queued; a later copy is
// then already seen rather than handed over again.
platform::runtime::Task<bool> deliver_inbound_to_application(NetworkManager& manager, events::InboundMessage message,
                                                             relay::circuit::DedupReservation mark);

}  // namespace korvane::corvat::network
