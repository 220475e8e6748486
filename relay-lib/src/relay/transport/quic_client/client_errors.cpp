#include "relay/transport/quic_client/client_errors.hpp"

#include "platform/text/quoting.hpp"
#include "relay/transport/quic_client/request_senders.hpp"

namespace korvane::relay::transport {

std::string to_string(const SocketIoError& error) {
    return error.code.message();
}

std::string debug_form(const SocketIoError& error) {
    return "SocketIoError { code: " + std::to_string(error.code.value()) +
           ", message: " + platform::text::quoted(error.code.message(), platform::text::QuoteStyle::Diagnostic) + " }";
}

std::string to_string(const HostLookupError& error) {
    return error.text;
}

std::string debug_form(const HostLookupError& error) {
    return "HostLookupError(" + platform::text::quoted(error.text, platform::text::QuoteStyle::Diagnostic) + ")";
}

std::string to_string(const AttemptTaskError& error) {
    return error.text;
}

std::string debug_form(const AttemptTaskError& error) {
    return "AttemptTaskError(" + platform::text::quoted(error.text, platform::text::QuoteStyle::Diagnostic) + ")";
}

std::string to_string(const InvalidQuicSettings& error) {
    return error.text;
}

std::string debug_form(const InvalidQuicSettings& error) {
    return "InvalidQuicSettings(" + platform::text::quoted(error.text, platform::text::QuoteStyle::Diagnostic) + ")";
}

std::string to_string(const QuicClientError& error) {
    switch (error.kind) {
        case QuicClientError::Kind::no_async_runtime: return "No async runtime found";
        case QuicClientError::Kind::no_address: return "Could not connect to any address";
        case QuicClientError::Kind::no_address_for_host: return "Could not connect to any address for " + error.host;
        case QuicClientError::Kind::not_connected: return "Not connected";
        case QuicClientError::Kind::send_timed_out:
            return "send_message (uni) timed out after " + std::to_string(kSendMessageTimeout.count()) + "s";
    }
    return {};
}

std::string debug_form(const QuicClientError& error) {
    switch (error.kind) {
        case QuicClientError::Kind::no_async_runtime: return "NoAsyncRuntime";
        case QuicClientError::Kind::no_address: return "NoAddress";
        case QuicClientError::Kind::no_address_for_host:
            return "NoAddressForHost(" + platform::text::quoted(error.host, platform::text::QuoteStyle::Diagnostic) +
                   ")";
        case QuicClientError::Kind::not_connected: return "NotConnected";
        case QuicClientError::Kind::send_timed_out: return "SendTimedOut";
    }
    return {};
}

}  // namespace korvane::relay::transport
