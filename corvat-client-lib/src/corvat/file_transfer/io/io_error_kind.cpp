/*
 * Reduces an errno value to a small category, then names or describes that category from a single
 * table. Several numbers may share one category, so the original number cannot be recovered from
 * the result.
 */
#include "corvat/file_transfer/io/io_error_kind.hpp"

#include "relay/errors/kind_table.hpp"

#include <cerrno>

namespace korvane::corvat::file_transfer::io {

namespace {

// Rows stand in the order of IoErrorKind, so a change to one must be made in both.
constexpr std::array<relay::KindText, 15> kKinds{{
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"InvalidInput", "invalid input parameter"},
    {"Interrupted", "operation interrupted"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"StorageFull", "no storage space"},
    {"IsADirectory", "is a directory"},
    {"NotADirectory", "not a directory"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FileTooLarge", "file too large"},
    {"Unsupported", "unsupported"},
    {"Other", "other error"},
}};

}  // namespace

// Takes the number as an argument rather than reading errno, so the caller must pick it up before
// another call overwrites it. No number maps to UnexpectedEof, since reaching the end of a file
// sets no errno.
IoErrorKind io_error_kind_from_errno(int number) {
    switch (number) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EINVAL:
        case EBADF: return IoErrorKind::InvalidInput;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        case ENOSPC:
        // An exhausted disk quota counts as full storage, even if the disk has room.
        case EDQUOT: return IoErrorKind::StorageFull;
        case EISDIR: return IoErrorKind::IsADirectory;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case EROFS: return IoErrorKind::ReadOnlyFilesystem;
        case EFBIG: return IoErrorKind::FileTooLarge;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        // Every number not listed lands here, 0 included.
        default: return IoErrorKind::Other;
    }
}

std::string_view debug_name(IoErrorKind kind) {
    return relay::kind_entry(kKinds, kind).name;
}

std::string_view to_string(IoErrorKind kind) {
    return relay::kind_entry(kKinds, kind).text;
}

}  // namespace korvane::corvat::file_transfer::io
