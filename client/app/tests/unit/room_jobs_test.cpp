// Room jobs with a real shell: verdict and body, failures, the model prefix, the time
// limit, and the run as SUDO_USER.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "core/room_jobs.h"
#include "qt_testutil.h"
#include "testutil.h"

namespace {

namespace jobs = vq::app::jobs;
using vq::test::qtRun;
using namespace std::chrono_literals;

jobs::Outcome run(const QString& command, jobs::Limits limits = {}) {
    auto o = qtRun(jobs::runShell(command, limits), 120000);
    EXPECT_TRUE(o.has_value());
    return o.value_or(jobs::Outcome{});
}

class RoomJobs : public ::testing::Test {
  protected:
    void SetUp() override { qunsetenv("SUDO_USER"); }
    void TearDown() override { qunsetenv("SUDO_USER"); }
};

TEST_F(RoomJobs, ResultOfAShellCommand) {
    struct Case {
        const char* command;
        const char* status;
        const char* verdict;
        const char* body;
    } cases[] = {
        {"printf 'one\\n  verdict here  \\n\\n  \\n'", "ok", "verdict here",
         "one\n  verdict here  \n\n  \n"},
        {"echo partial; exit 3", "fail", "partial", "partial\n"},
        {"echo to-stderr >&2", "ok", "", ""},
        {"printf '한국어 결과\\n'", "ok", "한국어 결과", "한국어 결과\n"},
        {"kill -9 $$", "fail", "", ""},
    };
    for (const auto& c : cases) {
        const auto o = run(QString::fromUtf8(c.command));
        ASSERT_TRUE(o.started) << c.command;
        const auto r = jobs::result("job-1", o);
        EXPECT_EQ(
            r.dump(),
            jobs::Json(
                {{"job", "job-1"}, {"status", c.status}, {"verdict", c.verdict}, {"body", c.body}})
                .dump())
            << c.command;
    }
}

TEST_F(RoomJobs, OutputIsCapped) {
    jobs::Limits small;
    small.maxOutput = 10;
    const auto o = run("printf '0123456789abcdef'; exit 0", small);
    EXPECT_EQ(o.output, "0123456789");
    EXPECT_EQ(jobs::result("j", o)["status"], "ok");
}

TEST_F(RoomJobs, TimeLimitEndsTheWholeGroup) {
    vq::test::TempDir tmp;
    const QString marker = QString::fromStdString((tmp / "late").string());
    jobs::Limits limits;
    // Long enough for a shell that a busy machine starts late to print its first line.
    limits.time = 5s;
    limits.grace = 500ms;
    // A child that ignores TERM still ends with the group.
    const auto o =
        run("echo before; (trap '' TERM; sleep 30; touch " + marker + ") & sleep 30; echo never",
            limits);
    EXPECT_TRUE(o.timedOut);
    const auto r = jobs::result("j", o);
    EXPECT_EQ(r["status"], "fail");
    EXPECT_EQ(r["body"], "before\n");
    EXPECT_EQ(r["verdict"], "before");
    ::sleep(1);
    EXPECT_FALSE(QFile::exists(marker));
}

TEST_F(RoomJobs, RunsAsSudoUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (QStandardPaths::findExecutable("sudo").isEmpty()) GTEST_SKIP() << "sudo missing";
    qputenv("SUDO_USER", "nobody");
    const auto o = run("id -un; id -u");
    ASSERT_TRUE(o.started);
    EXPECT_EQ(o.output, "nobody\n65534\n");
}

TEST_F(RoomJobs, ACommandThatCannotStart) {
    qputenv("PATH", "/nonexistent");
    const auto o = run("true");
    qputenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_FALSE(o.started);
    EXPECT_FALSE(o.error.isEmpty());
}

TEST(DispatchModel, PrefixOnlyForPlainNames) {
    struct Case {
        const char* model;
        const char* prefix;
    } cases[] = {
        {"  claude-sonnet-4.5  ", "ANTHROPIC_MODEL=claude-sonnet-4.5 "},
        {"us.anthropic/claude:1@v2", "ANTHROPIC_MODEL=us.anthropic/claude:1@v2 "},
        {"", ""},
        {"   ", ""},
        {"x; rm -rf ~", ""},
        {"$(id)", ""},
        {"a b", ""},
        {"model'quote", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jobs::anthropicModelPrefixSh(QString::fromUtf8(c.model)), c.prefix) << c.model;

    vq::test::TempDir tmp;
    const QString root = QString::fromStdString(tmp.path().string());
    EXPECT_EQ(jobs::readDispatchModel(root), "");
    EXPECT_EQ(jobs::readDispatchModel(std::nullopt), "");
    EXPECT_EQ(jobs::readDispatchModel(QString("  ")), "");
    QDir().mkpath(root + "/jobs");
    QFile f(root + "/jobs/dispatch_model.txt");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("  claude-opus  \n");
    f.close();
    EXPECT_EQ(jobs::readDispatchModel(root), "claude-opus");
}

}  // namespace
