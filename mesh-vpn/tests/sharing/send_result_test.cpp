// The engine codes as the window sees them, and the Files tab's row class
// and detail of each engine phase and outcome.
#include "mesh_vpn/sharing/send_result.hpp"
#include "mesh_vpn/sharing/session/sharing_types.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvane::mesh_vpn::sharing;
using korvane::corvat::file_transfer::io::FileTransferError;
using korvane::corvat::file_transfer::io::FileTransferErrorKind;

TEST(SendResultTest, EngineCodesMapThroughTheFixedTable) {
    struct Case {
        FileTransferErrorKind kind;
        std::uint8_t engine;
        SendResult result;
    };
    const Case cases[] = {
        {FileTransferErrorKind::UnknownPeer, 43, 4},
        {FileTransferErrorKind::PeerBusy, 44, 11},
        {FileTransferErrorKind::Capacity, 45, 11},
        {FileTransferErrorKind::TooLarge, 46, 5},
        {FileTransferErrorKind::InvalidName, 47, 8},
        {FileTransferErrorKind::NotSeekable, 48, 7},
        {FileTransferErrorKind::UnknownTransfer, 49, 12},
        {FileTransferErrorKind::InvalidState, 50, 13},
        {FileTransferErrorKind::Stopped, 51, 0},
        {FileTransferErrorKind::InvalidTimings, 52, 6},
        {FileTransferErrorKind::Io, 53, 6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine_code(FileTransferError{c.kind}), c.engine) << static_cast<int>(c.kind);
        EXPECT_EQ(send_result_from_engine(c.engine), c.result) << static_cast<int>(c.engine);
    }
    for (const std::uint8_t other : {0, 1, 42, 54, 254})
        EXPECT_EQ(send_result_from_engine(other), send_result::kFileUnreadable) << static_cast<int>(other);
    EXPECT_EQ(send_result_from_engine(kEngineOk), send_result::kDone);
}

TEST(TransferRowTest, ClassAndDetailFollowPhaseOutcomeAndDirection) {
    struct Case {
        std::uint8_t phase, outcome, incoming, override_code;
        std::uint8_t row_class, detail;
    };
    const Case cases[] = {
        {0, 0, 0, 255, 5, 255}, {0, 3, 1, 9, 5, 255},  // completed: the override does not apply
        {3, 0, 0, 255, 0, 255}, {4, 0, 1, 255, 1, 255}, {5, 0, 1, 255, 2, 255}, {6, 0, 1, 255, 3, 255},
        {7, 0, 1, 255, 4, 255}, {9, 0, 0, 255, 6, 255}, {2, 1, 1, 255, 7, 6},   {2, 1, 0, 255, 7, 7},
        {2, 2, 0, 255, 8, 8},   {2, 3, 0, 255, 7, 9},   {2, 4, 0, 255, 8, 10},  {2, 5, 0, 255, 8, 14},
        {2, 6, 0, 255, 8, 13},  {2, 7, 0, 255, 8, 12},  {2, 8, 0, 255, 8, 15},  {2, 0, 1, 255, 7, 7},
        {2, 20, 0, 255, 7, 6},  {1, 0, 0, 255, 6, 0},   {8, 0, 1, 255, 6, 0},   {1, 5, 0, 255, 8, 5},
        {8, 7, 0, 255, 8, 5},   {1, 8, 0, 255, 8, 5},   {1, 6, 0, 255, 8, 11},  {1, 3, 0, 255, 8, 3},
        {8, 40, 0, 255, 8, 40}, {2, 1, 1, 17, 8, 17},   {5, 0, 1, 17, 8, 17},
    };
    for (const auto& c : cases) {
        Transfer transfer;
        transfer.phase = c.phase;
        transfer.outcome = c.outcome;
        transfer.incoming = c.incoming;
        const auto row = build_transfer_row(transfer, std::nullopt, c.override_code);
        EXPECT_EQ(row.row_class, c.row_class) << int(c.phase) << "/" << int(c.outcome) << "/" << int(c.incoming);
        EXPECT_EQ(row.row_detail, c.detail) << int(c.phase) << "/" << int(c.outcome) << "/" << int(c.incoming);
    }
}

TEST(TransferRowTest, IncomingNamesAreMadeSafeAndOutgoingOnesKept) {
    Transfer incoming;
    incoming.file_name = "../../etc/passwd";
    incoming.phase = 5;
    incoming.incoming = 1;
    Transfer outgoing = incoming;
    outgoing.incoming = 0;
    const auto in_row = build_transfer_row(incoming, "Laptop", kNoOverride);
    EXPECT_EQ(in_row.file_name.find('/'), std::string::npos) << in_row.file_name;
    EXPECT_EQ(in_row.peer_name, "Laptop");
    EXPECT_EQ(build_transfer_row(outgoing, std::nullopt, kNoOverride).file_name, "../../etc/passwd");
}

}  // namespace
