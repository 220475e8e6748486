/*
 * Queues one worker result and reduces the outcome to whether it was sent.
 */
#include "corvat/file_transfer/io/io_result.hpp"

namespace korvane::corvat::file_transfer::io {

platform::runtime::Task<bool> report_io_result(platform::runtime::mpsc::Sender<IoResult>& events, IoResult result) {
    // Named first, so co_await moves no temporary.
    auto sending = events.send(std::move(result));
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
}

}  // namespace korvane::corvat::file_transfer::io
