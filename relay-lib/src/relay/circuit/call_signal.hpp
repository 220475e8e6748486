// Call signals that peers exchange as ordinary text messages: a call
// request (with or without video), its acceptance or rejection, and its end.
// The signal is the one a data packet carries (`api::packet::SignalKind`);
// this gives its compact JSON form. The network layer puts the "SIGNAL:"
// prefix in front when it sends one and recognises received texts by it.
#pragma once

#include "relay/api/data_packet.hpp"

#include <string>

namespace korvane::relay::circuit {

// `Request` {video}, `Accept`, `Reject` or `End`.
using CallSignal = api::packet::SignalKind;

// Appends the signal's compact JSON form to `out`: {"Request":{"video":true}}
// or {"Request":{"video":false}}, "Accept", "Reject" or "End" (JSON strings,
// quotation marks included). Cannot fail.
void encode_call_signal(const CallSignal& signal, std::string& out);

}  // namespace korvane::relay::circuit
