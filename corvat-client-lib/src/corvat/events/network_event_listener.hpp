// What the application gives the network layer for each local identity it
// registers: a listener for the identity's events, log lines and delivery
// outcomes (`NetworkEventListener`), and later a receive handler for the
// messages that arrive for it (`IdentityReceiver`). The network layer calls
// the listener only from its event dispatcher, one call at a time, never
// from a network task; a call that blocks delays the calls behind it and
// one that throws is counted and forgotten. The receive handler is called
// by the identity's live receive worker, one message at a time and in the
// order they came: a slow handler holds back only its own identity's
// messages, and one that throws ends that worker (reported, and the next
// message gets a new one).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvat/events/network_event.hpp"
#include "corvat/events/prepared_peer_session.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/text/shared_text.hpp"

namespace korvane::corvat::events {

// A message for the application, addressed to a registered identity (or to
// every one when `recipient` is empty).
struct InboundMessage {
    std::string sender;
    std::string recipient;
    std::vector<std::uint8_t> content;
};

// Data a peer sent to a registered identity (or to every one when `target`
// is empty).
struct ReceivedData {
    std::string sender;
    std::string target;
    std::vector<std::uint8_t> data;
};

// How a reliably sent message ended.
enum class DeliveryStatus : std::uint8_t {
    Complete = 0,      // sent, and no acknowledgement was asked for
    Acknowledged = 1,  // the peer acknowledged it
    GivenUp = 2,       // no acknowledgement came in time
};

class NetworkEventListener {
public:
    virtual ~NetworkEventListener() = default;
    // Whether the application took the message.
    virtual bool on_message(InboundMessage message) = 0;
    virtual void on_data(ReceivedData data) = 0;
    virtual void on_event(const NetworkEvent& event) = 0;
    virtual void on_log(const std::string& text) = 0;
    virtual void on_delivery_status(std::span<const std::uint8_t> message_key, DeliveryStatus status) = 0;
    // Right after each `RoutesReady`.
    virtual void on_routes_ready() = 0;
};

// A payload a peer sent over its live session with the identity, admitted
// by the identity's download pacing.
struct ReceivedMessage {
    // The sender's identity text; on the live path, shared with the session
    // it came over.
    platform::text::SharedText sender;
    std::vector<std::uint8_t> payload;
    // When the message stops being worth handling.
    std::optional<platform::runtime::Instant> deadline;
    // The session it came over, to answer on or to check later.
    PreparedPeerSession session;
};

class IdentityReceiver {
public:
    virtual ~IdentityReceiver() = default;
    virtual void on_receive(ReceivedMessage message) = 0;
};

}  // namespace korvane::corvat::events
