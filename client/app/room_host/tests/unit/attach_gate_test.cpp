// The upload gate with a clock and free space the test sets: its reasons in order, the
// extra hourly allowance of a granted quota, one-time tokens, and the df reader.
#include <gtest/gtest.h>

#include <vector>

#include "qt_testutil.h"
#include "room_host/attach_gate.h"

namespace {

using namespace vq::app;
using vq::test::qtRun;
using R = AttachGateReason;

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 GiB = 1024 * MiB;

class Gate : public ::testing::Test {
  protected:
    void SetUp() override {
        gate.setClock([this] { return now; });
        gate.setFreeSpaceProbe(
            [this](QString, AttachGate::Log) -> QCoro::Task<std::optional<qint64>> {
                co_return free;
            });
    }
    AttachGate::Log log = [this](const QString& l) { lines << l; };
    QList<R> eval(qint64 vid, qint64 bytes) { return *qtRun(gate.evaluate(vid, bytes, "/x")); }

    AttachGate gate;
    qint64 now = 1'700'000'000'000;
    std::optional<qint64> free = 500 * GiB;
    QStringList lines;
};

TEST_F(Gate, ReasonsBySizeQuotaAndDisk) {
    struct Case {
        qint64 landed, bytes;
        std::optional<qint64> free;
        QList<R> reasons;
    } cases[] = {
        {0, 100 * MiB, 500 * GiB, {}},
        {0, 100 * MiB + 1, 500 * GiB, {R::size}},
        {400 * MiB, 100 * MiB, 500 * GiB, {}},
        {400 * MiB, 150 * MiB, 500 * GiB, {R::size, R::quota}},
        {0, 10, 9 * GiB, {R::disk}},
        {0, 10, 10 * GiB, {}},
        {0, 10, std::nullopt, {}},
        {600 * MiB, 200 * MiB, 1 * GiB, {R::size, R::quota, R::disk}},
    };
    qint64 vid = 100;
    for (const auto& c : cases) {
        ++vid;
        if (c.landed) gate.noteLanded(vid, c.landed);
        free = c.free;
        EXPECT_EQ(eval(vid, c.bytes), c.reasons) << c.landed << " " << c.bytes;
    }
}

TEST_F(Gate, AGrantedQuotaRaisesTheSendersHourlyAllowance) {
    gate.noteLanded(7, 400 * MiB);
    const auto reasons = eval(7, 150 * MiB);
    ASSERT_EQ(reasons, (QList<R>{R::size, R::quota}));
    AttachApprovalRequest request;
    request.senderVid = 7;
    request.fileName = "big.iso";
    request.size = 150 * MiB;
    request.reasons = reasons;
    std::optional<std::optional<QString>> token;
    // Named: the task reads the lambda's captures when it resumes, after this line.
    auto ask = [&]() -> QCoro::Task<> { token = co_await gate.ask(request, log); };
    auto asking = ask();
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return gate.pending().size() == 1; }));
    EXPECT_EQ(lines.last(), QString::fromUtf8("§6bd.14 approval asked: \"big.iso\" 157286400B from "
                                              "vid 7 (100MB 초과, 1시간 누적 500MB 초과)"));
    gate.decide(gate.pending().first().id, true);
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return token.has_value(); }));
    ASSERT_TRUE(*token);
    EXPECT_EQ((*token)->size(), 32);
    EXPECT_TRUE(gate.pending().isEmpty());
    gate.noteLanded(7, 150 * MiB);
    // 550 MiB this hour against 500 MiB + 1 GiB.
    EXPECT_EQ(eval(7, 974 * MiB), QList<R>{R::size});
    EXPECT_EQ(eval(7, 974 * MiB + 1), (QList<R>{R::size, R::quota}));
    // Another sender is not affected.
    EXPECT_EQ(eval(8, 501 * MiB), (QList<R>{R::size, R::quota}));
    // The hour passes: exactly one hour old still counts, older does not.
    now += 3'600'000;
    EXPECT_EQ(gate.recentBytes(7), 550 * MiB);
    now += 1;
    EXPECT_EQ(gate.recentBytes(7), 0);
}

// One allowance per account: files, text and what the room channel holds count
// together; text may take only its part; the channel is told what each account used.
TEST_F(Gate, AnAccountsFilesTextAndChannelShareOneAllowance) {
    const qint64 a = AttachGate::accountKey(77), b = AttachGate::accountKey(78);
    gate.noteLanded(a, 300 * MiB);
    gate.noteLanded(a, 7 * MiB, GuestKeep::text);
    gate.setChannelHeld({{77, 150 * MiB}, {0, MiB}});
    const struct {
        const char* what;
        qint64 key, bytes;
        bool overFiles, overText;
    } rows[] = {
        {"a file within the hour's rest", a, 43 * MiB, false, true},
        {"a file past it", a, 43 * MiB + 1, true, true},
        {"text within text's part", a, MiB, false, false},
        {"text past text's part", a, MiB + 1, false, true},
        {"another account", b, 500 * MiB, false, true},
        {"another account's text", b, 8 * MiB, false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(gate.overQuota(r.key, r.bytes), r.overFiles) << r.what;
        EXPECT_EQ(gate.textOverAllowance(r.key, r.bytes), r.overText) << r.what;
    }
    // Held while it is stored, counted once it is.
    {
        const auto held = gate.reserve(a, MiB, GuestKeep::text);
        EXPECT_TRUE(gate.textOverAllowance(a, 1));
    }
    EXPECT_FALSE(gate.textOverAllowance(a, MiB));
    const auto uses = gate.accountUses();
    ASSERT_EQ(uses.size(), 1);
    EXPECT_EQ(uses[0].account, 77);
    EXPECT_EQ(uses[0].used, 307 * MiB);  // the channel's own part is not told back
    EXPECT_EQ(uses[0].allowance, AttachGate::kHourlyAllowance);
    gate.setChannelHeld({});
    EXPECT_FALSE(gate.overQuota(a, 150 * MiB));
    now += AttachGate::kWindowMs + 1;
    EXPECT_EQ(gate.recentTextBytes(a), 0);
    EXPECT_TRUE(gate.accountUses().isEmpty());
}

TEST_F(Gate, TokensAreSpentOnFirstUse) {
    auto grant = [&](qint64 size) {
        AttachApprovalRequest r;
        r.senderVid = 3;
        r.size = size;
        r.reasons = {R::disk};
        std::optional<std::optional<QString>> token;
        auto ask = [&]() -> QCoro::Task<> { token = co_await gate.ask(r); };
        auto asking = ask();
        EXPECT_TRUE(vq::test::qtWaitFor([&] { return !gate.pending().isEmpty(); }));
        gate.decideAll(true);
        EXPECT_TRUE(vq::test::qtWaitFor([&] { return token.has_value(); }));
        return token->value_or(QString());
    };
    const QString a = grant(1000);
    EXPECT_TRUE(gate.consumeToken(a, 2024));
    EXPECT_FALSE(gate.consumeToken(a, 1));  // spent
    const QString b = grant(1000);
    EXPECT_NE(a, b);
    EXPECT_FALSE(gate.consumeToken(b, 2025));
    EXPECT_FALSE(gate.consumeToken(b, 10));  // spent by the failed check
    EXPECT_FALSE(gate.consumeToken("", 0));
    EXPECT_FALSE(gate.consumeToken("0123456789abcdef0123456789abcdef", 0));
}

TEST_F(Gate, RefusalsOneByOneAndAllAtOnce) {
    QList<std::optional<std::optional<QString>>> got(3);
    std::vector<QCoro::Task<>> asks;
    for (int i = 0; i < 3; ++i) {
        AttachApprovalRequest r;
        r.id = QString::number(i);
        r.senderVid = 9;
        r.reasons = {R::size};
        asks.push_back([](AttachGate& g, AttachApprovalRequest req,
                          std::optional<std::optional<QString>>* out) -> QCoro::Task<> {
            *out = co_await g.ask(req);
        }(gate, r, &got[i]));
    }
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return gate.pending().size() == 3; }));
    gate.decide("1", false);
    gate.decide("nope", true);
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return got[1].has_value(); }));
    EXPECT_FALSE(*got[1]);
    EXPECT_EQ(gate.pending().size(), 2);
    gate.decideAll(false);
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return got[0] && got[2]; }));
    EXPECT_FALSE(*got[0]);
    EXPECT_FALSE(*got[2]);
    EXPECT_TRUE(gate.pending().isEmpty());
}

TEST(GateDf, ReadsTheAvailableColumn) {
    struct Case {
        const char* out;
        std::optional<qint64> bytes;
    } cases[] = {
        {"Filesystem 1K-blocks Used Available Use% Mounted on\n"
         "tmpfs 1024 24 1000 3% /mnt\n",
         1000 * 1024},
        {"Filesystem 1K-blocks Used Available Use% Mounted on\n", std::nullopt},
        {"", std::nullopt},
        {"h\nx 1 2\n", std::nullopt},
        {"h\nx 1 2 many 4\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AttachGate::parseDfOutput(c.out), c.bytes) << c.out;
}

}  // namespace
