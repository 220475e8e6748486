#include "platform/runtime/random_select.hpp"

namespace korvane::platform::runtime::detail {

std::size_t random_select_start(std::size_t count) {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

}  // namespace korvane::platform::runtime::detail
