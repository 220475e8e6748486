// The race of a send or wait against a cancellation with no fixed priority:
// which of the two is looked at first is drawn at random for every race, so
// neither side can starve the other when both are ready at once.
#pragma once

#include <random>
#include <utility>
#include <variant>

#include "platform/runtime/select.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::mesh {

// True or false, evenly, from a generator of this thread's own.
bool coin_flip();

// The first of `first` and `second` to finish, the other dropped; the
// result's index names the argument whatever order was drawn.
template <class A, class B>
platform::runtime::Task<std::variant<platform::runtime::SelectValue<A>, platform::runtime::SelectValue<B>>>
race_unordered(platform::runtime::Task<A> first, platform::runtime::Task<B> second) {
    using Result = std::variant<platform::runtime::SelectValue<A>, platform::runtime::SelectValue<B>>;
    if (coin_flip()) co_return co_await platform::runtime::select(std::move(first), std::move(second));
    auto swapped = co_await platform::runtime::select(std::move(second), std::move(first));
    if (swapped.index() == 0) co_return Result(std::in_place_index<1>, std::move(std::get<0>(swapped)));
    co_return Result(std::in_place_index<0>, std::move(std::get<1>(swapped)));
}

}  // namespace korvane::mesh_vpn::mesh
