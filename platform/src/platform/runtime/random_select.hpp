// `select` without a preferred branch: every call starts its branches from a
// randomly chosen one (then on in argument order, wrapping round), so when
// several are ready together each wins as often as the others. Loops that
// wait on a stream of work and a stop signal use it so that neither side
// can starve the other. The result's alternatives keep argument order.
#pragma once

#include "platform/runtime/select.hpp"

#include <cstddef>
#include <random>
#include <tuple>
#include <type_traits>

namespace korvane::platform::runtime {

namespace detail {

// The branch a random select starts from: uniform in [0, count).
std::size_t random_select_start(std::size_t count);

template <class... T, std::size_t... I>
Task<std::variant<SelectValue<T>...>> random_select_impl(std::index_sequence<I...>, Task<T>... tasks) {
    using Variant = std::variant<SelectValue<T>...>;
    constexpr std::size_t N = sizeof...(T);
    using State = SelectState<Variant, N>;
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (stop_requested(cancel_state)) throw_cancelled();
    auto executor = co_await asio::this_coro::executor;
    auto state = make_select_state<State>();
    std::tuple<Task<T>...> held{std::move(tasks)...};
    auto launch = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        using TJ = std::tuple_element_t<J, std::tuple<T...>>;
        asio::co_spawn(
            executor,
            branch<J, Variant, N, TJ>(state, BranchTicket<State>(state.get(), J), std::move(std::get<J>(held))),
            asio::bind_cancellation_slot(state->signals[J].slot(),
                                         [state](std::exception_ptr e) { state->ended(J, std::move(e)); }));
    };
    const std::size_t first = random_select_start(N);
    for (std::size_t k = 0; k < N; ++k) {
        const std::size_t target = (first + k) % N;
        ((target == I ? launch(std::integral_constant<std::size_t, I>{}) : void()), ...);
    }
    co_await all_branches_ended(state);
    if (state->value) co_return std::move(*state->value);
    std::rethrow_exception(state->outcome());
}

}  // namespace detail

template <class... T>
requires(sizeof...(T) >= 2) Task<std::variant<SelectValue<T>...>> random_select(Task<T>... tasks) {
    return detail::random_select_impl<T...>(std::index_sequence_for<T...>{}, std::move(tasks)...);
}

}  // namespace korvane::platform::runtime
