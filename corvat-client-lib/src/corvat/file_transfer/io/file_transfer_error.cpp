/*
 * Renders an error from one table row chosen by its kind: the message text for to_string, the
 * kind's name for debug_form. Only Io adds a second part, taken from the matching function for
 * IoErrorKind. Stream output uses the debug form.
 */
#include "corvat/file_transfer/io/file_transfer_error.hpp"

#include "relay/errors/kind_table.hpp"

namespace korvane::corvat::file_transfer::io {

namespace {

// Rows stand in the order of FileTransferErrorKind; a new kind needs its row at the same place.
// The Io text ends with a colon and a space because to_string appends the I/O description.
constexpr std::array<relay::KindText, 11> kKinds{{
    {"UnknownPeer", "peer is not in the current transfer peer set"},
    {"PeerBusy", "peer already has the maximum number of transfers"},
    {"Capacity", "file transfer capacity is exhausted"},
    {"TooLarge", "file exceeds the transfer size limit"},
    {"InvalidName", "file name or media type is not transferable"},
    {"NotSeekable", "file is not a seekable regular file"},
    {"UnknownTransfer", "transfer is unknown"},
    {"InvalidState", "transfer is not in a state that permits this operation"},
    {"Stopped", "file transfer engine has stopped"},
    {"InvalidTimings", "file transfer timings are inconsistent or out of range"},
    {"Io", "file access failed: "},
}};

}  // namespace

std::string to_string(const FileTransferError& error) {
    std::string out(relay::kind_entry(kKinds, error.kind).text);
    // The IoErrorKind argument selects the other overload, so this does not recurse.
    if (error.kind == FileTransferErrorKind::Io) out += to_string(error.io);
    return out;
}

std::string debug_form(const FileTransferError& error) {
    std::string out(relay::kind_entry(kKinds, error.kind).name);
    if (error.kind == FileTransferErrorKind::Io) {
        out += '(';
        out += debug_name(error.io);
        out += ')';
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const FileTransferError& error) {
    return out << debug_form(error);
}

}  // namespace korvane::corvat::file_transfer::io
