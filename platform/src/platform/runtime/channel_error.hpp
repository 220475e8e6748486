// Errors of the runtime's channels, each with its fixed text.
#pragma once

#include <ostream>
#include <string_view>

namespace korvane::platform::runtime {

// The receiving side is gone; the value comes back to the sender.
template <class T>
struct SendError {
    T value;
    static constexpr std::string_view message() { return "channel closed"; }
    friend std::ostream& operator<<(std::ostream& out, const SendError&) { return out << message(); }
};

// Why a non-waiting send or reservation failed.
enum class TrySendKind { full, closed };

template <class T>
struct TrySendError {
    using Kind = TrySendKind;
    Kind kind;
    T value;
    std::string_view message() const { return kind == Kind::full ? "no available capacity" : "channel closed"; }
    friend std::ostream& operator<<(std::ostream& out, const TrySendError& e) { return out << e.message(); }
};

// The sending side is gone and nothing is left to receive.
enum class RecvError { closed };
enum class TryRecvError { empty, closed };

constexpr std::string_view message(RecvError) {
    return "channel closed";
}
constexpr std::string_view message(TryRecvError e) {
    return e == TryRecvError::empty ? "receiving on an empty channel" : "receiving on a closed channel";
}
inline std::ostream& operator<<(std::ostream& out, RecvError e) {
    return out << message(e);
}
inline std::ostream& operator<<(std::ostream& out, TryRecvError e) {
    return out << message(e);
}

}  // namespace korvane::platform::runtime
