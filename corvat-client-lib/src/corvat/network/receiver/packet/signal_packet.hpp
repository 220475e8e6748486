// What the receivers do with a signalling packet addressed to a local
// identity: data goes to the identity's listener, call signals reach the
// application as the text "SIGNAL:" and the signal's compact JSON form,
// stream frames are kept in the identity's stream state under their alias,
// and media is never delivered. Undeliverable packets are dropped without
// an event of their own; the only texts are those of the deliveries.
//
// `handle_signal_packet` takes a packet as a routed message carried it (its
// data and stream frames still sealed to the target identity);
// `deliver_live_packet` takes one already opened by a live session.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/task.hpp"
#include "relay/api/data_packet.hpp"
#include "relay/circuit/call_signal.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::receiver {

inline constexpr std::string_view kSignalTextPrefix = "SIGNAL:";

// Whether the packet was delivered. Data and stream frames are opened with
// the target identity's key first; an empty, unregistered target or a
// packet that does not open is dropped.
platform::runtime::Task<bool> handle_signal_packet(NetworkManager& manager, std::string sender, std::string target,
                                                   relay::api::DecodedDataPacket packet);

// Whether the packet was delivered: data handed to the listener, a signal
// taken by the application, a stream frame retained.
platform::runtime::Task<bool> deliver_live_packet(NetworkManager& manager, std::string sender, std::string target,
                                                  relay::api::DecodedDataPacket packet);

// "SIGNAL:" and the signal's JSON form, as an inbound message from `sender`
// to `target`; whether the application took it.
platform::runtime::Task<bool> deliver_signal_text(NetworkManager& manager, std::string sender, std::string target,
                                                  const relay::circuit::CallSignal& signal);

}  // namespace korvane::corvat::network::receiver
