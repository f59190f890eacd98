// corvane_ai_run: a run from the command line prints its coalesced progress and the
// result, and --stop-after-ms leaves nothing of the engine's process group.
#include <gtest/gtest.h>

#include "ai_test_support.h"

namespace vq::app {
namespace {

using namespace aitest;

QString tool() {
    return QString::fromStdString(vq::test::build_path("client/app/corvane_ai_run").string());
}

TEST(AiRunTool, PrintsProgressAndResult) {
    FakeHome home;
    auto r = vq::test::qtRunProcess(tool(), {"claude", "--cwd", home.roomQ()}, "first\nsay hi\n");
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines.first().startsWith("progress {")) << lines.first().toStdString();
    ASSERT_TRUE(lines.last().startsWith("result ")) << r.out.toStdString();
    const Json result = Json::parse(lines.last().mid(7).toStdString());
    EXPECT_EQ(result["text"], "fake-claude: say hi");
    EXPECT_EQ(result["actions"], Json::parse(R"([{"tool":"Bash","detail":"ls -la"}])"));
    EXPECT_EQ(result["model"], "claude-fake-sonnet");
    EXPECT_EQ(result["stopped"], false);
    EXPECT_TRUE(r.err.contains("log: runAi ENGINE done exit=0")) << r.err.toStdString();

    auto setup = vq::test::qtRunProcess(tool(), {"custom", "--custom", " "}, "x");
    EXPECT_EQ(setup.code, 2);
    EXPECT_TRUE(setup.out.startsWith("setup ")) << setup.out.toStdString();
}

TEST(AiRunTool, StopAfterLeavesNoGroup) {
    FakeHome home;
    auto r =
        vq::test::qtRunProcess(tool(), {"claude", "--stop-after-ms", "1500"}, "SCENARIO: hang");
    ASSERT_EQ(r.code, 0) << r.err.toStdString() << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("\"stopped\":true")) << r.out.toStdString();
    ASSERT_EQ(home.calls().size(), 1u);
    const long pgid = home.calls()[0]["pgid"].get<long>();
    EXPECT_TRUE(vq::test::qtWaitFor([&] {
        return vq::test::qtRunProcess("pgrep", {"-g", QString::number(pgid)}).code == 1;
    }));
}

}  // namespace
}  // namespace vq::app
