// The Home service's small helpers: flow key equality field by field, the
// CoDel step, the sorted address list, the Home probe's reading of
// refusals, the pairing hand-over on a real bounded channel, the management
// codes in declaration order, the file-transfer texts in both directions,
// and the classic gateway's refusal with its activity rule on a manual
// clock.
#include "mesh_vpn/home_service/service_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "mesh_vpn/home_service/file_transfer_text.hpp"
#include "mesh_vpn/vpn_messages/vpn_control.hpp"
#include "platform/logging/test_sink.hpp"
#include "support/ip_values.hpp"

namespace korvane::mesh_vpn::home_service {
namespace {

using namespace std::chrono_literals;
using errors::HomeAdmissionRefusal;
using errors::HomeRefusalKind;
using errors::ServiceError;
using test_support::ip;

// The base key for the equality tests. Each call allocates its own identity vector, so two results
// hold equal bytes behind different pointers. The identifier has 7 in its first byte and zeros in
// the other fifteen.
OutboundFlowKey key() {
    return OutboundFlowKey{
        .peer_identity = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3}),
        .identifier = std::array<std::uint8_t, 16>{7},
        .source = ip("10.77.0.5"),
        .destination = ip("192.168.50.10"),
        .protocol = 6,
        .ports = std::pair<std::uint16_t, std::uint16_t>{40000, 443},
        .traffic_class = 1,
    };
}

TEST(OutboundFlowKey, EqualOnlyWhenEveryFieldIs) {
    EXPECT_TRUE(flow_key_equals(key(), key())) << "identity bytes compared, not pointers";
    // Each row changes one field of a fresh key, so a comparison that skipped that field would
    // fail under its name.
    const struct {
        std::string field;
        std::function<void(OutboundFlowKey&)> change;
    } changes[] = {
        {"class byte only", [](OutboundFlowKey& k) { k.traffic_class = 2; }},
        {"identity bytes",
         [](OutboundFlowKey& k) { k.peer_identity = std::make_shared<const std::vector<std::uint8_t>>(2, 1); }},
        {"identity longer",
         [](OutboundFlowKey& k) {
             // Has the base identity as its prefix and adds a zero byte, so comparing only the
             // shorter length would wrongly call the two equal.
             k.peer_identity = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 0});
         }},
        {"no identity", [](OutboundFlowKey& k) { k.peer_identity = nullptr; }},
        {"identifier absent", [](OutboundFlowKey& k) { k.identifier.reset(); }},
        {"identifier bytes", [](OutboundFlowKey& k) { k.identifier->at(15) = 1; }},
        {"source", [](OutboundFlowKey& k) { k.source = ip("10.77.0.6"); }},
        {"source family", [](OutboundFlowKey& k) { k.source = ip("::ffff:10.77.0.5"); }},
        {"destination", [](OutboundFlowKey& k) { k.destination = ip("192.168.50.11"); }},
        {"protocol absent", [](OutboundFlowKey& k) { k.protocol.reset(); }},
        {"protocol", [](OutboundFlowKey& k) { k.protocol = 17; }},
        {"ports absent", [](OutboundFlowKey& k) { k.ports.reset(); }},
        {"ports swapped",
         [](OutboundFlowKey& k) {
             // The pair is ordered, so the two directions of one connection have different keys.
             k.ports = std::pair<std::uint16_t, std::uint16_t>{443, 40000};
         }},
    };
    for (const auto& c : changes) {
        auto other = key();
        c.change(other);
        // Equality has to hold or fail in both argument orders. This matters most for the absent
        // fields, where a comparison that looked only at the left key's values could miss the
        // difference on one side.
        EXPECT_FALSE(flow_key_equals(key(), other)) << c.field;
        EXPECT_FALSE(flow_key_equals(other, key())) << c.field;
    }
    auto scoped = key();
    scoped.source = ip("fe80::1");
    auto with_scope = scoped;
    // to_v6 returns a value, so the scope has to be set on this copy and the copy stored back into
    // the key.
    auto v6 = with_scope.source.to_v6();
    v6.scope_id(3);
    with_scope.source = v6;
    EXPECT_TRUE(flow_key_equals(scoped, with_scope)) << "the scope is not part of the key";
    auto no_identity = key();
    // Two absent identities are equal to each other, while the table above shows that an absent
    // one differs from a present one. The comparison must therefore handle null before it reads
    // any identity bytes.
    no_identity.peer_identity = nullptr;
    EXPECT_TRUE(flow_key_equals(no_identity, no_identity));
}

TEST(CodelStep, ControlLaw) {
    const platform::runtime::Instant start{10s};
    // The drop time moves on by the interval divided by the square root of the count. Count 4
    // gives 100 ms / 2 = 50 ms, and count 2 gives 70,710,678.1 ns, cut to whole nanoseconds. Count
    // 0 moves by the full interval like count 1, which avoids a division by zero.
    const struct {
        std::uint32_t count;
        std::chrono::nanoseconds interval;
        std::chrono::nanoseconds moved;
    } cases[] = {
        {4, 100ms, 50ms}, {0, 100ms, 100ms}, {1, 100ms, 100ms}, {2, 100ms, 70'710'678ns}, {100, 100ms, 10ms},
    };
    for (const auto& c : cases) {
        CodelBucket bucket{c.count, start};
        advance_codel_drop_time(bucket, c.interval);
        ASSERT_TRUE(bucket.next_drop_time);
        // The step is measured from the old drop time and not from a current time; the function is
        // given no clock.
        EXPECT_EQ(*bucket.next_drop_time - start, c.moved) << c.count;
    }
    // A bucket without a drop time stays without one: the step only moves an existing time and
    // does not start a schedule.
    CodelBucket idle{4, std::nullopt};
    advance_codel_drop_time(idle, 100ms);
    EXPECT_FALSE(idle.next_drop_time);
}

TEST(HomeTexts, ErrorsAndTheSortedAddressList) {
    EXPECT_EQ(to_string(home_dns_forwarding_cancelled_error()),
              "service state error: Home DNS forwarding was cancelled");
    EXPECT_EQ(to_string(home_network_review_error(home_setup::HomeInventoryError::inventory_failed("no links"))),
              "configuration error: Home network needs review: " +
                  home_setup::to_string(home_setup::HomeInventoryError::inventory_failed("no links")));
    // The largest 32-bit value shows that the code is printed as unsigned and not as -1.
    EXPECT_EQ(to_string(management_failure_error(4'294'967'295u)),
              "service state error: VPN management failure: 4294967295");

    const std::vector<IpAddress> more{ip("fd00::1"), ip("192.168.1.2"),     ip("10.0.0.1"),
                                      ip("fd00::1"), ip("::ffff:10.0.0.1"), ip("192.168.1.10")};
    const std::vector<IpAddress> sorted{ip("10.0.0.1"), ip("192.168.1.2"), ip("192.168.1.10"), ip("::ffff:10.0.0.1"),
                                        ip("fd00::1")};
    EXPECT_EQ(sorted_address_list(ip("192.168.1.10"), more), sorted);
    EXPECT_EQ(sorted_address_list(ip("fd00::1"), {}), std::vector<IpAddress>{ip("fd00::1")});
}

TEST(HomeProbe, ThreeRefusalsAreNoAnswerAndTheRestAreErrors) {
    const auto rejected = [](HomeAdmissionRefusal refusal) {
        return ServiceError::HomeRejected{refusal, "the host's text"};
    };
    // Detail 0: no reason, or a device the host does not know.
    EXPECT_EQ(home_probe_outcome(rejected(HomeAdmissionRefusal::access_denied(std::nullopt))),
              HomeProbeNoAnswer::AccessDenied);
    // Access denied for an unknown device reads the same as access denied without a reason. The
    // other denial reasons in the list below stay errors, so the refusal's kind alone does not
    // decide the outcome.
    EXPECT_EQ(
        home_probe_outcome(rejected(HomeAdmissionRefusal::access_denied(errors::HomeAccessDenial::DeviceNotAllowed))),
        HomeProbeNoAnswer::AccessDenied);
    EXPECT_EQ(home_probe_outcome(rejected(HomeAdmissionRefusal(HomeRefusalKind::ReconnectRequired))),
              HomeProbeNoAnswer::ReconnectRequired);
    EXPECT_EQ(home_probe_outcome(rejected(HomeAdmissionRefusal(HomeRefusalKind::PasswordRequired))),
              HomeProbeNoAnswer::PasswordRequired);
    // These must reach the caller as errors. The first two share their kind with the no-answer
    // case above and differ only in the reason.
    const HomeAdmissionRefusal refusals[] = {
        HomeAdmissionRefusal::access_denied(errors::HomeAccessDenial::AuthenticationFailed),
        HomeAdmissionRefusal::access_denied(errors::HomeAccessDenial::PolicyPending),
        HomeAdmissionRefusal(HomeRefusalKind::UpdateRequired),
        HomeAdmissionRefusal(HomeRefusalKind::PasswordRejected),
        HomeAdmissionRefusal(HomeRefusalKind::Busy),
        HomeAdmissionRefusal(HomeRefusalKind::Unrecognized),
    };
    for (const auto& refusal : refusals) {
        auto outcome = home_probe_outcome(rejected(refusal));
        ASSERT_FALSE(outcome) << errors::log_form(refusal);
        // The error keeps the refusal as a typed value besides its text, so a caller can still
        // branch on the reason after the probe.
        const auto* kept = std::get_if<ServiceError::HomeRejected>(&outcome.error().kind);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->reason, refusal);
        EXPECT_EQ(to_string(outcome.error()), "Home admission refused: the host's text");
    }
}

TEST(PairingHandOver, FullOrClosedQueueDropsTheEvent) {
    // With room for one event, the first send fills the queue and the second meets a full one. The
    // hand-over returns an error at once instead of waiting for space.
    auto [sender, receiver] = platform::runtime::mpsc::channel<int>(1);
    EXPECT_TRUE(hand_over_pairing_event(sender, 1));
    auto full = hand_over_pairing_event(sender, 2);
    ASSERT_FALSE(full);
    EXPECT_EQ(to_string(full.error()), "VPN protocol error: pairing event consumer unavailable");
    EXPECT_EQ(receiver.try_receive().value(), 1);
    EXPECT_FALSE(receiver.try_receive()) << "the refused event was dropped";
    // A refusal has no lasting effect: once the receiver has taken event 1, the same sender works
    // again.
    EXPECT_TRUE(hand_over_pairing_event(sender, 3));
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(hand_over_pairing_event(sender, 4)) << "closed";
}

TEST(ManagementCodes, ByKindInDeclarationOrder) {
    using Kind = management::ManagementTransportError::Kind;
    // Indexed by the numeric value of the kind, 0 to 18. A kind inserted in the middle of the enum
    // shifts the later ones against this table, so the table has to change with the enum. The
    // value 8 is shared by many kinds and is also the result for unknown ones.
    const std::uint8_t expected[] = {8, 9, 10, 8, 8, 8, 8, 2, 0, 1, 11, 13, 8, 8, 8, 8, 8, 8, 16};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(management_result_code({static_cast<Kind>(i), ""}), expected[i]) << i;
    }
    EXPECT_EQ(management_result_code(management::ManagementTransportError::transport("reset")), 8);
    // The named checks tie positions in the table to enumerators: 10 appears only at index 2 and
    // 16 only at index 18. The loop alone would not notice two kinds trading both names and
    // places.
    EXPECT_EQ(management_result_code({Kind::InvalidSignature, ""}), 10);
    EXPECT_EQ(management_result_code({Kind::Busy, ""}), 16);
    EXPECT_EQ(management_result_code({static_cast<Kind>(19), ""}), 8) << "beyond the known kinds";
}

// ---- File transfer texts -------------------------------------------------------

using Direction = FileTransferDirection;
using State = FileTransferState;

// A view with all its optional details filled in except the rate. 250 of 1000 bytes gives the 25%
// in the texts, and the size of 1,572,864 bytes is 1.5 MiB. Size and bytes_total differ on purpose
// of the checks, so a text that used the wrong one would show it.
FileTransferView transfer(Direction direction, State state, std::optional<std::uint8_t> failure = std::nullopt) {
    return FileTransferView{.direction = direction,
                            .peer_name = "Nas",
                            .state = state,
                            .failure = failure,
                            .bytes_done = 250,
                            .bytes_total = 1000,
                            .rate = std::nullopt,
                            .size = 1'572'864,
                            .saved_path = std::filesystem::path("/home/u/Downloads/photo.jpg")};
}

TEST(FileTransferText, EveryRowInBothDirections) {
    // The failure code matters only in the Failed state. Without a code the text is just
    // "Stopped". Codes 6, 7 and 9 are neutral and carry no "Failed: " prefix, and code 3 names
    // whichever device lacks the space. Codes 0 and 18 have no text of their own and fall back to
    // the declined wording, still with the failed tone.
    const struct {
        State state;
        std::optional<std::uint8_t> failure;
        std::string incoming;
        std::string outgoing;
        TransferTone tone;
    } rows[] = {
        {State::WaitingForPeer, {}, "Waiting for Nas to accept", "Waiting for Nas to accept", TransferTone::Neutral},
        {State::WaitingForUser, {}, "Waiting for your answer", "Waiting for your answer", TransferTone::Neutral},
        {State::InProgress, {}, "Receiving \u00b7 25%", "Sending \u00b7 25%", TransferTone::Active},
        {State::Checking, {}, "Checking the file", "Checking the file", TransferTone::Active},
        {State::Saving, {}, "Saving to Downloads", "Saving to Downloads", TransferTone::Active},
        {State::Done, {}, "Saved to Downloads/photo.jpg", "Sent to Nas", TransferTone::Done},
        {State::Declined, {}, "Declined", "Declined by Nas", TransferTone::Neutral},
        {State::Failed, {}, "Stopped", "Stopped", TransferTone::Failed},
        {State::Failed, 6, "Cancelled", "Cancelled", TransferTone::Neutral},
        {State::Failed, 7, "Cancelled by Nas", "Cancelled by Nas", TransferTone::Neutral},
        {State::Failed, 9, "Stopped because your Home turned off file sharing",
         "Stopped because your Home turned off file sharing", TransferTone::Neutral},
        {State::Failed, 1, "Failed: Nas is busy. Try again later", "Failed: Nas is busy. Try again later",
         TransferTone::Failed},
        {State::Failed, 2, "Failed: The file is too large for Nas", "Failed: The file is too large for Nas",
         TransferTone::Failed},
        {State::Failed, 3, "Failed: Not enough free space on this device", "Failed: Nas doesn't have enough free space",
         TransferTone::Failed},
        {State::Failed, 4, "Failed: Nas isn't accepting files right now", "Failed: Nas isn't accepting files right now",
         TransferTone::Failed},
        {State::Failed, 5, "Failed: Nas needs a Korvane update", "Failed: Nas needs a Korvane update",
         TransferTone::Failed},
        {State::Failed, 8, "Failed: Nas left your Home", "Failed: Nas left your Home", TransferTone::Failed},
        {State::Failed, 10, "Failed: Nas stopped responding", "Failed: Nas stopped responding", TransferTone::Failed},
        {State::Failed, 11, "Failed: The offer expired", "Failed: The offer expired", TransferTone::Failed},
        {State::Failed, 12, "Failed: The file didn't arrive intact. Nothing was saved",
         "Failed: The file didn't arrive intact. Nothing was saved", TransferTone::Failed},
        {State::Failed, 13, "Failed: The file couldn't be saved", "Failed: The file couldn't be saved",
         TransferTone::Failed},
        {State::Failed, 14, "Failed: The file couldn't be read", "Failed: The file couldn't be read",
         TransferTone::Failed},
        {State::Failed, 15, "Failed: Your connection changed. Send it again",
         "Failed: Your connection changed. Send it again", TransferTone::Failed},
        {State::Failed, 16, "Failed: This device was removed from your Home",
         "Failed: This device was removed from your Home", TransferTone::Failed},
        {State::Failed, 17, "Failed: Nas can't receive files right now", "Failed: Nas can't receive files right now",
         TransferTone::Failed},
        {State::Failed, 0, "Failed: Declined", "Failed: Declined by Nas", TransferTone::Failed},
        {State::Failed, 18, "Failed: Declined", "Failed: Declined by Nas", TransferTone::Failed},
    };
    for (const auto& row : rows) {
        // Identifies a row by state number and failure code. std::to_string takes the uint8_t code
        // as an int, so 6 prints as a digit and not as a control character.
        const auto label = std::to_string(static_cast<int>(row.state)) + "/" +
                           (row.failure ? std::to_string(*row.failure) : std::string("none"));
        EXPECT_EQ(file_transfer_status_text(transfer(Direction::Incoming, row.state, row.failure)),
                  (FileTransferStatus{row.incoming, row.tone}))
            << label;
        // The tone is the same for both directions; only the wording may depend on who sends.
        EXPECT_EQ(file_transfer_status_text(transfer(Direction::Outgoing, row.state, row.failure)),
                  (FileTransferStatus{row.outgoing, row.tone}))
            << label;
    }
}

TEST(FileTransferText, PercentRatePeerAndSavedName) {
    auto t = transfer(Direction::Outgoing, State::InProgress);
    // 2,621,440 / 1,048,576 = 2.5, so the rate uses the same 1024-based units as the sizes. It is
    // appended only when it is known.
    t.rate = 2'621'440;
    EXPECT_EQ(file_transfer_status_text(t).text, "Sending \u00b7 25% \u00b7 2.5 MiB/s");
    // A total of zero counts as complete, which also keeps the percentage from dividing by zero.
    t.bytes_total = 0;
    EXPECT_EQ(file_transfer_status_text(t).text, "Sending \u00b7 100% \u00b7 2.5 MiB/s") << "total 0";
    t.bytes_total = 1000;
    // 5000 of 1000 would be 500%, so the percentage is capped at 100.
    t.bytes_done = 5000;
    EXPECT_EQ(file_transfer_status_text(t).text, "Sending \u00b7 100% \u00b7 2.5 MiB/s") << "done past the total";
    // 2 of 3 is 66.7%. Rounding down means that 100% is not shown before the last byte is done.
    t.bytes_total = 3;
    t.bytes_done = 2;
    EXPECT_EQ(file_transfer_status_text(t).text, "Sending \u00b7 66% \u00b7 2.5 MiB/s") << "rounded down";
    t.peer_name.reset();
    t.state = State::Done;
    EXPECT_EQ(file_transfer_status_text(t).text, "Sent to Another device");

    auto in = transfer(Direction::Incoming, State::Done);
    // A finished incoming transfer names its file only when a usable name exists. No path, a path
    // without a file name and a name that is not UTF-8 all fall back to "Received".
    in.saved_path.reset();
    EXPECT_EQ(file_transfer_status_text(in).text, "Received");
    in.saved_path = std::filesystem::path("/");
    EXPECT_EQ(file_transfer_status_text(in).text, "Received") << "no file name";
    // The byte 0xff cannot occur in UTF-8. The escape ends at the dot, which is not a hex digit,
    // so the name stays as intended.
    in.saved_path = std::filesystem::path("/tmp/caf\xff.txt");
    EXPECT_EQ(file_transfer_status_text(in).text, "Received") << "not UTF-8";
    // Valid names beyond ASCII are kept. The path lies in /tmp and the text still says Downloads:
    // only the file name is taken from the path.
    in.saved_path = std::filesystem::path("/tmp/Caf\u00e9.txt");
    EXPECT_EQ(file_transfer_status_text(in).text, "Saved to Downloads/Caf\u00e9.txt");

    // The line shows the size field, 1.5 MiB, and not the 1000 bytes of bytes_total.
    EXPECT_EQ(file_transfer_line(transfer(Direction::Incoming, State::Done)), "From Nas \u00b7 1.5 MiB");
    auto out = transfer(Direction::Outgoing, State::Done);
    out.peer_name.reset();
    out.size = 0;
    EXPECT_EQ(file_transfer_line(out), "To Another device \u00b7 0 B");
}

TEST(FileTransferText, ByteSizesArePowersOf1024WithTheUnitNeverRaisedByRounding) {
    // The unit is chosen from the exact byte count before rounding. 1,048,575 is below 1 MiB, so
    // it stays in KiB, and 1023.999 rounds to 1024.0. GiB is the largest unit, so UINT64_MAX gives
    // 2^64 / 2^30 = 17,179,869,184. Plain bytes have no decimal place.
    const std::pair<std::uint64_t, std::string> sizes[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1'048'575, "1024.0 KiB"},
        {1'048'576, "1.0 MiB"},
        {1'572'864, "1.5 MiB"},
        {1'073'741'824, "1.0 GiB"},
        {4'294'967'296, "4.0 GiB"},
        {UINT64_MAX, "17179869184.0 GiB"},
    };
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

// ---- Classic gateway refusal ---------------------------------------------------

TEST(GatewayRefusal, HandsTheRefusalToLaneThreeAndNotifiesAtMostEvery250Ms) {
    auto clock = platform::runtime::ManualClock::create();
    auto hub = telemetry::new_status_hub(clock);
    int notifications = 0;
    telemetry::set_status_observer(*hub, [&] { ++notifications; });
    // Starts the count afresh after the observer is installed, so a call made during the
    // installation does not count.
    notifications = 0;
    platform::logging::TestSink logs;

    std::vector<std::pair<std::uint8_t, vpn_messages::Bytes>> handed;
    bool lane_free = true;
    // Records each message before it answers, so a hand-over that reports a busy lane still
    // appears in handed.
    const AdmissionLaneHandOver lanes = [&](std::uint8_t lane, vpn_messages::Bytes message) {
        handed.emplace_back(lane, std::move(message));
        return lane_free;
    };

    // Moves the clock a full limit period on, so that the first event is free to notify.
    clock->advance(250ms);
    EXPECT_TRUE(admission_refused_by_gateway_event(hub.get(), "peer-a", lanes));
    EXPECT_EQ(notifications, 1) << "the second stamp falls inside the same 250 ms";
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].first, 3);
    // Decodes the bytes given to the lane, which checks the encoding together with the text a
    // client would read.
    const auto decoded = vpn_messages::decode_vpn_control_message(handed[0].second);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<vpn_messages::VpnAdmissionRefused>(*decoded).message,
              "This VPN gateway is not a Korvane host. Korvane apps cannot connect to it.");

    // 249 ms after the last notification the event is still handled, but the observer is not
    // called.
    clock->advance(249ms);
    lane_free = false;
    EXPECT_FALSE(admission_refused_by_gateway_event(hub.get(), "peer-b", lanes)) << "the lane was busy";
    EXPECT_EQ(notifications, 1);
    // Now exactly 250 ms have passed since the last notification, and that is already enough for
    // the next one.
    clock->advance(1ms);
    EXPECT_FALSE(admission_refused_by_gateway_event(hub.get(), "peer-c", lanes));
    EXPECT_EQ(notifications, 2);

    EXPECT_FALSE(admission_refused_by_gateway_event(nullptr, "peer-d", lanes)) << "no hub";
    // All four events reached the lane, including the two it refused and the one without a hub. A
    // null hub leaves out only the status update.
    EXPECT_EQ(handed.size(), 4u);
    EXPECT_EQ(logs.count(kHomeServiceLogTarget, "Korvane admission refused by a VPN gateway"), 4u);
    const auto events = logs.events();
    // Searches by message because the sink may hold other events too; the first match belongs to
    // the first call, from "peer-a".
    const auto first = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.message == "Korvane admission refused by a VPN gateway";
    });
    ASSERT_NE(first, events.end());
    EXPECT_EQ(first->level, platform::logging::Level::warn);
    EXPECT_EQ(first->field("sender"), "peer-a");
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_service
