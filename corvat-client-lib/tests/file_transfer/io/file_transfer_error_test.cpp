/*
 * Pins down the two texts of a file transfer error, the sentence from to_string and the short form
 * from debug_form, by comparing a table of errors with literal expectations.
 */
#include "corvat/file_transfer/io/file_transfer_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvane::corvat::file_transfer::io {
namespace {

TEST(FileTransferError, EveryKindHasItsNameAndText) {
    using K = FileTransferErrorKind;
    // Rows come from a bare kind or from io_failure, which takes an I/O kind given directly or
    // mapped from errno. ENOSPC is expected as StorageFull, while EXDEV has no kind of its own and
    // falls to Other. The array takes its size from its rows, so a further error is covered by
    // adding one.
    const struct {
        FileTransferError error;
        std::string_view display;
        std::string_view debug;
    } rows[] = {
        {{K::UnknownPeer}, "peer is not in the current transfer peer set", "UnknownPeer"},
        {{K::PeerBusy}, "peer already has the maximum number of transfers", "PeerBusy"},
        {{K::Capacity}, "file transfer capacity is exhausted", "Capacity"},
        {{K::TooLarge}, "file exceeds the transfer size limit", "TooLarge"},
        {{K::InvalidName}, "file name or media type is not transferable", "InvalidName"},
        {{K::NotSeekable}, "file is not a seekable regular file", "NotSeekable"},
        {{K::UnknownTransfer}, "transfer is unknown", "UnknownTransfer"},
        {{K::InvalidState}, "transfer is not in a state that permits this operation", "InvalidState"},
        {{K::Stopped}, "file transfer engine has stopped", "Stopped"},
        {{K::InvalidTimings}, "file transfer timings are inconsistent or out of range", "InvalidTimings"},
        {FileTransferError::io_failure(IoErrorKind::PermissionDenied), "file access failed: permission denied",
         "Io(PermissionDenied)"},
        {FileTransferError::io_failure(io_error_kind_from_errno(ENOENT)), "file access failed: entity not found",
         "Io(NotFound)"},
        {FileTransferError::io_failure(io_error_kind_from_errno(ENOSPC)), "file access failed: no storage space",
         "Io(StorageFull)"},
        {FileTransferError::io_failure(io_error_kind_from_errno(EXDEV)), "file access failed: other error",
         "Io(Other)"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows all the rows that differ.
    for (const auto& row : rows) {
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
}

}  // namespace
}  // namespace korvane::corvat::file_transfer::io
