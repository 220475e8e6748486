#include "corvat/file_transfer/io/source_reader.hpp"

#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/api/file_transfer_frame.hpp"

#include <blake3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::corvat::file_transfer::io {

namespace {

namespace runtime = platform::runtime;
using platform::logging::field;

constexpr std::string_view kTarget = "corvat_client_lib::file_transfer::io";

// What the reader's blocking jobs share, one job at a time.
struct SourceFile {
    platform::io::OwnedFd file;
    blake3_hasher hasher{};
};

// Reads chunk `index` whole and adds it to the digest; a file that ends
// before the chunk does is a failure like any other.
std::expected<std::vector<std::uint8_t>, std::string> read_chunk(SourceFile& source, std::uint64_t size,
                                                                 std::uint32_t index) {
    const relay::api::ChunkSpan span = relay::api::file_chunk_span(size, index);
    if (!span.exists) return std::unexpected(std::string("chunk lies beyond the end of the file"));
    std::vector<std::uint8_t> bytes(span.length);
    const auto start = static_cast<off_t>(std::uint64_t{index} * relay::api::kFileChunkBytes);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n =
            ::pread(source.file.get(), bytes.data() + done, bytes.size() - done, start + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        if (n == 0) return std::unexpected(std::string("file ended before the offered size"));
        done += static_cast<std::size_t>(n);
    }
    blake3_hasher_update(&source.hasher, bytes.data(), bytes.size());
    return bytes;
}

// At most this many chunks are read by one job: the allowed chunks are
// read together, one trip to the blocking pool and back for the batch
// rather than one per chunk, and the first of them is reported after at
// most this much reading.
constexpr std::uint32_t kChunksPerRead = 16;

// Chunks `first` up to `end` (exclusive), in order, until one fails: the
// chunks read before it, and its error.
struct ChunkBatch {
    std::vector<std::vector<std::uint8_t>> chunks;
    std::optional<std::string> error;
};

ChunkBatch read_chunks(SourceFile& source, std::uint64_t size, std::uint32_t first, std::uint32_t end) {
    ChunkBatch batch;
    batch.chunks.reserve(end - first);
    for (std::uint32_t index = first; index < end; ++index) {
        auto chunk = read_chunk(source, size, index);
        if (!chunk) {
            batch.error = std::move(chunk.error());
            break;
        }
        batch.chunks.push_back(std::move(*chunk));
    }
    return batch;
}

// Logs a failed read of chunk `index` and reports it once.
runtime::Task<void> report_read_failure(TransferId transfer, std::uint32_t index, std::string error,
                                        runtime::mpsc::Sender<IoResult>& events) {
    KLOG_WARN(kTarget, "file transfer source read failed", field("transfer", relay::api::format_transfer_id(transfer)),
              field("chunk", index), field("error", error));
    auto failed = report_io_result(events, IoResult{transfer, window::source_event::Failed{}});
    co_await std::move(failed);
}

}  // namespace

runtime::Task<void> run_source_reader(TransferId transfer, platform::io::OwnedFd file, std::uint64_t size,
                                      std::uint32_t chunk_count, runtime::watch::Receiver<std::uint32_t> allowance,
                                      runtime::mpsc::Sender<IoResult> events) {
    auto source = std::make_shared<SourceFile>();
    source->file = std::move(file);
    blake3_hasher_init(&source->hasher);

    for (std::uint32_t index = 0; index < chunk_count;) {
        std::uint32_t allowed = allowance.borrow_and_update();
        while (allowed <= index) {
            auto changed = co_await allowance.changed();
            if (!changed) co_return;
            allowed = allowance.borrow_and_update();
        }
        const std::uint32_t end = std::min(allowed, index + std::min(kChunksPerRead, chunk_count - index));
        auto job =
            runtime::spawn_blocking([source, size, index, end] { return read_chunks(*source, size, index, end); });
        auto read = co_await job.join();
        if (!read) {
            std::string error = read.error().message();
            co_await report_read_failure(transfer, index, std::move(error), events);
            co_return;
        }
        for (auto& bytes : read->chunks) {
            auto chunk =
                report_io_result(events, IoResult{transfer, window::source_event::ChunkRead{index, std::move(bytes)}});
            const bool reported = co_await std::move(chunk);
            if (!reported) co_return;
            ++index;
        }
        if (read->error) {
            std::string error = std::move(*read->error);
            co_await report_read_failure(transfer, index, std::move(error), events);
            co_return;
        }
    }

    window::source_event::Finished finished{};
    blake3_hasher_finalize(&source->hasher, finished.digest.data(), finished.digest.size());
    auto reported = report_io_result(events, IoResult{transfer, finished});
    co_await std::move(reported);
}

}  // namespace korvane::corvat::file_transfer::io
