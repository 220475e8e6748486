/*
 * Checks which DNS messages are reported to an observer and that reporting stops once the observer
 * is closed. A recording observer counts calls apart from stored records, so a case can tell a
 * message that was never submitted from one that was submitted and turned away. The messages are
 * variations of one valid query, changed in single header fields.
 */
#include "mesh_vpn/userspace_gateway/home_dns/tcp/query_observation.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "userspace_gateway/home_dns/tcp/dns_tcp_fixture.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {
namespace {

using testing::Bytes;

// An observer with room for `room` records; a submission beyond it closes
// the observer, as the client's DNS observer does.
class RecordingObserver final : public HomeDnsQueryObserver {
public:
    explicit RecordingObserver(std::size_t room) : room_(room) {}
    const platform::runtime::CancellationToken& closed() const override { return closed_; }
    // Counts the call before checking for room, so submissions can exceed records. With room for
    // one, the second call raises the count to 2, cancels the token and stores nothing.
    bool observe_home_dns_flow(HomeDnsQuestionObservation observation) override {
        ++submissions;
        if (records.size() == room_) {
            closed_.cancel();
            return false;
        }
        records.push_back(observation);
        return true;
    }
    std::vector<HomeDnsQuestionObservation> records;
    std::size_t submissions = 0;

private:
    std::size_t room_;
    platform::runtime::CancellationToken closed_;
};

TEST(HomeDnsQueryObservation, OnlyValidSingleQuestionQueriesAreObserved) {
    const Bytes query = testing::dns_query(0x5151, "nas.home.test");
    Bytes two_questions = query;
    // Byte 5 is the low half of the question count. A copy of everything after the 12-byte header
    // supplies the second question, so the message is well formed and fails only for having two.
    two_questions[5] = 2;
    two_questions.insert(two_questions.end(), query.begin() + 12, query.end());
    Bytes response = query;
    // The top bit of byte 2 marks a response; 0x02 in the same byte, used below, marks truncation.
    response[2] |= 0x80;
    Bytes truncated = query;
    truncated[2] |= 0x02;
    struct Row {
        const char* name;
        Bytes message;
    };
    // The last row keeps a header that announces one question but has none after it.
    for (const Row& row :
         {Row{"two questions", two_questions}, Row{"a response", response}, Row{"truncated", truncated},
          Row{"empty", {}}, Row{"header only", Bytes(query.begin(), query.begin() + 12)}}) {
        SCOPED_TRACE(row.name);
        RecordingObserver observer(4);
        observe_home_dns_query(observer, row.message, true);
        // Looks at submissions and not records: the observer must not be called at all.
        EXPECT_EQ(observer.submissions, 0u);
    }

    RecordingObserver observer(4);
    observe_home_dns_query(observer, query, true);
    observe_home_dns_query(observer, query, false);
    ASSERT_EQ(observer.records.size(), 2u);
    const auto key = dns::parse_dns_message_single_question(query, false);
    ASSERT_TRUE(key);
    // The record must hold the key parsed from the same bytes, and its flag repeats the argument
    // given to the call.
    EXPECT_EQ(observer.records[0], (HomeDnsQuestionObservation{*key, 0, 1, true}));
    EXPECT_EQ(observer.records[1].flag, false);
}

TEST(HomeDnsQueryObservation, AClosedObserverSeesNothingMore) {
    RecordingObserver observer(1);
    const Bytes query = testing::dns_query(1, "nas.home.test");
    observe_home_dns_query(observer, query, false);
    // No room: this submission closes the observer.
    observe_home_dns_query(observer, query, false);
    EXPECT_TRUE(observer.closed().is_cancelled());
    // The closed token is checked before submitting: this third call leaves the count at 2.
    observe_home_dns_query(observer, query, false);
    EXPECT_EQ(observer.submissions, 2u);
    EXPECT_EQ(observer.records.size(), 1u);
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
