// What travels between the file-transfer engine and its file workers: the
// result of a read or write, tagged with its transfer (the engine's I/O
// result queue), and the items the engine hands a sink writer.
#pragma once

#include "corvat/file_transfer/window/window_engine.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace korvane::corvat::file_transfer::io {

using window::TransferId;

// The engine's I/O result queue, shared by every reader and writer.
inline constexpr std::size_t kIoResultSlots = 128;
// Chunks waiting for one sink writer.
inline constexpr std::size_t kSinkSlots = 16;

struct IoResult {
    TransferId transfer{};
    std::variant<window::SourceEvent, window::SinkEvent> event;
};

// Hands a worker's result to the engine, waiting for room; false once the
// engine takes no more. Build the result and this task before awaiting it:
// g++ 12 moves a temporary made inside a co_await expression bitwise and
// then destroys it, freeing what the moved copy still holds.
platform::runtime::Task<bool> report_io_result(platform::runtime::mpsc::Sender<IoResult>& events, IoResult result);

namespace sink_item {
struct Chunk {
    std::uint32_t index = 0;
    std::vector<std::uint8_t> bytes;
};
// Every chunk is in: set the length, sync, report the digest.
struct Finish {};
}  // namespace sink_item
using SinkItem = std::variant<sink_item::Chunk, sink_item::Finish>;

}  // namespace korvane::corvat::file_transfer::io
