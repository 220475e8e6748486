// What the file-transfer benchmarks share: `must` (a benchmark that cannot
// go on aborts); `Folder`, a fresh temporary folder holding `source.bin`, a
// file of seeded random bytes, removed with everything in it when the
// folder goes; and `TransferWaiter`, which waits from the benchmark thread
// for what an engine reports. Header only.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "corvat/file_transfer/context/transfer_observer.hpp"
#include "corvat/file_transfer/context/transfer_table.hpp"
#include "platform/io/owned_fd.hpp"

namespace korvane::bench {

inline void must(bool ok) {
    if (!ok) std::abort();
}

struct Folder {
    // `source.bin` holds `bytes` bytes, written in blocks of 1 MiB.
    explicit Folder(std::uint64_t bytes) {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvane-bench-XXXXXX").string();
        must(::mkdtemp(pattern.data()) != nullptr);
        path = pattern;
        source = path / "source.bin";
        platform::io::OwnedFd fd(::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        must(fd.get() >= 0);
        std::vector<std::uint8_t> block(1 << 20);
        // Eight bytes from each draw of a seeded generator.
        std::mt19937_64 random(7);
        for (std::uint64_t done = 0; done < bytes; done += block.size()) {
            for (std::size_t at = 0; at < block.size(); at += 8) {
                const std::uint64_t word = random();
                std::memcpy(block.data() + at, &word, std::min<std::size_t>(8, block.size() - at));
            }
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
            must(::write(fd.get(), block.data(), size) == static_cast<ssize_t>(size));
        }
    }
    ~Folder() { std::filesystem::remove_all(path); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    std::filesystem::path path;
    std::filesystem::path source;
};

// Each wait gives up after five minutes and says so.
class TransferWaiter final : public corvat::file_transfer::context::FileTransferObserver {
public:
    using TransferId = corvat::file_transfer::context::TransferId;

    void offer_arrived(const TransferId& transfer, const corvat::file_transfer::context::TransferEntry&) override {
        std::lock_guard lock(mutex_);
        offered_ = transfer;
        changed_.notify_all();
    }
    void download_verified(const TransferId&) override {
        std::lock_guard lock(mutex_);
        ++verified_;
        changed_.notify_all();
    }
    void transfers_changed() override {
        std::lock_guard lock(mutex_);
        ++changes_;
        changed_.notify_all();
    }
    template <class Done>
    bool wait(Done done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(5), [&] { return done(); });
    }
    // The next offer that arrived.
    std::optional<TransferId> offered() {
        if (!wait([&] { return offered_.has_value(); })) return std::nullopt;
        std::lock_guard lock(mutex_);
        return std::exchange(offered_, std::nullopt);
    }
    // Until `count` downloads in all were verified.
    bool verified(std::size_t count) {
        return wait([&] { return verified_ >= count; });
    }
    // Until `table` shows `transfer` in `state`.
    bool shows(corvat::file_transfer::context::TransferTable& table, const TransferId& transfer, std::uint8_t state) {
        for (;;) {
            std::size_t seen;
            {
                std::lock_guard lock(mutex_);
                seen = changes_;
            }
            {
                std::lock_guard shown(table.mutex);
                auto entry = table.entries.find(transfer);
                if (entry != table.entries.end() && entry->second.state == state) return true;
            }
            if (!wait([&] { return changes_ != seen; })) return false;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<TransferId> offered_;
    std::size_t verified_ = 0;
    std::size_t changes_ = 0;
};

}  // namespace korvane::bench
