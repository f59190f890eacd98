// The AI records the chat carries: the action's JSON both ways, the model keys in their
// lists' order, and the busy ledger's tickets.
#include <gtest/gtest.h>

#include "chat/ai_records.h"

namespace {

using vq::app::AiAction;
using vq::app::BusyLedger;
using Json = nlohmann::ordered_json;

TEST(AiRecords, ActionJsonKeepsItsKeysAndRejectsWrongTypes) {
    const AiAction a{"Bash", "ls -la"};
    EXPECT_EQ(a.toJson().dump(), R"({"tool":"Bash","detail":"ls -la"})");
    EXPECT_EQ(AiAction::fromJson(a.toJson()), a);
    EXPECT_EQ(AiAction::fromJson(Json::object()), (AiAction{"", ""}));
    EXPECT_THROW(AiAction::fromJson(Json::parse(R"({"tool":3})")), vq::app::json::FieldError);
    EXPECT_THROW(AiAction::fromJson(Json::array()), vq::app::json::FieldError);
}

TEST(AiRecords, ModelKeysFollowTheListsInOrder) {
    const auto& keys = vq::app::allModelTierKeysInOrder();
    ASSERT_EQ(keys.size(), 13);
    EXPECT_EQ(keys.first(), "haiku");
    EXPECT_EQ(keys.at(4), "low");
    EXPECT_EQ(keys.last(), "gemini-3.1-pro-high");
    EXPECT_TRUE(vq::app::kAllModelTierKeys().contains("xhigh"));
    EXPECT_FALSE(vq::app::kAllModelTierKeys().contains("auto"));
}

TEST(AiRecords, LedgerLetsOnlyTheCurrentHolderLeave) {
    BusyLedger ledger;
    const auto first = ledger.enter("t1");
    const auto second = ledger.enter("t1");  // a newer turn takes the thread
    EXPECT_FALSE(ledger.leave("t1", first));
    EXPECT_TRUE(ledger.contains("t1"));
    EXPECT_TRUE(ledger.leave("t1", second));
    EXPECT_FALSE(ledger.contains("t1"));
    ledger.enter("t2");
    EXPECT_TRUE(ledger.isNotEmpty());
    ledger.release("t2");
    EXPECT_FALSE(ledger.isNotEmpty());
}

}  // namespace
