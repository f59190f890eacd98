// The attempt limit: failures per key over a sliding window.
#include <gtest/gtest.h>

#include "chat/members/attempt_limit.h"

namespace {

using vq::app::AttemptLimit;

TEST(AttemptLimit, FailuresAgeOutOfTheWindow) {
    AttemptLimit limit(3, 1000);
    const struct {
        qint64 at;
        const char* key;
        bool fail;     // record a failure after the check
        bool blocked;  // what the check says
    } steps[] = {
        {0, "a", true, false},    {10, "a", true, false},    {20, "a", true, false},
        {30, "a", false, true},   {30, "b", true, false},    {999, "a", false, true},
        {1000, "a", true, false},  // the failure at 0 aged out; a new one comes
        {1005, "a", false, true}, {1010, "a", false, false}, {1030, "b", false, false},
    };
    for (const auto& st : steps) {
        EXPECT_EQ(limit.blocked(st.key, st.at), st.blocked) << st.at << " " << st.key;
        if (st.fail) limit.failed(st.key, st.at);
    }
}

}  // namespace
