// The sink writer of an inbound transfer: writes the chunks it is handed, in
// order, at the running offset with positioned writes on the runtime's
// blocking pool (the chunks already waiting, up to 16, in one job), feeds a
// BLAKE3 hasher and reports the bytes written after each job. At the end marker it sets the file's length to the bytes
// written, syncs the file and reports the digest.
#pragma once

#include "corvat/file_transfer/io/io_result.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::corvat::file_transfer::io {

// Ends silently when the engine drops its side of `chunks` (the transfer
// ended) or its result queue; a failed write or sync is reported once as
// `sink_event::Failed`. The descriptor is closed when the writer ends.
platform::runtime::Task<void> run_sink_writer(TransferId transfer, platform::io::OwnedFd file,
                                              platform::runtime::mpsc::Receiver<SinkItem> chunks,
                                              platform::runtime::mpsc::Sender<IoResult> events);

}  // namespace korvane::corvat::file_transfer::io
