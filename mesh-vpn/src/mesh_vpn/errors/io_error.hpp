// An operating-system I/O error as the VPN's file and device code reports it:
// an error number, or an error of ours carried in its place. The storage,
// identity and management code return it; ServiceError::Io carries it to the
// user. Its text is the platform's message or the carried error's text.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <variant>

namespace korvane::mesh_vpn::errors {

// An error of ours that travels inside an operating-system I/O error.
struct IoCause {
    struct Invalid {
        std::string text;
    };
    struct Unavailable {
        std::error_code error;
    };
    std::variant<Invalid, Unavailable> kind;
};

// An operating-system I/O error: an error number, or an error of ours
// carried in its place.
struct IoError {
    std::error_code code;
    std::shared_ptr<const IoCause> cause;

    static IoError from_errno(int number) { return {std::error_code(number, std::system_category()), {}}; }
    static IoError invalid(std::string text);
    static IoError unavailable(std::error_code error);
};

std::string to_string(const IoCause& cause);
std::string debug_form(const IoCause& cause);
// The platform's own message for the error number, or the carried error's text.
std::string to_string(const IoError& error);
std::string debug_form(const IoError& error);

}  // namespace korvane::mesh_vpn::errors
