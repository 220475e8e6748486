/*
 * Sets the timer and answers questions about it from the one alternative its variant holds, so
 * arming one kind discards the kind armed before. The queries take the current instant from the
 * caller and change nothing: an expired timer stays armed until a setter replaces it. An instant
 * equal to the deadline already counts as expired.
 */
#include "tcpip/socket/tcp/tcp_timer.hpp"

namespace korvane::tcpip::socket::tcp {

void TcpTimer::set_for_idle(StackInstant now, std::optional<StackDuration> interval) {
    kind_ = Idle{interval ? std::optional<StackInstant>(now + *interval) : std::nullopt};
}

void TcpTimer::set_keep_alive_if_missing(StackInstant at) {
    // An instant already set is kept, so repeated calls don't push the keep-alive back.
    if (auto* idle = std::get_if<Idle>(&kind_); idle && !idle->keep_alive_at) {
        idle->keep_alive_at = at;
    }
}

const TcpTimer::Retransmit* TcpTimer::expired_retransmit(StackInstant now) const {
    const Retransmit* timer = retransmit();
    return timer && now >= timer->expires_at ? timer : nullptr;
}

bool TcpTimer::retransmit_running(StackInstant now) const {
    const Retransmit* timer = retransmit();
    return timer && now < timer->expires_at;
}

bool TcpTimer::keep_alive_due(StackInstant now) const {
    const Idle* timer = idle();
    return timer && timer->keep_alive_at && now >= *timer->keep_alive_at;
}

bool TcpTimer::close_due(StackInstant now) const {
    const Close* timer = close();
    return timer && now >= timer->expires_at;
}

std::optional<StackInstant> TcpTimer::deadline() const {
    if (const Idle* timer = idle()) {
        return timer->keep_alive_at;
    }
    if (const Retransmit* timer = retransmit()) {
        return timer->expires_at;
    }
    if (const Close* timer = close()) {
        return timer->expires_at;
    }
    return std::nullopt;
}

}  // namespace korvane::tcpip::socket::tcp
