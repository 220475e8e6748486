#include "mesh_vpn/storage/home_access_secret_error.hpp"

#include <fmt/format.h>

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::mesh_vpn::storage {
namespace {

namespace diag = platform::diag;
using E = HomeAccessSecretError;

std::string key_text(const std::filesystem::path& path, std::string_view rest) {
    return "the Home access password key " + path.string() + std::string(rest);
}

struct Display {
    std::string operator()(const errors::ServiceError& e) const { return errors::to_string(e); }
    std::string operator()(const E::FileStep& e) const {
        return "cannot " + e.stage + " " + e.path.string() + ": " + errors::to_string(e.error);
    }
    std::string operator()(const E::KeyNotRegularFile& e) const { return key_text(e.path, " is not a regular file"); }
    std::string operator()(const E::KeyPermissions& e) const {
        return key_text(e.path, fmt::format(" can be opened by other accounts (mode {:o}); it was not used", e.mode));
    }
    std::string operator()(const E::KeyOwner& e) const {
        return key_text(e.path, " belongs to another account; it was not used");
    }
    std::string operator()(const E::KeyInvalid& e) const { return key_text(e.path, " is invalid"); }
    std::string operator()(const E::RecordInvalid&) const { return "the saved Home access password is invalid"; }
    std::string operator()(const E::EncryptFailed&) const { return "cannot encrypt the Home access password"; }
    std::string operator()(const E::DecryptFailed&) const { return "cannot decrypt the saved Home access password"; }
};

struct Debug {
    std::string operator()(const errors::ServiceError& e) const {
        return diag::tuple("Service", errors::debug_form(e));
    }
    std::string operator()(const E::FileStep& e) const {
        return diag::Record("FileStep")
            .field("stage", diag::quoted(e.stage))
            .field("path", diag::quoted(e.path.string()))
            .field("error", errors::debug_form(e.error))
            .str();
    }
    std::string operator()(const E::KeyNotRegularFile& e) const {
        return diag::Record("KeyNotRegularFile").field("path", diag::quoted(e.path.string())).str();
    }
    std::string operator()(const E::KeyPermissions& e) const {
        return diag::Record("KeyPermissions")
            .field("path", diag::quoted(e.path.string()))
            .field("mode", diag::number(e.mode))
            .str();
    }
    std::string operator()(const E::KeyOwner& e) const {
        return diag::Record("KeyOwner")
            .field("path", diag::quoted(e.path.string()))
            .field("owner", diag::number(e.owner))
            .str();
    }
    std::string operator()(const E::KeyInvalid& e) const {
        return diag::Record("KeyInvalid").field("path", diag::quoted(e.path.string())).str();
    }
    std::string operator()(const E::RecordInvalid&) const { return "RecordInvalid"; }
    std::string operator()(const E::EncryptFailed&) const { return "EncryptFailed"; }
    std::string operator()(const E::DecryptFailed&) const { return "DecryptFailed"; }
};

}  // namespace

std::string to_string(const HomeAccessSecretError& error) {
    return std::visit(Display{}, error.kind);
}

std::string debug_form(const HomeAccessSecretError& error) {
    return std::visit(Debug{}, error.kind);
}

errors::ServiceError flatten_service_error(const HomeAccessSecretError& error) {
    if (const auto* wrapped = std::get_if<errors::ServiceError>(&error.kind)) {
        return *wrapped;
    }
    return errors::ServiceError{errors::ServiceError::Config{to_string(error)}};
}

}  // namespace korvane::mesh_vpn::storage
