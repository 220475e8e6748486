// Windows fed random frames, events and timer expiries, as a confused or
// hostile peer and a slow lane would produce them: nothing may crash, and
// the bounds each window promises hold after every step.
#include "corvat/file_transfer/window/receiving_window.hpp"
#include "corvat/file_transfer/window/sending_window.hpp"

#include "support/recording_engine.hpp"

#include <gtest/gtest.h>

#include <random>

namespace korvane::corvat::file_transfer::window {
namespace {

using namespace std::chrono_literals;
using test_support::RecordingEngine;
namespace t = relay::api::transfer;
constexpr std::uint32_t kChunk = relay::api::kFileChunkBytes;

TransferPayload random_frame(std::mt19937_64& random, std::uint32_t around, std::vector<std::uint8_t>& data) {
    // Runs from 8 below `around` to 71 above it, so both sides of a 64-chunk window are hit. When
    // `around` is under 8 the subtraction can wrap to a huge index, which the windows must also
    // survive.
    auto index = static_cast<std::uint32_t>(around + random() % 80) - 8;
    switch (random() % 9) {
        case 0: return t::Offer{"f", std::nullopt, 10ull * kChunk, 10};
        case 1: return t::OfferReceived{};
        case 2: return t::Accept{static_cast<std::uint16_t>(1 + random() % 64)};
        case 3: return t::Refuse{static_cast<std::uint8_t>(random() % 9)};
        case 4: {
            // The bytes are put in the caller's vector so that they are still there after the
            // return; the next Chunk overwrites them. Half the chunks are full and the rest have 1
            // to 100 bytes, usually the wrong length for their index.
            data.assign(random() % 2 ? kChunk : 1 + random() % 100, 0);
            return t::Chunk{index, data};
        }
        case 5: {
            // 0 to 8 bytes, so up to 64 chunks can be claimed as received, including ones that
            // were never sent.
            std::vector<std::uint8_t> bitmap(random() % 9);
            for (auto& byte : bitmap)
                byte = static_cast<std::uint8_t>(random());
            return t::Ack{index, bitmap, static_cast<std::uint16_t>(1 + random() % 64)};
        }
        // Two possible digests, so a repeated Finish may agree with the earlier one or contradict
        // it.
        case 6: return t::Finish{Digest{static_cast<std::uint8_t>(random() % 2)}};
        case 7: return random() % 4 ? t::Verdict{} : t::Verdict{2};
        default: return t::Stop{static_cast<std::uint8_t>(random() % 9)};
    }
}

// Completed is not counted as an end here, so a window that reported it would go on being fed.
bool ended(const WindowOutcome& outcome) {
    return std::holds_alternative<outcome::Failed>(outcome) || std::holds_alternative<outcome::EndedByPeer>(outcome);
}

TEST(WindowsUnderRandomInput, KeepTheirBounds) {
    // Fixed seeds, so a failing run can be repeated.
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        std::mt19937_64 random(seed);
        std::vector<std::uint8_t> data;
        // From 0 to 14,745,599 bytes, at most 300 chunks, nearly always with a short last one.
        std::uint64_t size = (random() % 300) * kChunk + random() % kChunk;

        RecordingEngine sending_engine;
        auto sender = SendingWindow::new_outbound_transfer(sending_engine, "peer", TransferId{},
                                                           FileDescription{"f", std::nullopt, size});
        std::uint32_t source_next = 0;
        bool sender_live = true;

        RecordingEngine receiving_engine;
        auto receiver = ReceivingWindow::new_inbound_transfer(
            receiving_engine, "peer", TransferId{},
            t::Offer{"f", std::nullopt, size, static_cast<std::uint32_t>((size + kChunk - 1) / kChunk)});
        receiver.accept_inbound_transfer(receiving_engine, platform::io::OwnedFd{});
        bool receiver_live = true;
        std::uint64_t written = 0;

        for (int step = 0; step < 4000 && (sender_live || receiver_live); ++step) {
            // The two clocks drift apart by up to 49 ms a step. Advancing does not fire timers;
            // the timer and deadline cases below call the window whether or not anything is due.
            sending_engine.advance(std::chrono::milliseconds(random() % 50));
            receiving_engine.advance(std::chrono::milliseconds(random() % 50));
            if (sender_live) {
                WindowOutcome out = outcome::Continue{};
                switch (random() % 6) {
                    case 0:
                    case 1:
                        out = sender.on_sender_frame(sending_engine, random_frame(random, sender.base(), data));
                        break;
                    case 2:
                        // The source keeps to its contract, in order, within the allowed end and
                        // with the right length; it is the peer's frames that are arbitrary.
                        if (source_next < sending_engine.source_allowed_end) {
                            auto span = relay::api::file_chunk_span(size, source_next);
                            out = sender.on_sender_event(
                                sending_engine,
                                source_event::ChunkRead{source_next++, std::vector<std::uint8_t>(span.length)});
                        } else if (source_next == sender.chunk_count()) {
                            // Nothing records that this was sent, so the window can be told
                            // Finished many times.
                            out = sender.on_sender_event(sending_engine, source_event::Finished{});
                        }
                        break;
                    case 3:
                        // About a third of the queued chunks are never reported as written, and
                        // the queue is then emptied, as if the lane had dropped them.
                        for (auto [index, bytes] : sending_engine.chunks)
                            if (random() % 3) sender.note_chunk_sent(sending_engine, index, sending_engine.now());
                        sending_engine.chunks.clear();
                        break;
                    case 4: out = sender.on_sender_timer(sending_engine); break;
                    default:
                        // Kept to about one step in 120, because an expired deadline ends most
                        // phases and would cut the runs short.
                        if (random() % 20 == 0) out = sender.on_sender_deadline(sending_engine);
                }
                sender_live = !ended(out);
                ASSERT_LE(sender.in_flight(), kSendRingChunks);
                ASSERT_GE(sender.congestion_window(), kMinCongestionWindow);
                ASSERT_LE(sender.congestion_window(), kSendRingChunks);
                // Random Acks name indexes past the end of the file; base must not follow them
                // there.
                ASSERT_LE(sender.base(), sender.chunk_count());
                ASSERT_GE(sender.retransmission_timeout(), 1s);
                ASSERT_LE(sender.retransmission_timeout(), 20s);
                // Keeps read-ahead to one ring past the oldest unacknowledged chunk, which bounds
                // how much of the file is held in memory.
                ASSERT_LE(sending_engine.source_allowed_end, sender.base() + kSendRingChunks);
            }
            if (receiver_live) {
                WindowOutcome out = outcome::Continue{};
                switch (random() % 5) {
                    case 0:
                    case 1:
                        out = receiver.on_receiver_frame(receiving_engine,
                                                         random_frame(random, receiver.next_index(), data));
                        break;
                    case 2:
                        // The sink cannot have written more than it was handed: with next_index at
                        // 3 the total stops at 147,456 bytes. It also never goes backwards.
                        written = std::min<std::uint64_t>(written + random() % (2 * kChunk),
                                                          std::uint64_t{receiver.next_index()} * kChunk);
                        out = receiver.on_receiver_event(receiving_engine, sink_event::Progress{written});
                        break;
                    case 3: receiver.send_receiver_ack(receiving_engine); break;
                    default: receiver.refresh_receive_window(receiving_engine);
                }
                receiver_live = !ended(out);
                ASSERT_LE(receiver.next_index(), receiver.chunk_count());
                ASSERT_LE(receiver.sink_backlog(), kMaxSinkBacklog);
                // Stays at 1 even with a full sink, so the peer is never told to send nothing at
                // all.
                ASSERT_GE(receiver.advertised_window(), 1u);
            }
        }
        // The sink got every chunk it was given once, in order.
        const auto& writes = receiving_engine.sink_writes;
        for (std::size_t i = 0; i < writes.size(); ++i)
            ASSERT_EQ(writes[i], i);
    }
}

}  // namespace
}  // namespace korvane::corvat::file_transfer::window
