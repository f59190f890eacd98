// The replay window as a table of counters in arrival order, each accepted or refused:
// repeats, late arrivals at the window's edge, jumps that reuse the ring's blocks, and
// the message limit after which a session takes nothing more.
#include <gtest/gtest.h>

#include "wireguard/noise/messages.h"
#include "wireguard/noise/replay.h"

namespace vq::wg::noise {
namespace {

TEST(ReplayWindow, CountersInArrivalOrder) {
    constexpr uint64_t W = ReplayWindow::kWindow;       // counters back that are still told apart
    constexpr uint64_t B = 64 * ReplayWindow::kBlocks;  // counters the ring of blocks holds
    constexpr uint64_t R = kRejectAfterMessages;
    constexpr uint64_t L1 = 3 * B + 5;
    constexpr uint64_t L2 = L1 + 5 * 64;
    constexpr uint64_t L3 = L2 + B - 64;
    struct Step {
        uint64_t counter;
        bool accepted;
        const char* what;
    } steps[] = {
        {0, true, "first"},
        {1, true, "next"},
        {1, false, "repeat"},
        {9, true, "ahead"},
        {8, true, "late, inside"},
        {7, true, "late, inside"},
        {7, false, "repeat of a late one"},
        {W, true, "a window ahead"},
        {0, false, "a window back"},
        {2, true, "one less than a window back, unseen"},
        {2, false, "repeat of it"},
        {L1, true, "beyond the whole ring: every block cleared"},
        {L1 - W, false, "exactly a window back, unseen"},
        {L1 - W + 1, true, "the oldest counter still inside"},
        {L1 - W + 1, false, "repeat of it"},
        {9, false, "long gone"},
        {L1 - 1, true, "just behind"},
        {L2, true, "five blocks ahead"},
        {L1 - 1, false, "remembered across the advance"},
        {L1 + 64, true, "in a block the advance cleared"},
        {L1 + 64, false, "repeat of it"},
        {L3, true, "a whole ring but one block ahead"},
        {L2, false, "exactly a window back after the wrap"},
        {L2 + 1, true, "inside after the wrap, unseen"},
        {L1 + 64, false, "behind the window after the wrap"},
        {R - 3, true, "far ahead"},
        {R - 1, true, "the last counter a session takes"},
        {R, false, "the limit itself"},
        {R + 1, false, "past the limit"},
        {R - 1, false, "repeat of the last"},
        {R - 2, true, "late, under the limit"},
        {~uint64_t{0}, false, "the largest counter"},
    };
    ReplayWindow w;
    for (const auto& s : steps) {
        bool ok = w.check(s.counter);
        EXPECT_EQ(ok, s.accepted) << s.counter << ": " << s.what;
        if (ok) w.mark(s.counter);
    }
}

TEST(ReplayWindow, CheckAloneChangesNothing) {
    ReplayWindow w;
    EXPECT_TRUE(w.check(5));
    EXPECT_TRUE(w.check(5));  // a packet whose tag fails is checked but never marked
    w.mark(5);
    EXPECT_FALSE(w.check(5));
    EXPECT_TRUE(w.check(4));
}

}  // namespace
}  // namespace vq::wg::noise
