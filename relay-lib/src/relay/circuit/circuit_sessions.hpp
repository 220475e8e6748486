// The session handles of verified circuits: whether a circuit's stored set
// of hop sessions is still valid (and ending it when it is not), the
// circuit's first relay, and the send slot that binds a send to a target
// over the circuit's sessions and to the first relay's difficulty policy.
// The session layer sends only through a valid set; the network layer asks
// for the first relay to find the connection to write to. Any task may call
// these; two tasks may both find a set invalid and both reset it, the second
// reset then doing nothing.
#pragma once

#include "platform/text/kept_text.hpp"
#include "platform/text/shared_text.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/circuit_session_set.hpp"
#include "relay/circuit/send_slot_error.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::relay::circuit {

// Path element 1's identity of a stored, live circuit with at least two
// path elements, shared with the circuit's record.
std::optional<platform::text::SharedText> circuit_first_hop(const CircuitManager& manager, std::string_view id);
// A relay's identity copied out from under a table's lock, in place when
// it has at most 48 characters (an identity text has 43).
using KeptRelayText = platform::text::KeptText<48>;
// Whether that first hop is `relay`, compared in place: none when the
// circuit has none.
std::optional<bool> circuit_first_hop_is(const CircuitManager& manager, std::string_view id, std::string_view relay);

// The circuit's stored set while it is valid: the circuit is stored and
// live, its path is the set's path, the set was verified at the circuit's
// current revision and every hop session is usable now. An invalid set is
// reset on the way and null returned.
std::shared_ptr<CircuitSessionSet> circuit_session_handle(CircuitManager& manager, std::string_view id);

bool circuit_has_session(CircuitManager& manager, std::string_view id);

// Takes the circuit's set out of `circuit_sessions` and `session_deadlines`
// and clears its `active` flag; whether there was one.
bool invalidate_circuit_session(CircuitManager& manager, std::string_view id);

// Ends the circuit's session: when a set was invalidated, the circuit's
// verified targets are forgotten, its revision advances (so a verification
// in flight fails) and every waiter of `change_notify` is woken.
void reset_circuit_session(CircuitManager& manager, std::string_view id);

// The network layer's check of a live session it prepared over circuit `id`
// with `sessions`: false once the set was invalidated, the circuit is gone
// or retired, or a hop session is no longer usable (then, when the set is
// still the circuit's stored one, the circuit's session is reset first).
bool check_prepared_session(CircuitManager& manager, std::string_view id, const CircuitSessionSet& sessions);

// A send slot to `target` over the circuit's valid sessions, under the
// owner's attachment at the first relay. The base difficulty must be valid
// and the circuit's last relay attached to the target in the route graph.
std::expected<CircuitSendSlot, SendSlotError> select_circuit_send_slot(CircuitManager& manager, std::string_view id,
                                                                       std::string_view target,
                                                                       const pow::Difficulty& base_difficulty);

}  // namespace korvane::relay::circuit
