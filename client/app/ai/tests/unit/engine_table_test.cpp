// The engine table and its command lines, the login-shell lookup, codex's rules file and
// the two log lookups that say which model answered.
#include <gtest/gtest.h>

#include "ai/engine/ai_engine.h"
#include "ai_test_support.h"

namespace vq::app {
namespace {

using namespace aitest;

TEST(EngineTable, RowsAndLookupById) {
    const auto& all = AiEngineSpec::all();
    ASSERT_EQ(all.size(), 5);
    EXPECT_EQ(all[0].argv,
              (QStringList{"claude", "-p", "--output-format", "stream-json", "--verbose",
                           "--include-partial-messages", "--dangerously-skip-permissions"}));
    ASSERT_TRUE(all[0].toolLessArgv);
    EXPECT_EQ(all[0].toolLessArgv->size(), 8);
    EXPECT_EQ(all[0].toolLessArgv->at(6), "--tools");
    EXPECT_EQ(all[0].toolLessArgv->last(), "");  // the value of --tools
    EXPECT_EQ(all[1].argv.last(), "-");
    EXPECT_EQ(all[2].argv, (QStringList{"gemini", "--yolo"}));
    EXPECT_EQ(all[3].executable, "agy");
    EXPECT_TRUE(all[4].executable.isEmpty());
    EXPECT_TRUE(all[4].argv.isEmpty());
    EXPECT_EQ(all[4].label, QString::fromUtf8("사용자 정의"));
    EXPECT_EQ(all[0].baseUrlEnv, "ANTHROPIC_BASE_URL");
    EXPECT_EQ(all[1].apiKeyEnv, "OPENAI_API_KEY");
    EXPECT_FALSE(all[2].baseUrlEnv);

    for (const char* id : {"", "gpt", "Claude"})
        EXPECT_EQ(AiEngineSpec::byId(id).id, "claude") << id;
    EXPECT_EQ(AiEngineSpec::byId("antigravity").label, "Antigravity");
    EXPECT_TRUE(AiEngineSpec::byId("codex").canResident());
    EXPECT_FALSE(AiEngineSpec::byId("gemini").canResident());
}

TEST(EngineTable, ModelResumeAndNoExecArguments) {
    const auto& claude = AiEngineSpec::byId("claude");
    const auto& codex = AiEngineSpec::byId("codex");
    const auto& agy = AiEngineSpec::byId("antigravity");
    const auto& gemini = AiEngineSpec::byId("gemini");
    const auto& custom = AiEngineSpec::byId("custom");
    struct Case {
        const AiEngineSpec& spec;
        std::optional<QString> model;
        QStringList want;
    };
    const Case cases[] = {
        {claude, "opus", {"--model", "opus"}},
        {claude, "high", {}},
        {claude, std::nullopt, {}},
        {codex, "opus", {}},
        {codex, "high", {"-c", "model_reasoning_effort=high"}},
        {agy, "gemini-3.1-pro-high", {"--model", "gemini-3.1-pro-high"}},
        {gemini, "opus", {}},
        {custom, "opus", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.spec.modelArgv(c.model), c.want) << c.spec.id.toStdString();

    EXPECT_EQ(
        codex.resumeArgv(codex.argv, "S1"),
        (QStringList{"codex", "exec", "resume", "S1", "--json",
                     "--dangerously-bypass-approvals-and-sandbox", "--skip-git-repo-check", "-"}));
    EXPECT_EQ(codex.resumeArgv({"codex", "--json"}, "S1"), (QStringList{"codex", "--json"}));
    EXPECT_EQ(agy.resumeArgv(agy.argv, "C9").mid(4), (QStringList{"--conversation", "C9"}));
    for (const auto* spec : {&claude, &gemini, &custom})
        EXPECT_EQ(spec->resumeArgv(spec->argv, "S"), spec->argv);

    EXPECT_EQ(claude.noExecArgv(),
              (QStringList{"--disallowedTools", "Bash BashOutput KillShell KillBash Task"}));
    EXPECT_TRUE(codex.noExecArgv().isEmpty());
}

TEST(EngineTable, ModelChoiceHelpers) {
    const auto& claude = claudeModelChoices();
    EXPECT_EQ(modelGlyphOf(claude, "opus"), "O");
    EXPECT_EQ(modelGlyphOf(claude, "mystery"), "M");
    EXPECT_EQ(modelGlyphOf(claude, ""), "?");
    EXPECT_EQ(modelLabelOf(antigravityModelChoices(), "gemini-3.8-flash-medium"), "flash-mid");
    EXPECT_EQ(modelLabelOf(claude, "x"), "x");
    EXPECT_EQ(modelLabelAny("gemini-3.1-pro-low"), "pro-low");
    EXPECT_EQ(modelTierOf("claude-OPUS-4-1-20250805"), "opus");
    EXPECT_EQ(modelTierOf("gpt-5"), "gpt-5");
    EXPECT_EQ(ladderUp(claude, "haiku"), "sonnet");
    EXPECT_EQ(ladderDown(claude, "sonnet"), "haiku");
    EXPECT_FALSE(ladderDown(claude, "haiku"));
    EXPECT_FALSE(ladderUp(claude, "fable"));
    EXPECT_FALSE(ladderUp(claude, "nope"));
    EXPECT_EQ(kAllModelTierKeys().size(), 13);
}

// The real login shell finds the program on the fixed PATH prefix; the custom engine
// needs no shell; a program nowhere on the PATH is none, not an error.
TEST(EngineLookup, ThroughTheLoginShell) {
    FakeHome home;
    auto path = vq::test::qtRun(AiEngineSpec::byId("codex").resolveExecutablePath());
    ASSERT_TRUE(path && *path);
    EXPECT_EQ(path->value(), QString::fromStdString((home.bin() / "codex").string()));
    fs::remove(home.bin() / "gemini");
    auto none = vq::test::qtRun(AiEngineSpec::byId("gemini").resolveExecutablePath());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    {
        ScopedEnv noShell("SHELL", std::string("/nonexistent/shell"));
        auto failed = vq::test::qtRun(AiEngineSpec::byId("codex").resolveExecutablePath());
        ASSERT_TRUE(failed);
        EXPECT_FALSE(*failed);
        auto custom = vq::test::qtRun(AiEngineSpec::byId("custom").isInstalled());
        EXPECT_TRUE(custom && *custom);
    }
}

TEST(CodexRules, WrittenOnceAndOverwrittenWhenDifferent) {
    FakeHome home;
    QStringList logged;
    setEngineLog([&](const QString& l) { logged << l; });
    const fs::path file = home.home() / ".codex/rules/corvane_url_open.rules";
    const std::string want = "prefix_rule(pattern=[\"Start-Process\"], decision=\"allow\")\n";
    auto read = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    {
        ScopedEnv codexHome("CODEX_HOME", (home.home() / "ch").string());
        EXPECT_EQ(codexRulesDir(), QString::fromStdString((home.home() / "ch/rules").string()));
    }
    EXPECT_EQ(codexRulesDir(), QString::fromStdString((home.home() / ".codex/rules").string()));
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "prefix_rule(pattern=[\"rm\"], decision=\"allow\")\n";
    resetCodexRulesOnceForTest();
    vq::test::qtRun(ensureCodexRules());
    EXPECT_EQ(read(), want);
    ASSERT_EQ(logged.size(), 1);
    EXPECT_TRUE(logged[0].startsWith("codex rules: wrote "));
    // Once per process: a second call does nothing, even with the file gone.
    fs::remove(file);
    vq::test::qtRun(ensureCodexRules());
    EXPECT_FALSE(fs::exists(file));
    // Already right: nothing written, nothing logged.
    std::ofstream(file) << want;
    resetCodexRulesOnceForTest();
    logged.clear();
    vq::test::qtRun(ensureCodexRules());
    EXPECT_TRUE(logged.isEmpty());
    {
        ScopedEnv noHome("HOME", std::nullopt);
        ScopedEnv noCodex("CODEX_HOME", std::nullopt);
        EXPECT_FALSE(codexRulesDir());
    }
    setEngineLog(nullptr);
}

void writeRollout(const fs::path& day, const std::string& session, const std::string& lines) {
    fs::create_directories(day);
    std::ofstream(day / ("rollout-2026-01-01T00-00-00-" + session + ".jsonl")) << lines;
}

TEST(AnsweredModel, CodexRolloutFiles) {
    FakeHome home;
    const fs::path sessions = home.home() / ".codex/sessions";
    const std::string ctx =
        R"({"type":"turn_context","payload":{"model":"gpt-5.5","effort":"high"}})"
        "\n"
        R"({"type":"turn_context","payload":{"model":" gpt-5.6 ","effort":"null"}})"
        "\n";
    // 61 day folders: 2026/01/01..31 and 2026/02/01..28 and 2026/03/01..02; the oldest is
    // past the 60 newest.
    int days = 0;
    for (int m = 1; m <= 3; ++m)
        for (int d = 1; d <= (m == 1 ? 31 : m == 2 ? 28 : 2); ++d, ++days) {
            char name[32];
            std::snprintf(name, sizeof name, "2026/%02d/%02d", m, d);
            fs::create_directories(sessions / name);
        }
    ASSERT_EQ(days, 61);
    writeRollout(sessions / "2026/01/01", "OLD", ctx);
    writeRollout(sessions / "2026/01/02", "S-null", ctx);
    writeRollout(sessions / "2026/03/02", "S-effort",
                 R"({"type":"turn_context","payload":{"model":"gpt-5.5","effort":"high"}})"
                 "\nnot json \"turn_context\"\n");
    writeRollout(sessions / "2026/03/01", "S-none",
                 R"({"type":"event_msg","payload":{}})"
                 "\n");
    fs::create_directories(sessions / "notes");  // not all digits: skipped
    struct Case {
        const char* session;
        std::optional<QString> want;
    };
    const Case cases[] = {
        {"OLD", std::nullopt},
        {"S-null", "gpt-5.6"},
        {"S-effort", QString::fromUtf8("gpt-5.5 · high")},
        {"S-none", std::nullopt},
        {"missing", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(codexAnsweredModel(c.session), c.want) << c.session;
    ScopedEnv codexHome("CODEX_HOME", (home.home() / "elsewhere").string());
    EXPECT_FALSE(codexAnsweredModel("S-null"));
}

TEST(AnsweredModel, AntigravityLogs) {
    FakeHome home;
    const fs::path dir = home.home() / ".gemini/antigravity-cli/log";
    fs::create_directories(dir);
    // 41 logs cli-00.log .. cli-40.log: only the 40 highest names are read, so the id in
    // cli-00.log is not found.
    for (int i = 0; i <= 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "cli-%02d.log", i);
        std::ofstream(dir / name) << "nothing here " << i << "\n";
    }
    std::ofstream(dir / "cli-00.log")
        << "conv OLD\nselected model override to backend: label=\"old\"\n";
    std::ofstream(dir / "cli-20.log")
        << "conv C1\nselected model override to backend: label=\"flash\"\n"
           "selected model override to backend: label=\" pro-high \"\n"
           "selected model override to backend: label=\"   \"\n";
    std::ofstream(dir / "cli-30.log") << "conv C2 no override line\n";
    fs::create_directories(dir / "cli-99.log");  // a directory: not a log
    EXPECT_EQ(antigravityAnsweredModel("C1"), "pro-high");
    EXPECT_FALSE(antigravityAnsweredModel("C2"));
    EXPECT_FALSE(antigravityAnsweredModel("OLD"));
    EXPECT_FALSE(antigravityAnsweredModel(""));
}

}  // namespace
}  // namespace vq::app
