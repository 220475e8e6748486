// The inbound message path over routed messages, below the stream
// receiver: the access lists, the mailbox hand-off's refusals, the block
// and its signed deadline, the "RX:" line, and chat and acknowledgement
// delivery with the dedup ledger and the application's answer.
#include "support/inbound_message_fixture.hpp"

#include <fmt/format.h>

#include "corvat/events/event_dispatcher.hpp"
#include "platform/runtime/oneshot.hpp"

namespace korvane::corvat::test {
namespace {

using namespace std::chrono_literals;

// Sends one message ID three times: new, repeated unchanged, and repeated with other words. The
// application sees it once; the unchanged repeat is acknowledged again, because the sender may
// have missed the first answer, while the altered one is dropped.
TEST_F(InboundMessageTest, AnAcknowledgedChatReachesTheApplicationOnceAndIsAcknowledgedAgainWhenRepeated) {
    run_one(chat("msg-0001", "hello", true, token_text(7)));
    ASSERT_EQ(app_->messages().size(), 1u);
    EXPECT_EQ(app_->messages()[0].sender, sender_.text());
    EXPECT_EQ(app_->messages()[0].recipient, local_);
    EXPECT_EQ(relay::api::decode_chat_message(app_->messages()[0].content)->id, "msg-0001");
    // data_len counts the sealed bytes, so the same plaintext is sealed once more here just to
    // learn its length.
    EXPECT_TRUE(
        posted(fmt::format("RX: from={} target={} cmd=None data_len={} route_entries=0", cut(sender_.text()),
                           cut(local_), sealed(chat_plaintext("msg-0001", "hello", true, token_text(7))).size())));
    EXPECT_TRUE(posted(fmt::format("RX: ACK requested for msg msg-0001 from {}", cut(sender_.text()))));
    EXPECT_TRUE(
        posted(fmt::format("RX GOSSIP LEARN: {} now routable via relay {}", cut(sender_.text()), cut(relay_.text()))))
        << "the sender is learnt as reachable through this relay";

    // Despite its name, this is the number of permits still free. Starting an acknowledgement
    // takes one, so the expected value after the repeat is one lower.
    const std::size_t acks_in_flight = manager_->ack_tracker.route_wait_permits.available_permits();
    run_one(chat("msg-0001", "hello", true, token_text(7)));
    EXPECT_EQ(app_->messages().size(), 1u) << "a repeat is not handed over again";
    EXPECT_TRUE(posted(fmt::format("RX DEDUP: already seen msg msg-0001 from {}", cut(sender_.text()))));
    EXPECT_EQ(manager_->ack_tracker.route_wait_permits.available_permits(), acks_in_flight - 1)
        << "the acknowledgement is sent again";

    // The ID and the token match the earlier message and just the text differs, so it is the
    // comparison of content that refuses it.
    run_one(chat("msg-0001", "other words", true, token_text(7)));
    EXPECT_TRUE(
        posted(fmt::format("CHAT DROP: message ID msg-0001 reused with different content by {}", cut(sender_.text()))));
    EXPECT_EQ(app_->messages().size(), 1u);
}

TEST_F(InboundMessageTest, AMessageTheApplicationDidNotKeepIsHeldAndALaterCopyIsNew) {
    // The application still receives the message but answers that it did not keep it. The path
    // then withholds the acknowledgement, so that the sender tries again.
    app_->persist = false;
    const std::size_t waits = manager_->ack_tracker.route_wait_permits.available_permits();
    run_one(chat("msg-hold", "body", true, token_text(3)));
    EXPECT_TRUE(posted(fmt::format("RX HOLD: application did not persist msg msg-hold from {}; awaiting redelivery",
                                   cut(sender_.text()))));
    // The number of free permits is unchanged, which shows that no acknowledgement was started.
    EXPECT_EQ(manager_->ack_tracker.route_wait_permits.available_permits(), waits) << "no acknowledgement";

    app_->persist = true;
    run_one(chat("msg-hold", "body", true, token_text(3)));
    // Both deliveries are counted here. Had the ledger kept the ID after the first, the copy would
    // have been treated as a repeat and the message lost to the application.
    EXPECT_EQ(app_->messages().size(), 2u) << "the ledger took the copy as new";
    EXPECT_TRUE(posted(fmt::format("RX: ACK requested for msg msg-hold from {}", cut(sender_.text()))));
}

TEST_F(InboundMessageTest, AChatWhoseDeliveryOutlastsItsSignedDeadlineIsUnacknowledgedButNotHandedOverAgain) {
    // Signed 8 s ago: 1 s of validity is left, and the application takes 2.
    app_->on_message_hook = [this] { clock_->advance(2s); };
    // At 8 s old, the message still passes the timing check on arrival. The hook then moves the
    // clock 2 s on, which puts the end of the delivery at 10 s, past the deadline that 1 s would
    // have reached.
    run_one(routed(sender_, sealed(chat_plaintext("msg-late", "body", true, token_text(1))), std::nullopt, local_,
                   std::chrono::system_clock::now() - 8s));
    EXPECT_TRUE(posted("RX DROP: signed application deadline expired"));
    EXPECT_EQ(count_logs(fmt::format("RX: ACK requested for msg msg-late from {}", cut(sender_.text()))), 0u);
    // The ledger follows what the application took, not whether the delivery ended in time.
    // Without the commit, the retry below would be handed over a second time.
    EXPECT_EQ(manager_->inbound_dedup->counts().committed, 1u) << "the application took it";

    // The sender's retry, unacknowledged so far, is a repeat: acknowledged
    // and kept from the application.
    app_->on_message_hook = nullptr;
    const std::size_t waits = manager_->ack_tracker.route_wait_permits.available_permits();
    run_one(chat("msg-late", "body", true, token_text(1)));
    EXPECT_EQ(app_->messages().size(), 1u);
    EXPECT_TRUE(posted(fmt::format("RX DEDUP: already seen msg msg-late from {}", cut(sender_.text()))));
    EXPECT_EQ(manager_->ack_tracker.route_wait_permits.available_permits(), waits - 1) << "acknowledged";
}

TEST_F(InboundMessageTest, AChatWhoseDeadlinePassesBeforeTheApplicationIsReachedIsMarkedWhenItTakesIt) {
    // An earlier job keeps the application busy while the chat's signed
    // deadline passes: the chat's hand-over is queued behind it and its
    // delivery ended before the application has it.
    auto [open, opened] = rt::oneshot::channel<bool>();
    // The job waits on the oneshot, and jobs run one after another, so everything dispatched
    // behind it stays queued until the test sends on it.
    ASSERT_TRUE(events::dispatch_event(manager_->events,
                                       events::EventJob([opened = std::move(opened)]() mutable -> rt::Task<void> {
                                           static_cast<void>(co_await opened.receive());
                                       })));
    std::vector<network::receiver::RoutedMessage> list;
    list.push_back(chat("msg-wait", "body", true, token_text(2)));
    // Spawned instead of run to its end, because the test has to look at the ledger while the
    // delivery is still waiting.
    auto path = rt_.spawn(network::receiver::process_inbound_messages(manager_, connection_, std::move(list), lanes_));
    rt_.run_until_idle();
    ASSERT_TRUE(app_->messages().empty());
    EXPECT_EQ(manager_->inbound_dedup->counts().pending, 1u);
    // Far more than the 9 s a signed message is valid, so the path gives up waiting although its
    // hand-over is still queued.
    clock_->advance(30s);
    rt_.run_until_idle();
    ASSERT_TRUE(path.is_finished());
    // The mark has to outlive the path that set it. If it were released here, a retry could be
    // queued next to the first hand-over and the application would get the message twice.
    EXPECT_EQ(manager_->inbound_dedup->counts().pending, 1u) << "the queued hand-over keeps its mark";

    static_cast<void>(std::move(open).send(true));
    EXPECT_TRUE(posted("RX DROP: signed application deadline expired"));
    ASSERT_EQ(app_->messages().size(), 1u);
    // The commit happens when the application takes the message, after the path that queued it has
    // finished.
    EXPECT_EQ(manager_->inbound_dedup->counts().committed, 1u);
    run_one(chat("msg-wait", "body", true, token_text(2)));
    EXPECT_EQ(app_->messages().size(), 1u) << "the repeat is not handed over again";
    EXPECT_TRUE(posted(fmt::format("RX DEDUP: already seen msg msg-wait from {}", cut(sender_.text()))));
}

// One message and the line it should leave in the log. Both are functions because the table is
// built before a fixture exists, while keys, identities and timestamps have to come from the
// running test.
struct RoutedCase {
    std::string name;
    // The message the case sends; the fixture builds it.
    std::function<network::receiver::RoutedMessage(InboundMessageTest&)> message;
    // The line it posts, or how it starts.
    std::function<std::string(InboundMessageTest&)> line;
    // Set where the rest of the line is not fixed by the case, such as an error text after the
    // colon or the length of sealed data.
    bool prefix = false;
    bool reaches_application = false;
};

// The using declarations make the fixture's members public, because the table's lambdas are no
// members of it. They cast the fixture to this class, which holds as long as the table is used by
// this suite alone.
class InboundRoutedCases : public InboundMessageTest, public ::testing::WithParamInterface<RoutedCase> {
public:
    using InboundMessageTest::chat;
    using InboundMessageTest::chat_plaintext;
    using InboundMessageTest::cut;
    using InboundMessageTest::local_;
    using InboundMessageTest::relay_;
    using InboundMessageTest::routed;
    using InboundMessageTest::sealed;
    using InboundMessageTest::sender_;
    using InboundMessageTest::token_text;
};

// Fills the sender's shortened name into a line with one placeholder. The format arrives as a
// parameter, so it has to be marked as a runtime string to get past the compile-time check.
std::string from_sender(InboundMessageTest& t, std::string_view format) {
    return fmt::format(fmt::runtime(format),
                       InboundRoutedCases::cut(static_cast<InboundRoutedCases&>(t).sender_.text()));
}

// The last two fields default to false. One trailing true means that the line is just a prefix;
// two mean that the message also reaches the application.
const RoutedCase kRoutedCases[] = {
    {"MailboxSignedByAnotherIdentity",
     [](InboundMessageTest& t) {
         auto& c = static_cast<InboundRoutedCases&>(t);
         return c.routed(c.sender_, {1, 2, 3}, network::receiver::kMailboxDeliveryCommand, c.local_);
     },
     [](InboundMessageTest&) { return std::string("MAILBOX DROP: delivery signer is not connected relay"); }},
    {"MailboxOnAUnidirectionalStream",
     [](InboundMessageTest& t) {
         auto& c = static_cast<InboundRoutedCases&>(t);
         // Signed by the relay itself, so it gets past the signer check that stops the case before
         // and fails on the kind of stream instead.
         return c.routed(c.relay_, {1, 2, 3}, network::receiver::kMailboxDeliveryCommand, c.local_);
     },
     [](InboundMessageTest&) { return std::string("MAILBOX DROP: delivery requires bidirectional stream"); }},
    {"SignedTimestampPastTheTolerance",
     [](InboundMessageTest& t) {
         auto& c = static_cast<InboundRoutedCases&>(t);
         // Signed 20 s ago, well beyond the 9 s for which a message is valid, so it is dropped
         // although its contents are in order.
         return c.routed(c.sender_, c.sealed(c.chat_plaintext("old", "x", false, std::nullopt)), std::nullopt, c.local_,
                         std::chrono::system_clock::now() - std::chrono::seconds(20));
     },
     [](InboundMessageTest&) {
         return "RX DROP: " + std::string(relay::circuit::to_string(relay::circuit::SignedTimingError::OutsideWindow));
     }},
    {"CommandedMessageShowsItsCommand",
     [](InboundMessageTest& t) {
         auto& c = static_cast<InboundRoutedCases&>(t);
         // Data under a command is not opened as a chat: four unsealed bytes are logged as
         // data_len=4 with the command's number, and no message reaches the application.
         return c.routed(c.sender_, {9, 9, 9, 9}, 21, c.local_);
     },
     [](InboundMessageTest& t) {
         auto& c = static_cast<InboundRoutedCases&>(t);
         return fmt::format("RX: from={} target={} cmd=Some(21) data_len=4 route_entries=0", c.cut(c.sender_.text()),
                            c.cut(c.local_));
     }},
    {"ChatForAnUnknownIdentity",
     [](InboundMessageTest& t) {
         auto& c = static_cast<InboundRoutedCases&>(t);
         // Addressed to an identity that is not registered here, so there is no key to open it
         // with.
         return c.routed(c.sender_, c.sealed(c.chat_plaintext("m", "x", false, std::nullopt)), std::nullopt,
                         numbered_identity(9)->text());
     },
     [](InboundMessageTest& t) {
         return fmt::format("CHAT DROP: no decrypt key for target={} from={}",
                            InboundRoutedCases::cut(numbered_identity(9)->text()),
                            InboundRoutedCases::cut(static_cast<InboundRoutedCases&>(t).sender_.text()));
     }},
    {"ChatThatDoesNotOpen",
     [](InboundMessageTest& t) {
         auto& c = static_cast<InboundRoutedCases&>(t);
         // Eighty filler bytes that were not sealed, hence len=80 in the line. The decryption's
         // own error text follows it, so just the beginning is compared.
         return c.routed(c.sender_, std::vector<std::uint8_t>(80, 0x42), std::nullopt, c.local_);
     },
     [](InboundMessageTest& t) {
         auto& c = static_cast<InboundRoutedCases&>(t);
         return fmt::format("CHAT DROP: E2E decrypt failed for target={} from={} len=80: ", c.cut(c.local_),
                            c.cut(c.sender_.text()));
     },
     true},
    {"PayloadThatIsNoMessagePayload",
     [](InboundMessageTest& t) {
         auto& c = static_cast<InboundRoutedCases&>(t);
         // Sealed properly, so it opens and fails one step later, when the plaintext is parsed.
         const std::vector<std::uint8_t> junk(40, 0xff);
         return c.routed(c.sender_, c.sealed(junk), std::nullopt, c.local_);
     },
     [](InboundMessageTest& t) { return from_sender(t, "CHAT DROP: MessagePayload parse failed from={}: "); }, true},
    {"RequestedAcknowledgementWithoutToken",
     [](InboundMessageTest& t) { return static_cast<InboundRoutedCases&>(t).chat("m", "x", true, std::nullopt); },
     [](InboundMessageTest&) { return std::string("CHAT DROP: acknowledgement token is missing or invalid"); }},
    {"RequestedAcknowledgementWithMalformedToken",
     [](InboundMessageTest& t) { return static_cast<InboundRoutedCases&>(t).chat("m", "x", true, "not-a-uuid"); },
     [](InboundMessageTest&) { return std::string("CHAT DROP: acknowledgement token is missing or invalid"); }},
    {"UnrequestedToken",
     [](InboundMessageTest& t) {
         auto& c = static_cast<InboundRoutedCases&>(t);
         // A token without a request is refused as well: the two have to come together or not at
         // all.
         return c.chat("m", "x", false, c.token_text(2));
     },
     [](InboundMessageTest&) { return std::string("CHAT DROP: unrequested acknowledgement token"); }},
    {"AcknowledgementWithTokenOfWrongLength",
     [](InboundMessageTest& t) {
         auto& c = static_cast<InboundRoutedCases&>(t);
         // A payload with a token and no message is an acknowledgement. This token has ten
         // characters and is refused for its form, before a pending attempt is looked for.
         return c.routed(c.sender_, c.sealed(relay::api::encode_message_payload(std::nullopt, false, "0123456789")),
                         std::nullopt, c.local_);
     },
     [](InboundMessageTest&) { return std::string("ACK DROP: receipt token is missing or invalid"); }},
    {"AcknowledgementForNoPendingAttempt",
     [](InboundMessageTest& t) {
         auto& c = static_cast<InboundRoutedCases&>(t);
         const auto token = c.token_text(5);
         // The token is well formed this time but belongs to nothing that was sent, so it is
         // ignored as late.
         return c.routed(c.sender_, c.sealed(relay::api::encode_message_payload(std::nullopt, false, token)),
                         std::nullopt, c.local_);
     },
     [](InboundMessageTest& t) { return from_sender(t, "Ignoring late ACK from {}; no attempt is pending"); }},
    {"MalformedChatMessage",
     [](InboundMessageTest& t) {
         auto& c = static_cast<InboundRoutedCases&>(t);
         const std::vector<std::uint8_t> not_chat(24, 0x01);
         // The outer payload parses and the chat message inside it does not, which separates this
         // case from the one with a broken payload.
         return c.routed(c.sender_, c.sealed(relay::api::encode_message_payload(not_chat, false, std::nullopt)),
                         std::nullopt, c.local_);
     },
     [](InboundMessageTest& t) { return from_sender(t, "CHAT DROP: malformed chat message from={}: "); }, true},
    {"UnacknowledgedChat",
     [](InboundMessageTest& t) {
         return static_cast<InboundRoutedCases&>(t).chat("m-plain", "x", false, std::nullopt);
     },
     [](InboundMessageTest& t) {
         auto& c = static_cast<InboundRoutedCases&>(t);
         // The line stops before the length, because the sealed size is not worked out here. This
         // is the one case whose message is delivered.
         return fmt::format("RX: from={} target={} cmd=None data_len=", c.cut(c.sender_.text()), c.cut(c.local_));
     },
     true, true},
};

TEST_P(InboundRoutedCases, PostsItsLine) {
    const RoutedCase& c = GetParam();
    run_one(c.message(*this));
    const std::string line = c.line(*this);
    if (c.prefix) {
        EXPECT_TRUE(posted_starting(line));
    } else {
        EXPECT_TRUE(posted(line));
    }
    // Checked for the refused messages too, so a case that logs its drop and still delivers would
    // fail.
    EXPECT_EQ(app_->messages().size(), c.reaches_application ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Messages, InboundRoutedCases, ::testing::ValuesIn(kRoutedCases),
                         [](const auto& info) { return info.param.name; });

// Here the allow list is switched on and left empty, which must mean nobody and not everybody.
class InboundWithNobodyAllowed : public InboundMessageTest {
protected:
    InboundWithNobodyAllowed() : InboundMessageTest(ManagerSetup{.nobody_allowed = true}) {}
};

TEST_F(InboundWithNobodyAllowed, AnEnabledEmptyAllowListRefusesEverySender) {
    run_one(chat("m", "x", false, std::nullopt));
    // The hand-off is signed by the connected relay, the signer the mailbox path asks for, and is
    // denied all the same: being the relay is no exception to the list.
    run_one(routed(relay_, {1}, network::receiver::kMailboxDeliveryCommand, local_));
    EXPECT_EQ(count_logs("SECURITY: sender denied by access policy"), 2u);
    EXPECT_TRUE(app_->messages().empty());
    // The access check comes before anything else is done with a message, so neither the "RX:"
    // line nor a mailbox line may appear.
    for (const auto& line : logs())
        EXPECT_FALSE(line.starts_with("RX:") || line.starts_with("MAILBOX")) << line;
}

class InboundOnALiveOnlyEngine : public InboundMessageTest {
protected:
    InboundOnALiveOnlyEngine() : InboundMessageTest(ManagerSetup{.profile = client::EngineProfile::LiveOnly}) {}
};

TEST_F(InboundOnALiveOnlyEngine, RefusesChat) {
    // The chat is complete, with a valid token for the acknowledgement it requests, so the
    // engine's profile is the one reason left to refuse it.
    run_one(chat("m", "x", true, token_text(1)));
    EXPECT_TRUE(posted(fmt::format("CHAT DROP: live-only engine does not accept chat from={}", cut(sender_.text()))));
    EXPECT_TRUE(app_->messages().empty());
}

}  // namespace
}  // namespace korvane::corvat::test
