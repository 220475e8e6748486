// Small forms over the runtime's watch channels and cancellation tokens that
// the mesh start, admission, management and the status hub build their
// state signals from: a boolean watch, a change signal that keeps only its
// sender, and the owner of a running engine's parts that cancels the
// engine's token before it lets any part go.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::mesh_vpn::service {

using BoolWatch = std::pair<platform::runtime::watch::Sender<bool>, platform::runtime::watch::Receiver<bool>>;

// A watch channel holding `initial`, both halves.
inline BoolWatch new_bool_watch(bool initial) {
    return platform::runtime::watch::channel<bool>(initial);
}

// A boolean watch holding false, for the mesh start.
inline BoolWatch empty_state_watch() {
    return new_bool_watch(false);
}

// A watch whose receivers are all made later (`sender.subscribe()`), so it
// is changed with `send_replace` or `send_if_modified`, which publish with
// no receiver, and a flag that starts false.
template <class T>
struct ChangeSignal {
    platform::runtime::watch::Sender<T> sender;
    bool flag = false;
};

// The receiver made with the channel is released at once.
template <class T>
ChangeSignal<T> new_change_signal(T initial) {
    auto channel = platform::runtime::watch::channel<T>(std::move(initial));
    return ChangeSignal<T>{std::move(channel.first), false};
}

// Owns `Contents` together with the token the work behind them watches.
// When it is released, the token is cancelled first, exactly once, and only
// then are the contents released, so nothing still running under the token
// sees its parts go away before it is told to stop. A moved-from owner
// cancels nothing.
template <class Contents>
class CancelTokenOnDrop {
public:
    CancelTokenOnDrop(platform::runtime::CancellationToken token, Contents contents)
        : contents_(std::move(contents)), token_(std::move(token)) {}

    CancelTokenOnDrop(CancelTokenOnDrop&& other) noexcept(std::is_nothrow_move_constructible_v<Contents>)
        : contents_(std::move(other.contents_)), token_(std::exchange(other.token_, std::nullopt)) {}

    CancelTokenOnDrop& operator=(CancelTokenOnDrop&& other) noexcept(std::is_nothrow_move_assignable_v<Contents>) {
        if (this != &other) {
            cancel();
            contents_ = std::move(other.contents_);
            token_ = std::exchange(other.token_, std::nullopt);
        }
        return *this;
    }

    CancelTokenOnDrop(const CancelTokenOnDrop&) = delete;
    CancelTokenOnDrop& operator=(const CancelTokenOnDrop&) = delete;

    // The body runs before any member is destroyed.
    ~CancelTokenOnDrop() { cancel(); }

    Contents& operator*() { return contents_; }
    const Contents& operator*() const { return contents_; }
    Contents* operator->() { return &contents_; }
    const Contents* operator->() const { return &contents_; }

private:
    void cancel() {
        if (token_) std::exchange(token_, std::nullopt)->cancel();
    }

    Contents contents_;
    std::optional<platform::runtime::CancellationToken> token_;
};

template <class Contents>
CancelTokenOnDrop<Contents> cancel_token_on_drop(platform::runtime::CancellationToken token, Contents contents) {
    return CancelTokenOnDrop<Contents>(std::move(token), std::move(contents));
}

}  // namespace korvane::mesh_vpn::service
