// Equality of the message alternatives of `Icmpv4Repr` and `Icmpv6Repr`:
// every field they have compared, borrowed data by its bytes. For this
// folder's own representations.
#pragma once

#include <algorithm>
#include <variant>

namespace korvane::tcpip::ip_wire {

template <typename Message>
bool same_message(const Message& a, const Message& b) {
    if constexpr (!requires { a.data; }) {
        return a == b;
    } else {
        bool same = std::ranges::equal(a.data, b.data);
        if constexpr (requires { a.ident; }) {
            same = same && a.ident == b.ident && a.seq_no == b.seq_no;
        }
        if constexpr (requires { a.reason; }) {
            same = same && a.reason == b.reason;
        }
        if constexpr (requires { a.mtu; }) {
            same = same && a.mtu == b.mtu;
        }
        if constexpr (requires { a.pointer; }) {
            same = same && a.pointer == b.pointer;
        }
        if constexpr (requires { a.header; }) {
            same = same && a.header == b.header;
        }
        return same;
    }
}

template <typename... Messages>
bool same_message(const std::variant<Messages...>& a, const std::variant<Messages...>& b) {
    if (a.index() != b.index()) {
        return false;
    }
    return std::visit([&](const auto& m) { return same_message(m, std::get<std::decay_t<decltype(m)>>(b)); }, a);
}

}  // namespace korvane::tcpip::ip_wire
