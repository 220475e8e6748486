// Waits on two or more awaitables at once and continues with the first that
// completes; the others are cancelled. Priority is fixed: when several are
// ready together, the earliest argument wins. A branch that yields `void`
// appears as `std::monostate` in the result.
#pragma once

#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <tuple>
#include <utility>
#include <variant>

namespace korvane::platform::runtime {

template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// One branch. Branches start one after another on the caller's strand, and
// one that completes at once would otherwise not stop those started after
// it: a branch that finds the select already decided does not start, so it
// cannot take an item it would then have to drop.
template <class T>
Task<SelectValue<T>> branch(std::shared_ptr<bool> decided, Task<T> task) {
    if (*decided) throw_cancelled();
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        *decided = true;
        co_return std::monostate{};
    } else {
        SelectValue<T> value = co_await std::move(task);
        *decided = true;
        co_return value;
    }
}

template <class Variant, std::size_t I, class Tuple>
bool pick(const Tuple& results, std::optional<Variant>& out) {
    // results = (order, e0, v0, e1, v1, ...)
    auto& error = std::get<1 + 2 * I>(results);
    if (error || out) return false;
    out.emplace(
        std::in_place_index<I>,
        std::move(const_cast<std::decay_t<decltype(std::get<2 + 2 * I>(results))>&>(std::get<2 + 2 * I>(results))));
    return true;
}

template <class Tuple, std::size_t... I>
std::exception_ptr first_failure(const Tuple& results, std::index_sequence<I...>) {
    std::exception_ptr chosen;
    // Prefer a real failure over the cancellations the group itself caused.
    auto consider = [&](const std::exception_ptr& e) {
        if (!e) return;
        if (!chosen) chosen = e;
        try {
            std::rethrow_exception(e);
        } catch (const std::system_error& err) {
            if (err.code() == asio::error::operation_aborted) return;
            chosen = e;
        } catch (...) {
            chosen = e;
        }
    };
    (consider(std::get<1 + 2 * I>(results)), ...);
    return chosen;
}

template <class... T, std::size_t... I>
Task<std::variant<SelectValue<T>...>> select_impl(std::index_sequence<I...>, Task<T>... tasks) {
    using Variant = std::variant<SelectValue<T>...>;
    auto executor = co_await asio::this_coro::executor;
    auto decided = std::make_shared<bool>(false);
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, branch<T>(decided, std::move(tasks)), asio::experimental::deferred)...);
    auto results = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    std::optional<Variant> out;
    (pick<Variant, I>(results, out) || ...);
    if (out) co_return std::move(*out);
    std::rethrow_exception(first_failure(results, std::index_sequence<I...>{}));
}

}  // namespace detail

template <class... T>
requires(sizeof...(T) >= 2) Task<std::variant<SelectValue<T>...>> select(Task<T>... tasks) {
    return detail::select_impl<T...>(std::index_sequence_for<T...>{}, std::move(tasks)...);
}

}  // namespace korvane::platform::runtime
