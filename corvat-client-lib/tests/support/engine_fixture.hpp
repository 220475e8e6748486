// One engine, "alice", whose peers the test plays by hand through the
// harness: it offers files to them, injects their frames and reads what the
// engine sends back.
#pragma once

#include "../../../platform/tests/support/temp_folder.hpp"
#include "support/engine_harness.hpp"
#include "support/lane_frames.hpp"
#include "support/transfer_files.hpp"
#include "support/transfer_link.hpp"

#include <gtest/gtest.h>

namespace korvane::corvat::test_support {

class EngineFixture : public ::testing::Test {
protected:
    static constexpr const char* kAlice = "alice";

    explicit EngineFixture(ctx::TransferPeerSet peers = {"bob", "carol", "dave", "erin", "frank"},
                           file_transfer::window::FileTransferTimings timings = {})
        : alice_(harness_.add_engine(kAlice, std::move(peers), timings)) {}

    ft_task::FileTransferEngine& engine() { return *alice_.engine; }
    std::optional<ctx::TransferEntry> entry(const ctx::TransferId& transfer) const { return alice_.entry(transfer); }

    // `peer` offers alice a file of `size` bytes under transfer `n`.
    ctx::TransferId offer_from(const std::string& peer, std::uint8_t n, std::uint64_t size = 10) {
        const ctx::TransferId transfer = filled_id(n);
        const auto chunks =
            static_cast<std::uint32_t>((size + relay::api::kFileChunkBytes - 1) / relay::api::kFileChunkBytes);
        harness_.inject(peer, kAlice, transfer,
                        relay::api::transfer::Offer{"file-" + std::to_string(n) + ".bin", std::nullopt, size, chunks});
        harness_.settle();
        return transfer;
    }

    // A new source file of `size` bytes.
    file_transfer::io::TransferSource source(std::uint64_t size = 10) {
        auto path = folder_.path() / ("source-" + std::to_string(files_++));
        write_patterned_file(path, size, files_);
        return transfer_source(path, path.filename().string());
    }
    platform::io::OwnedFd sink() { return receiving_file(folder_.path() / ("sink-" + std::to_string(files_++))); }

    // Frames alice sent to `peer` of kind F, with their transfers.
    template <class F>
    std::vector<std::pair<ctx::TransferId, F>> sent_to(const std::string& peer) const {
        std::vector<std::pair<ctx::TransferId, F>> out;
        for (const auto& frame : harness_.captured())
            if (frame.to == peer)
                if (const auto* f = std::get_if<F>(&frame.payload)) out.emplace_back(frame.transfer, *f);
        return out;
    }

    korvane::test_support::TempFolder folder_;
    EngineHarness harness_;
    HarnessEngine& alice_;
    int files_ = 0;
};

}  // namespace korvane::corvat::test_support
