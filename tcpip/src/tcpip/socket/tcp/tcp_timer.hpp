// The two timers of a TCP socket. `TcpTimer` is exactly one of: idle (with
// the instant a keep-alive falls due, when keep-alives are on),
// retransmit (expiry and the delay it was armed with), fast retransmit (a
// retransmission is due at the next emission) or close (the end of
// TIME-WAIT). `DelayedAckTimer` is idle, waiting until a deadline, or
// forced (acknowledge at once).
#pragma once

#include "tcpip/stack_time/stack_clock.hpp"

#include <optional>
#include <variant>

namespace korvane::tcpip::socket::tcp {

using stack_time::StackDuration;
using stack_time::StackInstant;

class TcpTimer {
public:
    struct Idle {
        std::optional<StackInstant> keep_alive_at;
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Retransmit {
        StackInstant expires_at;
        StackDuration delay;
        friend bool operator==(const Retransmit&, const Retransmit&) = default;
    };
    struct FastRetransmit {
        friend bool operator==(const FastRetransmit&, const FastRetransmit&) = default;
    };
    struct Close {
        StackInstant expires_at;
        friend bool operator==(const Close&, const Close&) = default;
    };

    const Idle* idle() const { return std::get_if<Idle>(&kind_); }
    const Retransmit* retransmit() const { return std::get_if<Retransmit>(&kind_); }
    bool is_fast_retransmit() const { return std::holds_alternative<FastRetransmit>(kind_); }
    const Close* close() const { return std::get_if<Close>(&kind_); }

    // Idle; the keep-alive falls due `interval` after `now` when one is set.
    void set_for_idle(StackInstant now, std::optional<StackDuration> interval);
    // An idle timer without a keep-alive instant gets one at `at`.
    void set_keep_alive_if_missing(StackInstant at);
    void set_for_retransmit(StackInstant now, StackDuration delay) { kind_ = Retransmit{now + delay, delay}; }
    void set_for_fast_retransmit() { kind_ = FastRetransmit{}; }
    void set_for_close(StackInstant now, StackDuration linger) { kind_ = Close{now + linger}; }

    // A retransmit timer that has expired at `now`.
    const Retransmit* expired_retransmit(StackInstant now) const;
    // An unexpired retransmit timer.
    bool retransmit_running(StackInstant now) const;
    bool keep_alive_due(StackInstant now) const;
    bool close_due(StackInstant now) const;
    // The instant the timer next needs service: keep-alive, retransmit
    // expiry or close; none for a fast retransmission or an idle timer
    // without keep-alive.
    std::optional<StackInstant> deadline() const;

    friend bool operator==(const TcpTimer&, const TcpTimer&) = default;

private:
    std::variant<Idle, Retransmit, FastRetransmit, Close> kind_;
};

class DelayedAckTimer {
public:
    bool is_idle() const { return !deadline_ && !forced_; }
    bool is_forced() const { return forced_; }
    std::optional<StackInstant> deadline() const { return deadline_; }
    // Waiting with a deadline still ahead of `now`.
    bool waiting_at(StackInstant now) const { return deadline_ && now < *deadline_; }

    void start(StackInstant deadline) {
        deadline_ = deadline;
        forced_ = false;
    }
    void force() {
        deadline_.reset();
        forced_ = true;
    }
    void stop() {
        deadline_.reset();
        forced_ = false;
    }

private:
    std::optional<StackInstant> deadline_;
    bool forced_ = false;
};

}  // namespace korvane::tcpip::socket::tcp
