// A shared, type-erased error value: the boxed cause that some relay errors
// carry (the failure that stopped a packet before emission, a proof-of-work
// worker's failure). It keeps the concrete error, so callers can still ask
// what it is and walk its chain of causes.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace korvane::relay {

class AnyError;

namespace detail {

// An error type's user text and diagnostic form, whichever way the type
// offers them: free functions found by argument-dependent lookup
// (`to_string`, `message`, `debug_form`) or members of the same names.
template <typename E>
std::string display_text(const E& error) {
    if constexpr (requires { std::string(to_string(error)); }) {
        return std::string(to_string(error));
    } else if constexpr (requires { std::string(message(error)); }) {
        return std::string(message(error));
    } else if constexpr (requires { std::string(error.to_string()); }) {
        return std::string(error.to_string());
    } else {
        return std::string(error.message());
    }
}

template <typename E>
std::string debug_text(const E& error) {
    if constexpr (requires { std::string(debug_form(error)); }) {
        return std::string(debug_form(error));
    } else {
        return std::string(error.debug_form());
    }
}

// An expected value is a result, not an error. Refusing to convert one also
// keeps nested expected types (a time limit around an operation that
// returns `std::expected<T, AnyError>`) from asking whether they convert
// into themselves.
template <typename E>
inline constexpr bool is_expected = false;
template <typename T, typename E>
inline constexpr bool is_expected<std::expected<T, E>> = true;

}  // namespace detail

class AnyError {
public:
    template <typename E>
    requires(!std::same_as<std::remove_cvref_t<E>, AnyError> && !detail::is_expected<std::remove_cvref_t<E>>)
        AnyError(E error)  // NOLINT: implicit so any error converts where a cause is expected
        : holder_(std::make_shared<const Holder<E>>(std::move(error))) {}

    // The user text and the diagnostic form of the held error.
    std::string message() const { return holder_->message(); }
    std::string debug() const { return holder_->debug(); }

    // The held error's own cause, or null.
    const AnyError* source() const { return holder_->source(); }

    // The held error when it is an `E`, else null.
    template <typename E>
    const E* get_if() const {
        if (holder_->type() != typeid(E)) {
            return nullptr;
        }
        return &static_cast<const Holder<E>&>(*holder_).error;
    }

    // Whether this error or any of its causes is an `E`.
    template <typename E>
    bool chain_contains() const {
        for (const AnyError* e = this; e != nullptr; e = e->source()) {
            if (e->get_if<E>() != nullptr) {
                return true;
            }
        }
        return false;
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual std::string message() const = 0;
        virtual std::string debug() const = 0;
        virtual const AnyError* source() const = 0;
        virtual const std::type_info& type() const = 0;
    };

    template <typename E>
    struct Holder final : Base {
        explicit Holder(E e) : error(std::move(e)) {}
        std::string message() const override { return detail::display_text(error); }
        std::string debug() const override { return detail::debug_text(error); }
        const AnyError* source() const override {
            if constexpr (requires {
                              { error_source(error) } -> std::convertible_to<const AnyError*>;
                          }) {
                return error_source(error);
            } else {
                return nullptr;
            }
        }
        const std::type_info& type() const override { return typeid(E); }
        E error;
    };

    std::shared_ptr<const Base> holder_;
};

inline std::string to_string(const AnyError& error) {
    return error.message();
}
inline std::string debug_form(const AnyError& error) {
    return error.debug();
}

}  // namespace korvane::relay
