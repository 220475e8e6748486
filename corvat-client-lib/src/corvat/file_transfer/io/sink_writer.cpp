#include "corvat/file_transfer/io/sink_writer.hpp"

#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/api/transfer_id.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::corvat::file_transfer::io {

namespace {

namespace runtime = platform::runtime;
using platform::logging::field;

constexpr std::string_view kTarget = "corvat_client_lib::file_transfer::io";

// What the writer's blocking jobs share, one job at a time.
struct SinkFile {
    platform::io::OwnedFd file;
    blake3_hasher hasher{};
    std::uint64_t written = 0;
};

std::expected<void, std::string> write_chunk(SinkFile& sink, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(sink.file.get(), bytes.data() + done, bytes.size() - done,
                             static_cast<off_t>(sink.written + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        done += static_cast<std::size_t>(n);
    }
    blake3_hasher_update(&sink.hasher, bytes.data(), bytes.size());
    sink.written += bytes.size();
    return {};
}

// At most this many chunks are written by one job: the chunks waiting when
// the writer takes one are written together, one trip to the blocking pool
// and back for the batch rather than one per chunk.
constexpr std::size_t kChunksPerWrite = 16;

// The chunk of a batch whose write failed, and why.
struct ChunkFailure {
    std::uint32_t index = 0;
    std::string error;
};

// Writes the batch in order, up to the first chunk that fails, and starts
// the disk writes of what it wrote: the sync at the end then waits only for
// the last batches, not for the whole file at once (for 64 MiB, some 20 ms
// less between the last chunk and the verdict). Starting them is only a
// request: a file that cannot take it still has every byte written, and
// the sync at the end reports what did not reach the disk.
std::expected<void, ChunkFailure> write_chunks(SinkFile& sink, const std::vector<sink_item::Chunk>& batch) {
    const std::uint64_t from = sink.written;
    for (const sink_item::Chunk& chunk : batch) {
        if (auto wrote = write_chunk(sink, chunk.bytes); !wrote)
            return std::unexpected(ChunkFailure{chunk.index, std::move(wrote.error())});
    }
    (void)::sync_file_range(sink.file.get(), static_cast<off_t>(from), static_cast<off_t>(sink.written - from),
                            SYNC_FILE_RANGE_WRITE);
    return {};
}

enum class FinishStep { Length, Sync };
struct FinishFailure {
    FinishStep step;
    std::string error;
};

// A file accepted over an older, longer one keeps only what was written.
std::expected<window::Digest, FinishFailure> finish_file(SinkFile& sink) {
    if (::ftruncate(sink.file.get(), static_cast<off_t>(sink.written)) != 0)
        return std::unexpected(FinishFailure{FinishStep::Length, std::strerror(errno)});
    if (::fsync(sink.file.get()) != 0) return std::unexpected(FinishFailure{FinishStep::Sync, std::strerror(errno)});
    window::Digest digest{};
    blake3_hasher_finalize(&sink.hasher, digest.data(), digest.size());
    return digest;
}

}  // namespace

runtime::Task<void> run_sink_writer(TransferId transfer, platform::io::OwnedFd file,
                                    runtime::mpsc::Receiver<SinkItem> chunks, runtime::mpsc::Sender<IoResult> events) {
    auto sink = std::make_shared<SinkFile>();
    sink->file = std::move(file);
    blake3_hasher_init(&sink->hasher);
    const std::string id = relay::api::format_transfer_id(transfer);

    // An end marker taken while gathering a batch, handled next.
    std::optional<SinkItem> held;
    for (;;) {
        std::optional<SinkItem> item = std::exchange(held, std::nullopt);
        if (!item) item = co_await chunks.receive();
        if (!item) co_return;

        if (auto* chunk = std::get_if<sink_item::Chunk>(&*item)) {
            std::vector<sink_item::Chunk> batch;
            batch.push_back(std::move(*chunk));
            while (batch.size() < kChunksPerWrite) {
                auto next = chunks.try_receive();
                // None waiting, or the engine gone: the next receive sees which.
                if (!next) break;
                if (auto* more = std::get_if<sink_item::Chunk>(&*next)) {
                    batch.push_back(std::move(*more));
                } else {
                    held = std::move(*next);
                    break;
                }
            }
            const std::uint32_t first = batch.front().index;
            // The job owns the batch: it may outlive a writer that stops waiting.
            auto job = runtime::spawn_blocking([sink, batch = std::move(batch)] { return write_chunks(*sink, batch); });
            auto wrote = co_await job.join();
            if (!wrote || !*wrote) {
                const std::uint32_t index = wrote ? wrote->error().index : first;
                std::string error = wrote ? std::move(wrote->error().error) : wrote.error().message();
                KLOG_WARN(kTarget, "file transfer sink write failed", field("transfer", id), field("chunk", index),
                          field("error", error));
                auto failed = report_io_result(events, IoResult{transfer, window::sink_event::Failed{}});
                co_await std::move(failed);
                co_return;
            }
            auto progress = report_io_result(events, IoResult{transfer, window::sink_event::Progress{sink->written}});
            const bool reported = co_await std::move(progress);
            if (!reported) co_return;
            continue;
        }

        auto job = runtime::spawn_blocking([sink] { return finish_file(*sink); });
        auto finished = co_await job.join();
        if (!finished || !*finished) {
            bool sync = finished && finished->error().step == FinishStep::Sync;
            std::string error = finished ? finished->error().error : finished.error().message();
            if (sync)
                KLOG_WARN(kTarget, "file transfer sink sync failed", field("transfer", id), field("error", error));
            else
                KLOG_WARN(kTarget, "file transfer sink write failed", field("transfer", id), field("error", error));
            auto failed = report_io_result(events, IoResult{transfer, window::sink_event::Failed{}});
            co_await std::move(failed);
            co_return;
        }
        auto reported = report_io_result(events, IoResult{transfer, window::sink_event::Finished{**finished}});
        co_await std::move(reported);
        co_return;
    }
}

}  // namespace korvane::corvat::file_transfer::io
