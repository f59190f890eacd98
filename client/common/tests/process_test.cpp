#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "testutil.h"
#include "vq/common/process.h"

using namespace vq;
using namespace std::chrono_literals;

namespace {

Command sh(std::string script) {
    return Command("sh", {"-c", std::move(script)});
}

}  // namespace

TEST(Process, CapturesOutputErrorAndStatus) {
    SystemToolRunner runner;
    auto r = runner.run(sh("echo out; echo err >&2; exit 3"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->term_signal);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");

    auto ok = run_ok(runner, sh("printf 'x y'"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "x y");
}

TEST(Process, NonZeroExitBecomesTrimmedStderr) {
    SystemToolRunner runner;
    auto r = run_ok(runner, sh("printf '  \\n RTNETLINK answers: File exists \\n\\t' >&2; exit 2"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "sh failed: RTNETLINK answers: File exists");

    auto killed = runner.run(sh("kill -9 $$"));
    ASSERT_TRUE(killed);
    EXPECT_FALSE(killed->exit_code);
    EXPECT_EQ(killed->term_signal, SIGKILL);
    EXPECT_EQ(require_success(sh("kill -9 $$"), killed).error().text, "sh failed: ");
}

TEST(Process, ProgramsResolveOnlyInTheFixedPath) {
    SystemToolRunner runner;
    auto missing = run_ok(runner, Command("vq-no-such-tool", {}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text,
              "spawn vq-no-such-tool: No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

    auto relative = run_ok(runner, Command("bin/sh", {"-c", "true"}));
    ASSERT_FALSE(relative);
    EXPECT_TRUE(relative.error().text.starts_with("spawn bin/sh: ")) << relative.error().text;

    EXPECT_TRUE(run_ok(runner, Command("/bin/sh", {"-c", "true"})));
    auto resolved = resolve_tool("sh");
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(resolved->starts_with("/")) << *resolved;

    // The child sees the fixed search path, whatever ours is.
    auto path = run_ok(runner, sh("echo $PATH"));
    ASSERT_TRUE(path);
    EXPECT_EQ(trim_ws(*path), kToolSearchPath);
}

TEST(Process, StandardInputIsDevNullOrTheGivenBytes) {
    SystemToolRunner runner;
    auto empty = run_ok(runner, Command("cat", {}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");

    // Larger than any pipe buffer in both directions: input and output must interleave.
    std::string big(3 << 20, 'a');
    for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('b' + i % 20);
    Command cat("cat", {});
    cat.input = big;
    auto echoed = run_ok(runner, cat);
    ASSERT_TRUE(echoed) << echoed.error().text;
    EXPECT_EQ(*echoed, big);

    // A child that ignores its input must not hurt us.
    Command ignore = sh("exit 0");
    ignore.input = big;
    EXPECT_TRUE(run_ok(runner, ignore));
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
    test::TempDir dir;
    auto pidfile = dir / "pid";
    SystemToolRunner runner;
    Command hang = sh("sleep 60 & echo $! > " + pidfile.string() + "; wait");
    hang.timeout = 300ms;
    auto r = runner.run(hang);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(r.error().text, "sh timed out after 300 ms");

    pid_t grandchild = 0;
    std::ifstream(pidfile) >> grandchild;
    ASSERT_GT(grandchild, 0);
    // Killed with its group; once reaped by init it is gone entirely.
    EXPECT_TRUE(test::wait_until([&] {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string s;
        std::getline(stat, s);
        return !stat.good() || s.find(") Z ") != std::string::npos;
    }));
}

TEST(Process, DescriptorsAreNotInherited) {
    int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 57), 57);
    SystemToolRunner runner;
    auto r = run_ok(runner, sh("if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo clean; fi"));
    ::close(57);
    ::close(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "clean\n");
}

TEST(Process, RecordingRunnerAnswersFromItsHandler) {
    RecordingToolRunner rec;
    EXPECT_TRUE(run_ok(rec, Command("ip", {"link", "show"})));
    rec.set_handler([](const Command& c) -> Result<ProcessResult> {
        if (c.args.at(0) == "bad") return ProcessResult::failed(1, "nope\n");
        return fail("spawn " + c.program + ": gone");
    });
    EXPECT_EQ(run_ok(rec, Command("ip", {"bad"})).error().text, "ip failed: nope");
    EXPECT_EQ(run_ok(rec, Command("nft", {"x"})).error().text, "spawn nft: gone");
    EXPECT_EQ(rec.lines(), (std::vector<std::string>{"ip link show", "ip bad", "nft x"}));
    rec.clear();
    EXPECT_TRUE(rec.commands().empty());
}

TEST(Process, ToolTextIsTrimmedLossyUtf8) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {" plain \n", "plain"},
        {"\xEC\x8B\xA4\xED\x8C\xA8", "\xEC\x8B\xA4\xED\x8C\xA8"},  // Korean stays
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"cut \xEC\x8B", "cut \xEF\xBF\xBD"},                      // truncated sequence: one mark
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\t\r\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_text(c.in), c.want) << c.in;
}
