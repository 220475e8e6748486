// An immutable text shared by its copies.
#include "platform/text/shared_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/hashing/siphash.hpp"

namespace {

using korvane::platform::text::SharedText;

TEST(SharedText, CopiesShareTheTextAndAnEmptyOneHoldsNothing) {
    const std::string identity(43, 'k');
    const SharedText text = identity;
    const SharedText copy = text;
    EXPECT_EQ(copy.data(), text.data());
    EXPECT_EQ(copy.view(), identity);
    EXPECT_EQ(copy.size(), 43u);

    SharedText assigned;
    EXPECT_TRUE(assigned.empty());
    EXPECT_EQ(assigned.view(), "");
    assigned = copy;
    EXPECT_EQ(assigned.data(), text.data());
    EXPECT_TRUE(SharedText(std::string()).empty());
    EXPECT_EQ(SharedText(std::string()), SharedText());
}

TEST(SharedText, ATextInsideASharedObjectKeepsThatObjectAlive) {
    struct Record {
        std::string id;
    };
    auto record = std::make_shared<Record>(Record{std::string(36, 'c')});
    const SharedText text = SharedText::within(record, record->id);
    EXPECT_EQ(text.data(), record->id.data());
    EXPECT_EQ(record.use_count(), 2);
    const std::weak_ptr<Record> watched = record;
    record.reset();
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(text.view(), std::string(36, 'c'));

    auto empty = std::make_shared<Record>();
    EXPECT_TRUE(SharedText::within(empty, empty->id).empty());
    EXPECT_EQ(empty.use_count(), 1);
    EXPECT_TRUE(SharedText::within(std::shared_ptr<Record>(), std::string("x")).empty());
}

TEST(SharedText, ComparesWithEveryKindOfTextByItsBytes) {
    const SharedText text = "relay-b";
    const std::string same = "relay-b";
    const std::string_view other = "relay-c";
    EXPECT_TRUE(text == same);
    EXPECT_TRUE(same == text);
    EXPECT_TRUE(text == "relay-b");
    EXPECT_TRUE(text != other);
    EXPECT_TRUE(other != text);
    EXPECT_TRUE(text < other);
    EXPECT_TRUE(other > text);
    EXPECT_TRUE(SharedText("a") < SharedText("b"));
    EXPECT_EQ(text.str(), same);
}

TEST(SharedText, FindsAnEntryOfATableKeyedByStrings) {
    std::unordered_map<std::string, int, korvane::platform::hashing::KeyedHash, std::equal_to<>> table;
    table.emplace("relay-a:443", 1);
    const SharedText key = "relay-a:443";
    const auto found = table.find(key);
    ASSERT_NE(found, table.end());
    EXPECT_EQ(found->second, 1);
}

}  // namespace
