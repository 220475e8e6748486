// The error of the stored Home access passwords: key-file checks, record
// reading and the encryption itself, or a service error passed through from
// the file writer. The window's connection views flatten it into a
// ServiceError before showing it.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string>
#include <variant>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::storage {

struct HomeAccessSecretError {
    // "cannot <stage> <path>: <I/O text>"; stages: create, open, inspect,
    // read, write, install, remove.
    struct FileStep {
        std::string stage;
        std::filesystem::path path;
        errors::IoError error;
    };
    struct KeyNotRegularFile {
        std::filesystem::path path;
    };
    struct KeyPermissions {
        std::filesystem::path path;
        unsigned mode = 0;  // the permission bits (mode & 0777)
    };
    struct KeyOwner {
        std::filesystem::path path;
        uid_t owner = 0;
    };
    struct KeyInvalid {
        std::filesystem::path path;
    };
    struct RecordInvalid {};
    struct EncryptFailed {};
    struct DecryptFailed {};

    using Kind = std::variant<errors::ServiceError, FileStep, KeyNotRegularFile, KeyPermissions, KeyOwner, KeyInvalid,
                              RecordInvalid, EncryptFailed, DecryptFailed>;
    Kind kind;

    template <typename K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
};

std::string to_string(const HomeAccessSecretError& error);
std::string debug_form(const HomeAccessSecretError& error);

// A wrapped ServiceError unchanged; any other kind as a Config error with the
// kind's text.
errors::ServiceError flatten_service_error(const HomeAccessSecretError& error);

}  // namespace korvane::mesh_vpn::storage
