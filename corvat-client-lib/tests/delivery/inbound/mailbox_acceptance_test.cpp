// Accepting a relay's mailbox deliveries, below the lane worker: who may
// hand them over and for whom, the stored message's checks, what is done
// with (a receipt the relay can verify) and what the relay must keep.
#include "support/inbound_message_fixture.hpp"

#include <fmt/format.h>

#include "corvat/client/download_pacing/download_pacing.hpp"
#include "corvat/delivery/inbound/mailbox_acceptance.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "relay/schema/generated/data_packet_generated.h"
#include "relay/wire/signed_envelope_verification.hpp"

namespace korvane::corvat::test {
namespace {

using namespace std::chrono_literals;
using Answer = std::expected<std::vector<std::uint8_t>, std::string>;

// The bytes are copied out because the finished buffer belongs to the builder, which is destroyed
// on return. The tests use type 0 for sealed data and type 1 for media.
std::vector<std::uint8_t> packet_of(std::uint8_t type, const std::vector<std::uint8_t>& data) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(relay::schema::CreateDataPacketDirect(builder, type, &data, 0, 0, false));
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

class MailboxAcceptanceTest : public InboundMessageTest {
protected:
    // The signer is both named in the input and used to sign the block, so passing another key
    // gives a consistent delivery from someone else. The receipt deadline is on the manual clock
    // and passes only when a test advances it; the wall deadline follows the system clock.
    delivery::MailboxDeliveryInput input(const std::vector<std::uint8_t>& stored,
                                         const relay::crypto::IdentityKey& signer,
                                         std::optional<std::string> recipient) {
        return delivery::MailboxDeliveryInput{
            .signer = signer.text(),
            .block = mailbox_block(stored, signer),
            .recipient = std::move(recipient),
            .receipt_deadline = clock_->now() + 30s,
            .wall_deadline = std::chrono::system_clock::now() + 30s,
            .relay_connection = connection_,
        };
    }
    delivery::MailboxDeliveryInput input(const std::vector<std::uint8_t>& stored) {
        return input(stored, relay_, local_);
    }

    // Running until idle after the answer lets events posted on the way reach the listener, so
    // that callers can check logs and messages at once. The outer value() unwraps what block_on
    // adds and leaves the receipt or the error text.
    Answer accept(delivery::MailboxDeliveryInput delivery) {
        auto answer = rt_.block_on(delivery::accept_mailbox_delivery(manager_, std::move(delivery)));
        rt_.run_until_idle();
        return std::move(answer.value());
    }

    // The delivery of `stored` started with the recipient's download credit
    // at nothing, so that it waits for credit; its answer once it has one.
    const std::optional<Answer>& accept_without_credit(const std::vector<std::uint8_t>& stored) {
        // Keeps the pacing of the registration that exists now. A test that registers the identity
        // again still needs this one to give credit to the delivery already waiting on it.
        manager_->identities.visit(local_,
                                   [&](const network::LocalIdentityEntry& entry) { pacing_ = entry.download_pacing; });
        // A rate of 0 is an enforced policy that never earns credit, unlike having no policy at
        // all.
        client::apply_download_bandwidth_policy(*pacing_, 1, relay::circuit::PacerPolicy{0, 8192});
        // The lambda captures nothing and takes everything as parameters, which live in the
        // coroutine's frame; captures would dangle once the temporary lambda is gone. `out` refers
        // to a member, so the answer can arrive after this method has returned.
        running_ = rt_.spawn([](std::shared_ptr<network::NetworkManager> manager, delivery::MailboxDeliveryInput in,
                                std::optional<Answer>& out) -> rt::Task<void> {
            out = co_await delivery::accept_mailbox_delivery(std::move(manager), std::move(in));
        }(manager_, input(stored), waiting_answer_));
        rt_.run_until_idle();
        return waiting_answer_;
    }

    // `rack` says whether the sender asks for an acknowledgement and `ack` is the token to echo. A
    // token with `rack` false is the refused combination.
    std::vector<std::uint8_t> stored_chat(const std::string& id, bool rack, std::optional<std::string> ack) {
        return stored_message(sealed(chat_plaintext(id, "kept for you", rack, std::move(ack))), local_);
    }

    // The receipt verifies as the local identity's, names the stored
    // message and carries its proof of work.
    ::testing::AssertionResult is_receipt(const Answer& answer) {
        if (!answer) return ::testing::AssertionFailure() << "no receipt: " << answer.error();
        const auto verified = relay::wire::verify_signed_envelope(*answer);
        if (!verified) return ::testing::AssertionFailure() << relay::wire::message(verified.error());
        if (verified->signer.text() != local_) return ::testing::AssertionFailure() << "signed by another identity";
        // The signed envelope wraps a block, and the receipt is in that block's data, so it is
        // unpacked in two steps.
        const auto block = relay::wire::parse_block_view(verified->envelope.data);
        if (!block) return ::testing::AssertionFailure() << block.error();
        const auto id = relay::transport::read_mailbox_receipt(block->data());
        if (!id || *id != message_id_) return ::testing::AssertionFailure() << "the receipt names another message";
        return ::testing::AssertionSuccess();
    }

    std::shared_ptr<client::DownloadPacing> pacing_;
    std::optional<Answer> waiting_answer_;
    // After the answer, so that the task goes first.
    std::optional<rt::JoinHandle<void>> running_;
};

TEST_F(MailboxAcceptanceTest, AStoredChatReachesTheApplicationOnceAndEachCopyIsReceipted) {
    EXPECT_TRUE(is_receipt(accept(input(stored_chat("stored-1", false, std::nullopt)))));
    ASSERT_EQ(app_->messages().size(), 1u);
    EXPECT_EQ(app_->messages()[0].sender, sender_.text()) << "the stored message's signer is its sender";
    // The copy is built anew with the same id and sender. It must still be receipted, or the relay
    // would go on keeping a message the application already has, but the count stays at 1.
    EXPECT_TRUE(is_receipt(accept(input(stored_chat("stored-1", false, std::nullopt)))));
    EXPECT_EQ(app_->messages().size(), 1u);
    EXPECT_TRUE(posted(fmt::format("RX DEDUP: already seen msg stored-1 from {}", cut(sender_.text()))));
}

TEST_F(MailboxAcceptanceTest, WhatCanNeverBeReadIsDoneWithAndWhatMayBeReadLaterIsKept) {
    // Chat that does not open is consumed.
    EXPECT_TRUE(is_receipt(accept(input(stored_message(std::vector<std::uint8_t>(90, 0x17), local_)))));
    // Matched by prefix, because the decryption error follows the length; 90 is the size of the
    // junk payload above.
    EXPECT_TRUE(posted_starting(
        fmt::format("CHAT DROP: E2E decrypt failed for target={} from={} len=90: ", cut(local_), cut(sender_.text()))));
    // So is a data packet that does not open, with its own event.
    EXPECT_TRUE(is_receipt(accept(input(stored_message(packet_of(0, std::vector<std::uint8_t>(70, 1)), local_)))));
    EXPECT_TRUE(posted(fmt::format("MAILBOX DROP: stored packet could not be opened for target={} from={}", cut(local_),
                                   cut(sender_.text()))));
    EXPECT_TRUE(app_->data().empty()) << "nothing falls back to unopened bytes";
    // A data packet that opens reaches the listener.
    const std::vector<std::uint8_t> secret{1, 2, 3, 4};
    // Sealed to the local identity's own key, so this packet opens. The listener must then see the
    // four plain bytes, not the sealed ones.
    const auto sealed_data = relay::crypto::seal_for_identity(local_key_->public_key(), secret).value();
    EXPECT_TRUE(is_receipt(accept(input(stored_message(packet_of(0, sealed_data), local_)))));
    ASSERT_EQ(app_->data().size(), 1u);
    EXPECT_EQ(app_->data()[0].data, secret);

    // An error instead of a receipt is what leaves the message with the relay. Different causes
    // share this text, so the log line checked below is what identifies the token case.
    const std::string kept = "stored message was not persisted by application; left for redelivery";
    // Media is live-only.
    EXPECT_EQ(accept(input(stored_message(packet_of(1, {5, 5}), local_))), std::unexpected(kept));
    // A token the sender did not ask to be echoed.
    EXPECT_EQ(accept(input(stored_chat("stored-2", false, token_text(4)))), std::unexpected(kept));
    EXPECT_TRUE(posted("CHAT DROP: unrequested acknowledgement token"));
    // The application did not keep it.
    app_->persist = false;
    EXPECT_EQ(accept(input(stored_chat("stored-3", true, token_text(4)))), std::unexpected(kept));
    app_->persist = true;
    // The same id succeeds now, so the attempt the application did not keep was not recorded as
    // seen. Had it been, this copy would count as a repeat and never reach the application.
    EXPECT_TRUE(is_receipt(accept(input(stored_chat("stored-3", true, token_text(4))))));
    EXPECT_TRUE(posted(fmt::format("RX: ACK requested for msg stored-3 from {}", cut(sender_.text()))));
}

TEST_F(MailboxAcceptanceTest, RefusesDeliveriesFromOthersForOthersAndOfOtherMessages) {
    // Valid in itself, so each refusal that reuses it comes from the one thing changed around it.
    const auto chat = stored_chat("m", false, std::nullopt);
    EXPECT_EQ(accept(input(chat, sender_, local_)),
              std::unexpected(std::string("delivery signer is not connected relay")));
    EXPECT_EQ(accept(input(chat, relay_, std::nullopt)), std::unexpected(std::string("delivery missing recipient")));
    EXPECT_EQ(accept(input(chat, relay_, numbered_identity(8)->text())),
              std::unexpected(std::string("delivery targets unknown identity")));
    // The delivery names the local identity while the stored envelope names another, and the two
    // must agree. The next case leaves the envelope's recipient out, which is refused with the
    // same text.
    EXPECT_EQ(accept(input(
                  stored_message(sealed(chat_plaintext("m", "x", false, std::nullopt)), numbered_identity(8)->text()))),
              std::unexpected(std::string("invalid stored message envelope")));
    EXPECT_EQ(accept(input(stored_message(sealed(chat_plaintext("m", "x", false, std::nullopt)), std::nullopt))),
              std::unexpected(std::string("invalid stored message envelope")));
    // A stored envelope whose signature does not verify.
    auto forged = stored_chat("m", false, std::nullopt);
    // Flips one bit in the middle. Which check notices depends on where that byte falls, so the
    // test asks only for a failure and an untouched application, not for a particular text.
    forged[forged.size() / 2] ^= 0x01;
    const auto answer = accept(input(forged));
    EXPECT_FALSE(answer);
    EXPECT_TRUE(app_->messages().empty());

    auto block = input(chat);
    // Signer and recipient stay valid, so the delivery gets as far as parsing the block. The rfind
    // from position 0 tests for a prefix, leaving the parser's own reason open.
    block.block = {1, 2, 3};
    EXPECT_EQ(accept(std::move(block)).error().rfind("invalid delivery block: ", 0), 0u);
}

TEST_F(MailboxAcceptanceTest, ARecipientThatRegistersAgainDuringThePacingWaitFailsTheDelivery) {
    // A reference to the fixture's member, so it shows the answer once the task writes it; no
    // second call is needed.
    const auto& answer = accept_without_credit(stored_chat("m-wait", false, std::nullopt));
    EXPECT_FALSE(answer) << "it waits for credit";

    // The key text is the same before and after, so a check by key alone would miss the change.
    // The delivery has to notice that the registration behind it is a different one.
    network::unregister_local_identity(*manager_, local_);
    ASSERT_EQ(register_identity(local_key_, app_), local_);
    // Credit goes to the old registration's pacing, the one the delivery waits on, so the wait
    // ends by credit and not by its deadline.
    client::apply_download_bandwidth_policy(*pacing_, 1, relay::circuit::PacerPolicy{1'000'000, 8192});
    rt_.run_until_idle();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::unexpected(std::string("delivery target identity changed before acceptance")));
    EXPECT_TRUE(app_->messages().empty());
}

TEST_F(MailboxAcceptanceTest, ThePacingWaitEndsAtTheReceiptDeadline) {
    const auto& answer = accept_without_credit(stored_chat("m-slow", false, std::nullopt));
    // Exactly the 30s that input() allows for the receipt. The rate is still 0, so nothing but the
    // deadline can end the wait.
    clock_->advance(30s);
    rt_.run_until_idle();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::unexpected(std::string("mailbox download pacing exceeded receipt deadline")));
}

}  // namespace
}  // namespace korvane::corvat::test
