// Single-kind errors of the relay transport's peer-session and owned
// senders: a packet that was refused, or that missed its deadline, before
// anything reached the wire. The senders retry on some of them, so callers
// look for them along an error's chain of causes. Also the final failure a
// peer-session send reports to its caller.
#pragma once

#include "relay/errors/any_error.hpp"

#include <string>
#include <string_view>

namespace korvane::relay::transport {

// The peer session stopped being the current one while the packet waited.
struct SessionChanged {};
// A signed peer-session packet's deadline passed before emission.
struct SignedSessionPacketExpired {};
// A signed live-session packet's deadline passed before the write completed.
struct OwnedSendExpired {};
// A live-session send did not complete within its time limit.
struct OwnedSendTimedOut {};

// The transport failure that stopped a packet before emission; it is also
// the error's cause.
struct PreEmissionFailure {
    AnyError source;
};

// A peer-session send gave up after its third failure before anything was
// written; the last failure is the cause.
struct PrewriteRetryLimitReached {
    AnyError source;
};

// How a peer-session send failed, as its caller gets it: the whole text of
// the failure and its causes, and whether the send gave up before any byte
// of the packet was written (the caller may then send the payload another
// way without a duplicate reaching the peer).
struct SessionSendError {
    std::string text;
    bool nothing_written = false;
};

std::string_view to_string(SessionChanged);
std::string_view to_string(SignedSessionPacketExpired);
std::string_view to_string(OwnedSendExpired);
std::string_view to_string(OwnedSendTimedOut);
std::string to_string(const PreEmissionFailure& error);
// "peer session prewrite retry limit reached: " and the cause's text.
std::string to_string(const PrewriteRetryLimitReached& error);
inline const std::string& to_string(const SessionSendError& error) {
    return error.text;
}

std::string_view debug_form(SessionChanged);
std::string_view debug_form(SignedSessionPacketExpired);
std::string_view debug_form(OwnedSendExpired);
std::string_view debug_form(OwnedSendTimedOut);
std::string debug_form(const PreEmissionFailure& error);
std::string debug_form(const PrewriteRetryLimitReached& error);
std::string debug_form(const SessionSendError& error);

inline const AnyError* error_source(const PreEmissionFailure& error) {
    return &error.source;
}
inline const AnyError* error_source(const PrewriteRetryLimitReached& error) {
    return &error.source;
}

}  // namespace korvane::relay::transport
