// The output readers: golden streams of every dialect fed line by line, the edge cases
// that each reader must get right, the tool summaries and the 80 ms progress throttle.
#include <gtest/gtest.h>

#include <fstream>

#include "ai/engine/ai_engine.h"
#include "ai/engine/progress_coalescer.h"
#include "ai/engine/stream_parsers.h"
#include "testutil.h"

namespace vq::app {
namespace {

QStringList goldenLines(const std::string& name) {
    std::ifstream in(vq::test::source_path("client/app/ai/tests/unit/golden/" + name));
    QStringList out;
    std::string line;
    while (std::getline(in, line)) out << QString::fromStdString(line);
    return out;
}

// Feeds every line; returns how many reported a change.
int feedAll(AiStreamParser& p, const QStringList& lines) {
    int changed = 0;
    for (const auto& l : lines) changed += p.feed(l) ? 1 : 0;
    return changed;
}

QList<AiAction> acts(std::initializer_list<std::pair<const char*, const char*>> list) {
    QList<AiAction> out;
    for (const auto& [t, d] : list) out.append(AiAction{t, QString::fromUtf8(d)});
    return out;
}

// Streams recorded from the stand-in (one scenario with every form, rendered by each
// dialect), and by the real tools where they could be driven (see tests/e2e).
TEST(StreamGolden, EveryDialectYieldsTheSameTurn) {
    struct Case {
        const char* engine;
        const char* file;
        QString reply;
        QList<AiAction> actions;
        std::optional<QString> model;
        std::optional<QString> session;
        std::optional<qint64> input, cached;
    };
    const Case cases[] = {
        {"claude", "claude.fake.jsonl", "Final answer.",
         acts({{"Bash", "ls -la /tmp"},
               {"Edit", "/room/notes.md"},
               {"Bash", "echo old"},
               {"Read", "/room/a.txt"}}),
         "golden-model", std::nullopt, 123, 45},
        {"codex", "codex.fake.jsonl", "Final answer.",
         acts({{"Bash", "ls -la /tmp"},
               {"Edit", R"([{"kind":"update","path":"/room/notes.md"}])"},
               {"Bash", "bash -lc echo old"},
               {"Bash", ""}}),
         std::nullopt, "golden-session-1", std::nullopt, std::nullopt},
        {"antigravity", "agy.fake.jsonl", "Final answer.",
         acts({{"Bash", "ls -la /tmp"},
               {"Edit", "/room/notes.md"},
               {"Bash", "echo old"},
               {"Read", "/room/a.txt"}}),
         "golden-model", "golden-session-1", 123, 45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine);
        auto p = AiEngineSpec::byId(c.engine).newParser();
        EXPECT_GT(feedAll(*p, goldenLines(c.file)), 0);
        EXPECT_EQ(p->replySoFar(), c.reply);
        EXPECT_EQ(p->actions(), c.actions);
        EXPECT_EQ(p->model(), c.model);
        EXPECT_EQ(p->sessionId(), c.session);
        EXPECT_EQ(p->inputTokens(), c.input);
        EXPECT_EQ(p->cachedTokens(), c.cached);
        EXPECT_TRUE(p->done() || std::string(c.engine) == "codex");
    }

    // gemini and custom: plain lines, all of them.
    auto plain = AiEngineSpec::byId("gemini").newParser();
    const QStringList lines = goldenLines("gemini.fake.txt");
    EXPECT_EQ(feedAll(*plain, lines), lines.size());
    EXPECT_EQ(plain->replySoFar(), lines.join('\n'));
    EXPECT_TRUE(plain->actions().isEmpty());

    // codex's app-server notifications: a command started twice is one action, a file
    // change seen only as completed is none, and the error text that is itself JSON is
    // reduced to its inner message.
    CodexAppServerParser app;
    feedAll(app, goldenLines("codex_app_server.fake.jsonl"));
    EXPECT_EQ(app.actions(), acts({{"Bash", "make test"}, {"Edit", "/room/x.md"}}));
    EXPECT_EQ(app.replySoFar(), "app-server reply");
    EXPECT_TRUE(app.done());
    EXPECT_EQ(app.error(), "inner overloaded");
    EXPECT_EQ(app.inputTokens(), 77);
    EXPECT_EQ(app.cachedTokens(), 7);

    // agy: a result that is no object still ends the turn, with no result text.
    AntigravityStreamParser agy;
    feedAll(agy, goldenLines("agy_plain_result.fake.jsonl"));
    EXPECT_TRUE(agy.done());
    EXPECT_FALSE(agy.result());
    EXPECT_EQ(agy.replySoFar(), "partial words");
    EXPECT_TRUE(agy.sessionId() && agy.sessionId()->startsWith("fake-"));
}

// claude: deltas collect in the partial buffer, the assistant block replaces them, so
// the text never shows twice, live or at the end.
TEST(StreamParsers, ClaudePartialTextNeverShowsTwice) {
    ClaudeStreamParser p;
    const QStringList lines = goldenLines("claude.fake.jsonl");
    QStringList seen;
    for (const auto& l : lines)
        if (p.feed(l)) seen << p.replySoFar();
    // After the first two deltas the live text is their sum.
    ASSERT_GE(seen.size(), 3);
    EXPECT_EQ(seen[0], QString::fromUtf8("Hello, 세"));
    EXPECT_EQ(seen[1], QString::fromUtf8("Hello, 세계! str"));
    for (const auto& s : seen)
        EXPECT_LE(s.count(QString::fromUtf8("Hello, 세계!")), 1) << s.toStdString();
}

struct EdgeCase {
    const char* name;
    const char* engine;  // "app" for the app-server parser
    std::vector<const char*> lines;
    std::vector<bool> changed;  // what each feed returns
    QString reply;
    int actions;
    std::optional<QString> model = std::nullopt;
    std::optional<QString> session = std::nullopt;
};

std::unique_ptr<AiStreamParser> parserFor(const char* engine) {
    if (std::string(engine) == "app") return std::make_unique<CodexAppServerParser>();
    return AiEngineSpec::byId(engine).newParser();
}

TEST(StreamParsers, EdgeCases) {
    const EdgeCase cases[] = {
        {"claude not json and blank",
         "claude",
         {"not json", "", "   ", "[1,2]"},
         {false, false, false, false},
         "",
         0},
        {"claude placeholder model ignored",
         "claude",
         {R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"x"}]}})"},
         {true},
         "x",
         0,
         std::nullopt},
        {"claude sub-agent model ignored",
         "claude",
         {R"({"type":"assistant","parent_tool_use_id":"t","message":{"model":"sub","content":[]}})",
          R"({"type":"assistant","message":{"model":"main","content":[{"type":"text","text":"y"}]}})"},
         {false, true},
         "y",
         0,
         QString("main")},
        {"claude tool name from tool",
         "claude",
         {R"({"type":"assistant","message":{"content":[{"type":"tool_use","tool":"Grep","input":{"path":"src"}}, 5]}})"},
         {true},
         "",
         1},
        {"claude result without usage",
         "claude",
         {R"({"type":"result","result":null})"},
         {true},
         "",
         0},
        {"claude delta of another kind",
         "claude",
         {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})",
          R"({"type":"stream_event","event":"nope"})"},
         {false, false},
         "",
         0},
        {"codex started and completed command once",
         "codex",
         {R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"ls"}})",
          R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"ls"}})"},
         {true, false},
         "",
         1},
        {"codex message only when completed",
         "codex",
         {R"({"type":"item.started","item":{"id":"m","type":"agent_message","text":"hi"}})",
          R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"hi"}})"},
         {false, true},
         "hi",
         0},
        {"codex later message replaces",
         "codex",
         {R"({"type":"item.completed","item":{"type":"agent_message","text":"one"}})",
          R"({"msg":{"type":"agent_message","text":"two"}})",
          R"({"msg":{"type":"agent_message","message":""}})"},
         {true, true, false},
         "two",
         0},
        {"codex items without id never merge",
         "codex",
         {R"({"item":{"type":"patch","path":"a"}})", R"({"item":{"type":"patch","path":"a"}})",
          R"({"msg":{"type":"patch_apply_begin"}})"},
         {true, true, true},
         "",
         3},
        {"codex thread id kept when absent",
         "codex",
         {R"({"type":"thread.started","thread_id":"T1"})", R"({"type":"thread.started"})"},
         {false, false},
         "",
         0,
         std::nullopt,
         QString("T1")},
        {"app-server file change only completed",
         "app",
         {R"({"method":"item/completed","params":{"item":{"id":"f","type":"fileChange","path":"p"}}})"},
         {false},
         "",
         0},
        {"app-server command started twice",
         "app",
         {R"({"method":"item/started","params":{"item":{"id":"c","type":"commandExecution","command":"x"}}})",
          R"({"method":"item/started","params":{"item":{"id":"c","type":"commandExecution","command":"x"}}})"},
         {true, false},
         "",
         1},
        {"agy tool step without index never merges",
         "antigravity",
         {R"({"event":"step_update","step_update":{"step_type":"tool","tool_name":"grep_search","tool_info":{"parameters":{"pattern":"p"}}}})",
          R"({"event":"step_update","step_update":{"step_type":"tool","tool_name":"grep_search","tool_info":{"parameters":{"pattern":"p"}}}})",
          R"({"event":"step_update","step_update":{"step_type":"tool","step_index":3,"tool":"list_dir"}})",
          R"({"event":"step_update","step_update":{"step_type":"tool","step_index":3,"tool":"list_dir"}})"},
         {true, true, true, false},
         "",
         3},
        {"agy empty delta",
         "antigravity",
         {R"({"event":"step_update","step_update":{"text_delta":""}})",
          R"({"event":"step_update","step_update":5})"},
         {false, false},
         "",
         0},
        {"agy result keeps the earlier conversation",
         "antigravity",
         {R"({"event":"init","conversation_id":"C1"})",
          R"({"event":"result","result":{"response":" done "}})"},
         {false, true},
         "done",
         0,
         std::nullopt,
         QString("C1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = parserFor(c.engine);
        ASSERT_EQ(c.lines.size(), c.changed.size());
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(p->feed(QString::fromUtf8(c.lines[i])), c.changed[i]) << "line " << i;
        EXPECT_EQ(p->replySoFar(), c.reply);
        EXPECT_EQ(p->actions().size(), c.actions);
        if (c.model) {
            EXPECT_EQ(p->model(), c.model);
        }
        if (c.session) {
            EXPECT_EQ(p->sessionId(), c.session);
        }
    }
}

TEST(StreamParsers, ToolSummariesAndClip) {
    using Json = nlohmann::json;
    const QString c141(141, 'c');
    struct Case {
        const char* tool;
        Json input;
        QString want;
    };
    const Case cases[] = {
        {"Read", {{"AbsolutePath", "/a"}, {"TargetFile", "/b"}}, "/a"},
        {"Write", {{"file_path", std::string(200, 'p')}}, QString(200, 'p')},  // not clipped
        {"Edit", Json::object(), ""},
        {"Bash", {{"command", c141.toStdString()}}, QString(140, 'c') + QString::fromUtf8("…")},
        {"PowerShell", {{"CommandLine", "dir"}}, "dir"},
        {"Grep", {{"path", "src"}}, "src"},
        {"WebFetch", {{"query", "q"}}, "q"},
        {"Task", {{"n", 1}, {"empty", ""}, {"description", "do it"}}, "do it"},
        {"Task", {{"n", 1}}, ""},
        {"Bash", {{"command", 42}}, "42"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summarizeToolInput(c.tool, c.input), c.want) << c.tool << " " << c.input.dump();
    EXPECT_EQ(clipDetail(QString(140, 'x')), QString(140, 'x'));
    // 139 letters then a character outside the BMP: the pair is not cut in half.
    const QString emoji = QString(139, 'x') + QString::fromUtf8("😀") + "tail";
    EXPECT_EQ(clipDetail(emoji), QString(139, 'x') + QString::fromUtf8("…"));
    EXPECT_EQ(antigravityToolLabel("read_url_content"), "WebFetch");
    EXPECT_EQ(antigravityToolLabel("mystery"), "mystery");
    EXPECT_EQ(apiMessageOf(R"({"error":{"message":"inner"}})"), "inner");
    EXPECT_EQ(apiMessageOf(R"({"error":"flat"})"), R"({"error":"flat"})");
    EXPECT_EQ(apiMessageOf("plain"), "plain");
}

TEST(ProgressCoalescer, AtMostOneDeliveryPer80Ms) {
    ManualAppTime time;
    QList<std::pair<qint64, QString>> got;
    const qint64 t0 = time.monotonicMs();
    ProgressCoalescer c(time, [&](const QString& reply, const QList<AiAction>&) {
        got.append({time.monotonicMs() - t0, reply});
    });
    c.push("first", {});  // nothing delivered yet: at once
    ASSERT_EQ(got.size(), 1);
    time.advance(10);
    c.push("second", {});
    time.advance(10);
    c.push("third", {});
    time.advance(50);
    EXPECT_EQ(got.size(), 1);
    time.advance(10);  // 80 ms after the first delivery
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[1], std::make_pair(qint64(80), QString("third")));
    time.advance(500);
    EXPECT_EQ(got.size(), 2);  // nothing pending, nothing more
    c.push("late", {});        // the window has passed: at once
    ASSERT_EQ(got.size(), 3);
    // The lazy form builds its state only when it is delivered.
    int built = 0;
    for (int i = 0; i < 5; ++i) {
        time.advance(10);
        c.pushLazy([&] {
            ++built;
            return std::make_pair(QString("lazy"), QList<AiAction>{});
        });
    }
    EXPECT_EQ(built, 0);
    c.flush();
    EXPECT_EQ(built, 1);
    ASSERT_EQ(got.size(), 4);
    c.flush();  // nothing pending
    EXPECT_EQ(got.size(), 4);
    EXPECT_EQ(time.pendingTimers(), 0);
}

}  // namespace
}  // namespace vq::app
