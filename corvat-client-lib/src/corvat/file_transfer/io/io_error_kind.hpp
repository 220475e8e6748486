// The kind of a failed file access, as the file-transfer engine reports it to
// the application: a small fixed set of categories with their diagnostic
// names and standard descriptions, read from an operating-system error
// number. The error itself is not kept.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::corvat::file_transfer::io {

enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    Interrupted,
    UnexpectedEof,
    OutOfMemory,
    StorageFull,
    IsADirectory,
    NotADirectory,
    ReadOnlyFilesystem,
    FileTooLarge,
    Unsupported,
    Other,
};

IoErrorKind io_error_kind_from_errno(int number);
// "NotFound", "PermissionDenied", ...
std::string_view debug_name(IoErrorKind kind);
// "entity not found", "permission denied", ...
std::string_view to_string(IoErrorKind kind);

}  // namespace korvane::corvat::file_transfer::io
