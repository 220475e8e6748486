// The two file workers against real files: the source reader reads only
// the chunks its window allows, in order, byte for byte, then the digest of
// the whole file, and reports a file shorter than offered once, after the
// chunks that were there; the sink writer writes chunks handed to it in a
// burst (gathered into one write) and one by one alike, reports the bytes
// written as they grow, and at the end marker the length and the digest.
#include "corvat/file_transfer/io/sink_writer.hpp"
#include "corvat/file_transfer/io/source_reader.hpp"

#include "../../../../platform/tests/support/temp_folder.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"
#include "relay/api/file_transfer_frame.hpp"
#include "support/transfer_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Where g++ 12 inlines a coroutine into the one that spawns it, it takes
// Asio's recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::file_transfer::io {
namespace {

namespace rt = platform::runtime;
using platform::io::OwnedFd;
using Folder = korvane::test_support::TempFolder;
namespace source_event = window::source_event;
namespace sink_event = window::sink_event;
constexpr std::uint32_t kChunk = relay::api::kFileChunkBytes;

std::vector<std::uint8_t> pattern(std::size_t size) {
    return test_support::patterned_file(size, size);
}

std::filesystem::path write_file(const Folder& folder, const std::vector<std::uint8_t>& bytes) {
    const auto path = folder.path() / "source";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

OwnedFd open_file(const std::filesystem::path& path, int flags) {
    OwnedFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd) << path;
    return fd;
}

// The reader's reports until it ends, with the allowance raised to `steps`
// in turn, each once the reports before it have come in.
struct ReaderRun {
    std::vector<source_event::ChunkRead> chunks;
    std::optional<window::Digest> digest;
    int failures = 0;
    std::uint32_t beyond_allowance = 0;
};

rt::Task<ReaderRun> run_reader(OwnedFd file, std::uint64_t offered, std::vector<std::uint32_t> steps) {
    const std::uint32_t chunk_count = static_cast<std::uint32_t>((offered + kChunk - 1) / kChunk);
    auto [allow, allowance] = rt::watch::channel<std::uint32_t>(steps.front());
    auto [events, results] = rt::mpsc::channel<IoResult>(kIoResultSlots);
    auto reader = rt::spawn(run_source_reader(window::TransferId{}, std::move(file), offered, chunk_count,
                                              std::move(allowance), std::move(events)));
    ReaderRun run;
    std::size_t step = 0;
    for (;;) {
        auto result = co_await results.receive();
        if (!result) break;
        auto& event = std::get<window::SourceEvent>(result->event);
        if (auto* read = std::get_if<source_event::ChunkRead>(&event)) {
            if (read->index >= steps[step]) ++run.beyond_allowance;
            run.chunks.push_back(std::move(*read));
            // Everything allowed so far is in: allow the next step.
            if (run.chunks.size() == steps[step] && step + 1 < steps.size()) (void)allow.send(steps[++step]);
        } else if (auto* finished = std::get_if<source_event::Finished>(&event)) {
            run.digest = finished->digest;
        } else {
            ++run.failures;
        }
    }
    (void)co_await reader.join();
    co_return run;
}

TEST(SourceReader, ReadsOnlyWhatTheWindowAllowsInOrderThenTheDigest) {
    Folder folder;
    // 40 chunks and a part: more than one read's worth between steps.
    const auto bytes = pattern(std::size_t{40} * kChunk + 1234);
    const auto path = write_file(folder, bytes);
    rt::Runtime runtime(rt::Runtime::multi_thread(2, "source-test"));
    auto run = runtime.block_on(run_reader(open_file(path, O_RDONLY), bytes.size(), {3, 4, 25, 41}));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->beyond_allowance, 0u);
    EXPECT_EQ(run->failures, 0);
    ASSERT_EQ(run->chunks.size(), 41u);
    std::vector<std::uint8_t> joined;
    for (std::uint32_t i = 0; i < run->chunks.size(); ++i) {
        EXPECT_EQ(run->chunks[i].index, i);
        joined.insert(joined.end(), run->chunks[i].bytes.begin(), run->chunks[i].bytes.end());
    }
    EXPECT_EQ(joined, bytes);
    ASSERT_TRUE(run->digest);
    EXPECT_EQ(*run->digest, test_support::blake3_digest(bytes));
}

TEST(SourceReader, AFileShorterThanOfferedFailsOnceAfterTheChunksItHas) {
    Folder folder;
    const auto bytes = pattern(std::size_t{5} * kChunk + 10);
    const auto path = write_file(folder, bytes);
    rt::Runtime runtime(rt::Runtime::multi_thread(2, "source-test"));
    // Offered as 9 chunks, all allowed at once: one read meets the end.
    auto run = runtime.block_on(run_reader(open_file(path, O_RDONLY), std::uint64_t{9} * kChunk, {9}));
    ASSERT_TRUE(run);
    ASSERT_EQ(run->chunks.size(), 5u);
    for (std::uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(run->chunks[i].index, i);
    EXPECT_EQ(run->failures, 1);
    EXPECT_FALSE(run->digest);
}

struct WriterRun {
    std::vector<std::uint64_t> progress;
    std::optional<window::Digest> digest;
    int failures = 0;
};

// Hands the writer `bytes` chunk by chunk, `burst` chunks at a time before
// it waits for a report, then the end marker.
rt::Task<WriterRun> run_writer(OwnedFd file, std::vector<std::uint8_t> bytes, std::size_t burst) {
    auto [items, queue] = rt::mpsc::channel<SinkItem>(kSinkSlots);
    auto [events, results] = rt::mpsc::channel<IoResult>(kIoResultSlots);
    auto writer =
        rt::spawn(run_sink_writer(window::TransferId{}, std::move(file), std::move(queue), std::move(events)));
    WriterRun run;
    const std::size_t chunks = (bytes.size() + kChunk - 1) / kChunk;
    std::uint64_t handed = 0;
    for (std::size_t next = 0; next < chunks || run.progress.empty() || run.progress.back() < handed;) {
        for (std::size_t n = 0; n < burst && next < chunks; ++n, ++next) {
            const std::size_t start = next * kChunk;
            const std::size_t end = std::min(bytes.size(), start + kChunk);
            sink_item::Chunk chunk{static_cast<std::uint32_t>(next),
                                   std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                                             bytes.begin() + static_cast<std::ptrdiff_t>(end))};
            handed += chunk.bytes.size();
            auto sent = co_await items.send(SinkItem{std::move(chunk)});
            EXPECT_TRUE(sent);
        }
        auto result = co_await results.receive();
        if (!result) break;
        auto& event = std::get<window::SinkEvent>(result->event);
        if (auto* progress = std::get_if<sink_event::Progress>(&event)) {
            run.progress.push_back(progress->bytes_written);
        } else {
            ++run.failures;
            break;
        }
    }
    auto ended = co_await items.send(SinkItem{sink_item::Finish{}});
    EXPECT_TRUE(ended);
    for (;;) {
        auto result = co_await results.receive();
        if (!result) break;
        auto& event = std::get<window::SinkEvent>(result->event);
        if (auto* finished = std::get_if<sink_event::Finished>(&event)) run.digest = finished->digest;
        if (std::holds_alternative<sink_event::Failed>(event)) ++run.failures;
    }
    (void)co_await writer.join();
    co_return run;
}

TEST(SinkWriter, WritesBurstsAndSingleChunksAlikeThenSetsTheLengthAndTheDigest) {
    for (const std::size_t burst : {std::size_t{1}, std::size_t{16}}) {
        SCOPED_TRACE(::testing::Message() << "burst " << burst);
        Folder folder;
        const auto bytes = pattern(std::size_t{37} * kChunk + 77);
        const auto path = folder.path() / "sink";
        // An older, longer file there: only what was written stays.
        write_file(folder, pattern(std::size_t{50} * kChunk));
        std::filesystem::rename(folder.path() / "source", path);
        rt::Runtime runtime(rt::Runtime::multi_thread(2, "sink-test"));
        auto run = runtime.block_on(run_writer(open_file(path, O_WRONLY), bytes, burst));
        ASSERT_TRUE(run);
        EXPECT_EQ(run->failures, 0);
        ASSERT_FALSE(run->progress.empty());
        EXPECT_TRUE(std::is_sorted(run->progress.begin(), run->progress.end()));
        EXPECT_EQ(run->progress.back(), bytes.size());
        ASSERT_TRUE(run->digest);
        EXPECT_EQ(*run->digest, test_support::blake3_digest(bytes));
        std::ifstream written(path, std::ios::binary);
        const std::vector<std::uint8_t> on_disk((std::istreambuf_iterator<char>(written)),
                                                std::istreambuf_iterator<char>());
        EXPECT_EQ(on_disk, bytes);
    }
}

}  // namespace
}  // namespace korvane::corvat::file_transfer::io
