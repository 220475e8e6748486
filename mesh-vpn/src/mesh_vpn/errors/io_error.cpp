/*
 * Builds I/O errors that carry a cause and renders them in two forms, one for users and one for
 * debug logs. Both factories set the error code as well as the cause, so code that reads just the
 * code still has one to look at. The renderers look at the cause first and fall back to the code
 * when there is none, as with an error made by from_errno.
 */
#include "mesh_vpn/errors/io_error.hpp"

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::mesh_vpn::errors {

namespace diag = platform::diag;

namespace {

std::string os_debug_form(const std::error_code& code) {
    return diag::Record("Os")
        .field("code", diag::number(code.value()))
        .field("message", diag::quoted(code.message()))
        .str();
}

}  // namespace

IoError IoError::invalid(std::string text) {
    return {std::make_error_code(std::errc::invalid_argument),
            std::make_shared<const IoCause>(IoCause{IoCause::Invalid{std::move(text)}})};
}

IoError IoError::unavailable(std::error_code error) {
    return {error, std::make_shared<const IoCause>(IoCause{IoCause::Unavailable{error}})};
}

std::string to_string(const IoCause& cause) {
    if (const auto* invalid = std::get_if<IoCause::Invalid>(&cause.kind)) {
        return invalid->text;
    }
    // IoCause has two alternatives, so once Invalid is ruled out this get matches; a third
    // alternative would make it throw std::bad_variant_access.
    return std::get<IoCause::Unavailable>(cause.kind).error.message();
}

std::string debug_form(const IoCause& cause) {
    if (const auto* invalid = std::get_if<IoCause::Invalid>(&cause.kind)) {
        return diag::tuple("Invalid", diag::quoted(invalid->text));
    }
    return diag::tuple("Unavailable", os_debug_form(std::get<IoCause::Unavailable>(cause.kind).error));
}

std::string to_string(const IoError& error) {
    return error.cause ? to_string(*error.cause) : error.code.message();
}

std::string debug_form(const IoError& error) {
    if (error.cause) {
        return diag::Record("Custom").field("error", debug_form(*error.cause)).str();
    }
    return os_debug_form(error.code);
}

}  // namespace korvane::mesh_vpn::errors
