// The source reader of an outbound transfer: reads the offered file chunk by
// chunk, in order, with positioned reads on the runtime's blocking pool (the
// chunks allowed at the time, up to 16, in one job), feeds a BLAKE3 hasher,
// and reports each chunk and then the digest through the engine's I/O
// result queue. It reads only the chunks the sending window
// has allowed (`allowance`: the end of the allowed range), so at most a
// window's worth is ever held.
#pragma once

#include "corvat/file_transfer/io/io_result.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

#include <cstdint>

namespace korvane::corvat::file_transfer::io {

// Ends silently when the engine drops `allowance`'s sender (the transfer
// finished or ended) or its result queue; a read failure is reported once as
// `source_event::Failed`. The descriptor is closed when the reader ends.
platform::runtime::Task<void> run_source_reader(TransferId transfer, platform::io::OwnedFd file, std::uint64_t size,
                                                std::uint32_t chunk_count,
                                                platform::runtime::watch::Receiver<std::uint32_t> allowance,
                                                platform::runtime::mpsc::Sender<IoResult> events);

}  // namespace korvane::corvat::file_transfer::io
