// Builds one visitor for `std::visit` from several lambdas.
#pragma once

namespace korvane::corvat::file_transfer::window {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace korvane::corvat::file_transfer::window
