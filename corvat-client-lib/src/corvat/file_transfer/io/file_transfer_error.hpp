// The error of every operation of the file-transfer engine: preparing a file
// to offer, offering it, answering and stopping transfers, the verdict on a
// received file, and starting the engine. Each kind has a fixed text; a file
// access failure carries only the kind of its I/O error.
#pragma once

#include "corvat/file_transfer/io/io_error_kind.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace korvane::corvat::file_transfer::io {

enum class FileTransferErrorKind : std::uint8_t {
    UnknownPeer,
    PeerBusy,
    Capacity,
    TooLarge,
    InvalidName,
    NotSeekable,
    UnknownTransfer,
    InvalidState,
    Stopped,
    InvalidTimings,
    Io,
};

struct FileTransferError {
    FileTransferErrorKind kind = FileTransferErrorKind::Capacity;
    // Meaningful only for `Io`.
    IoErrorKind io = IoErrorKind::Other;

    static FileTransferError io_failure(IoErrorKind io) { return {FileTransferErrorKind::Io, io}; }

    friend bool operator==(const FileTransferError& a, const FileTransferError& b) {
        return a.kind == b.kind && (a.kind != FileTransferErrorKind::Io || a.io == b.io);
    }
    friend std::ostream& operator<<(std::ostream& out, const FileTransferError& error);
};

// "peer is not in the current transfer peer set", ..., "file access failed:
// permission denied".
std::string to_string(const FileTransferError& error);
// "UnknownPeer", ..., "Io(PermissionDenied)".
std::string debug_form(const FileTransferError& error);

}  // namespace korvane::corvat::file_transfer::io
