// Whole turns with the stand-in engine as real processes under a temporary HOME and the
// manual clock: the reclassified simple question, a missing engine, codex sessions,
// the room document, the ladder, regeneration, switching and stopping mid-turn.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>

#include "ai/turn/tests/unit/turn_test_support.h"
#include "chat/folders/room_paths.h"
#include "i18n/tr.h"

namespace {

using namespace vq::app;
using vq::test::arrange;
using namespace vq::app::turntest;
using aitest::Json;
using vq::test::qtRun;
using vq::test::qtWaitFor;

TEST(AiTurn, ASimpleQuestionTheAiReclassifiesRunsAgainAsATask) {
    TurnStore s;
    auto scenario = s.scenario(Json::parse(R"({
        "cases": [
          {"when": "[xiltalk 턴 분류: ", "steps": [{"text": "@@reclass: task"}]},
          {"when": "Respond as the assistant to the latest user message",
           "steps": [{"text": "회의는 3시에 시작합니다."}]}],
        "steps": [{"text": "unexpected prompt"}]})"));
    const QString id = s.newChat();
    // Every text the answer showed while the turn ran (the stand-in streams eight bytes
    // at a time, so the first that shows is "@@reclas").
    QStringList seen;
    QObject::connect(s.svc.get(), &ChatService::changed, [&] {
        auto t = s.thread(id);
        if (t && !t->messages.isEmpty() && t->messages.last().role == ChatRole::assistant)
            seen << t->messages.last().text;
    });
    s.post(id, u8("오늘 회의는 몇 시인가요?"));

    const auto calls = s.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(promptOf(calls[0]).contains(u8("[xiltalk 턴 분류: R 간단질문 0.90]")));
    EXPECT_FALSE(promptOf(calls[1]).contains(u8("[xiltalk 턴 분류")));
    for (const QString& text : seen) EXPECT_FALSE(text.contains("@@")) << text.toStdString();
    const ChatMessage& a = s.last(id);
    EXPECT_EQ(a.text, u8("회의는 3시에 시작합니다."));
    EXPECT_EQ(a.judge, u8("R 간단질문 0.90 → 작업(AI 재분류)"));
    EXPECT_EQ(a.model, "sonnet");  // claude answers carry the tier
    EXPECT_TRUE(s.core.logged(u8("AI 재분류(간단질문 → 작업)")));
    const QByteArray log = readAll(s.appFile("turn_judge.jsonl"));
    EXPECT_TRUE(log.contains(
        R"("choice":"simple","confidence":0.9,"judge":"rule","reason":"short_question","reclass":"ai"})"))
        << log.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(s.appFile("turn_judge.jsonl")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AiTurn, AMissingEngineLeavesTheMessageAndOneSetupNotice) {
    TurnStore s(QStringLiteral("claude"), /*tools=*/false);
    const QString id = s.newChat();
    s.post(id, u8("안녕"));
    const auto& msgs = s.thread(id)->messages;
    ASSERT_EQ(msgs.size(), 2);
    EXPECT_EQ(msgs[0].role, ChatRole::user);
    EXPECT_EQ(msgs[0].text, u8("안녕"));
    EXPECT_EQ(msgs[1].role, ChatRole::system);
    EXPECT_TRUE(
        msgs[1].text.startsWith(u8("ℹ️ 이 컴퓨터에 Claude Code CLI(`claude`)가 없어")))
        << msgs[1].text.toStdString();
    ASSERT_TRUE(s.svc->setupHint());
    EXPECT_EQ(u8("ℹ️ ") + *s.svc->setupHint(), msgs[1].text);
    EXPECT_FALSE(s.svc->isThreadBusy(id));
    EXPECT_TRUE(s.core.logged("runTurnInThread FAILED: "));
}

TEST(AiTurn, CodexResumesWithOnlyTheNewMessagesAndSendsThePreambleAgainAfterTen) {
    TurnStore s(QStringLiteral("codex"));
    const QString id = s.newChat();
    for (int turn = 1; turn <= 13; ++turn) s.post(id, QStringLiteral("message %1").arg(turn));
    const auto calls = s.calls();
    ASSERT_EQ(calls.size(), 13u);
    EXPECT_FALSE(argvHas(calls[0], "resume"));
    EXPECT_TRUE(promptOf(calls[0]).startsWith("TEST HARNESS on mac-a (linux, Codex CLI)"));
    for (size_t i = 1; i < calls.size(); ++i) {
        const QString p = promptOf(calls[i]);
        EXPECT_TRUE(argvHas(calls[i], "resume")) << i;
        EXPECT_TRUE(p.contains(QStringLiteral("User: message %1").arg(i + 1))) << i;
        EXPECT_FALSE(p.contains(QStringLiteral("User: message %1\n").arg(i))) << i;
        // The eleventh resumed turn (the twelfth turn) sends the whole preamble again.
        EXPECT_EQ(p.startsWith("TEST HARNESS"), i == 11) << i;
        if (i != 11) {
            EXPECT_TRUE(p.startsWith(u8("now: 100.64.0.5\n\nYou are continuing this conversation")))
                << p.left(120).toStdString();
        }
    }

    // A resume that fails runs once more with the whole prompt, and the session is gone.
    auto scenario = s.scenario(Json::parse(
        R"({"steps": [{"fail_resume": true}, {"session": "fresh-1"}, {"text": "fresh start"}]})"));
    s.post(id, "message 14");
    const auto after = s.calls();
    ASSERT_EQ(after.size(), 15u);
    EXPECT_TRUE(argvHas(after[13], "resume"));
    EXPECT_FALSE(argvHas(after[14], "resume"));
    const QString retry = promptOf(after[14]);
    EXPECT_TRUE(retry.startsWith("TEST HARNESS"));
    EXPECT_TRUE(retry.contains("User: message 1\n"));
    EXPECT_TRUE(s.core.logged(u8("runAi RESUME 실패 → 세션 버리고 전체 프롬프트로 콜드 재시도")));
    EXPECT_EQ(s.last(id).text, "fresh start");
    // The retry's own session is the one the next turn resumes.
    scenario.reset();
    s.post(id, "message 15");
    const auto next = s.calls();
    ASSERT_EQ(next.size(), 16u);
    EXPECT_TRUE(argvHas(next[15], "fresh-1"));
}

TEST(AiTurn, ARoomDocumentIsMadeOnTheFirstTurnAndTakesTheMarkers) {
    TurnStore s;
    QTemporaryDir folder;
    const QString id = s.newRoom("Plans", folder.path());
    auto scenario = s.scenario(Json::parse(R"({"steps": [{"text":
        "배포 일정을 정리했습니다.\n@@basis: a §결정 목록\n@@decision: 배포는 금요일 오후에 한다\n@@todo: ann 금요일 배포 준비\n"}]})"));
    s.post(id, u8("배포는 금요일 오후로 하자. 정리해줘"));
    const auto msgs = s.thread(id)->messages;
    ASSERT_GE(msgs.size(), 3);
    EXPECT_EQ(msgs[1].role, ChatRole::system);
    EXPECT_EQ(msgs[1].text, u8("📘 방 문서 생성: main.md (이 방의 기획서 — 결정·할 일·미해결이 "
                               "대화에서 여기에 쌓입니다)"));
    const ChatMessage& a = msgs.last();
    EXPECT_EQ(a.text, u8("배포 일정을 정리했습니다."));
    ASSERT_TRUE(a.marks);
    EXPECT_EQ(a.marks->dump(), R"({"basis":"a §결정 목록","decisions":["#1"],"todos":1})");
    const QString doc = QString::fromUtf8(readAll(folder.path() + "/main.md"));
    EXPECT_TRUE(doc.startsWith(u8("# Plans — 방 문서\n")));
    EXPECT_TRUE(doc.contains(u8(" · 배포는 금요일 오후에 한다 · 근거: owner ")));
    EXPECT_TRUE(doc.contains(u8("- [ ] ann 금요일 배포 준비 (")));
    EXPECT_TRUE(doc.contains(u8(": 결정 #1 기록, 할 일 +1 — 대화 ") + id));
    // The room's answers are the executing bot's, and the prompt carried the document.
    EXPECT_EQ(a.botLabel, "owner(mac-a)");
    EXPECT_EQ(a.botBadge, "mac-a AI");
    EXPECT_TRUE(promptOf(s.calls()[0]).contains(u8("[방 문서 — §0d] 이 방의 기획서: main.md (")));

    // A second turn without a basis line is marked so, and the document is not made again.
    auto plain =
        s.scenario(Json::parse(R"({"steps": [{"text": "ok"}, {"text": "\n@@open: 롤백은?"}]})"));
    s.post(id, u8("롤백 계획도 정리해줘"));
    EXPECT_EQ(s.last(id).marks->dump(), R"({"noBasis":true,"opens":1})");
    int made = 0;
    for (const auto& m : s.thread(id)->messages) made += m.text.startsWith(u8("📘")) ? 1 : 0;
    EXPECT_EQ(made, 1);
}

// Where a turn works: a private chat in the user's own AI folder (never where the app
// runs); a room in its folder, whose share folder the turn makes sure of, and a rename
// of that folder that had to wait is done once the turn has ended.
TEST(AiTurn, WhereATurnWorks) {
    TurnStore s;
    auto scenario = s.scenario(Json::parse(R"({"steps": [{"text": "ok"}]})"));
    const QString chat = s.newChat();
    s.post(chat, "where are you?");
    const std::optional<QString> mine = *qtRun(s.svc->myAiFolder());
    ASSERT_TRUE(mine);
    ASSERT_EQ(s.calls().size(), 1u);
    EXPECT_EQ(QString::fromStdString(s.calls()[0]["cwd"].get<std::string>()), *mine);
    EXPECT_NE(*mine, QDir::currentPath());

    QTemporaryDir parent;
    const QString temp = parent.path() + "/new_room-abcd";
    ASSERT_TRUE(QDir().mkpath(temp));
    const QString room = s.newRoom("Plans", temp);
    arrange(s.thread(room)).folderRenamePending = true;
    s.post(room, "and now?");
    ASSERT_EQ(s.calls().size(), 2u);
    EXPECT_EQ(QString::fromStdString(s.calls()[1]["cwd"].get<std::string>()), temp);
    const QString renamed = s.thread(room)->folder.value_or(QString());
    EXPECT_EQ(renamed, parent.path() + "/Plans");
    EXPECT_FALSE(s.thread(room)->folderRenamePending);
    EXPECT_TRUE(QFileInfo(rooms::roomShareDirPath(renamed)).isDir());
}

TEST(AiTurn, TheLadder) {
    TurnStore s;
    const QString id = s.newChat();
    s.post(id, "first");
    auto t = s.thread(id);
    ASSERT_EQ(s.last(id).model, "sonnet");

    // Up from an answer by sonnet in automatic mode: opus, one line, the request again.
    ASSERT_TRUE(qtRun(s.ai->raiseThreadModel(s.svc->aiRooms(), id, "arrow")));
    EXPECT_EQ(t->modelPinned, "opus");
    EXPECT_EQ(t->modelLast, "opus");
    const auto calls = s.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(argvHas(calls[1], "--model") && argvHas(calls[1], "opus"));
    const auto& msgs = t->messages;
    EXPECT_EQ(msgs[msgs.size() - 2].kind, "model_redo");
    EXPECT_EQ(msgs[msgs.size() - 2].text, "first");
    EXPECT_EQ(msgs.last().modelRoute, "opus");
    EXPECT_FALSE(msgs.last().judge.has_value());  // a redo is not judged again

    // Down to haiku, then down from haiku: nothing, and no line.
    arrange(t).messages.last().model.reset();
    arrange(t).modelPinned = arrange(t).modelLast = "sonnet";
    ASSERT_TRUE(qtRun(s.ai->lowerThreadModel(s.svc->aiRooms(), id, "arrow")));
    EXPECT_EQ(t->modelPinned, "haiku");
    ASSERT_TRUE(qtRun(s.ai->lowerThreadModel(s.svc->aiRooms(), id, "arrow")));
    EXPECT_EQ(t->modelPinned, "haiku");

    // "auto" keeps the rung; an unknown model changes nothing.
    ASSERT_TRUE(qtRun(s.ai->setThreadModel(s.svc->aiRooms(), id, "auto")));
    EXPECT_EQ(t->modelPinned, "auto");
    EXPECT_EQ(t->modelLast, "haiku");
    ASSERT_TRUE(qtRun(s.ai->setThreadModel(s.svc->aiRooms(), id, "gpt-9")));
    EXPECT_EQ(t->modelPinned, "auto");

    const QList<QByteArray> lines =
        readAll(s.appFile("model_feedback.jsonl")).trimmed().split('\n');
    ASSERT_EQ(lines.size(), 3);
    const QRegularExpression ts(R"(^\{"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}",)");
    EXPECT_TRUE(ts.match(QString::fromUtf8(lines[0])).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QByteArray(R"("thread":")") + id.toUtf8() +
                                  R"(","op":"up","from":"sonnet","to":"opus","why":"arrow"})"));
    EXPECT_TRUE(lines[1].endsWith(R"("op":"down","from":"sonnet","to":"haiku","why":"arrow"})"));
    EXPECT_TRUE(lines[2].endsWith(R"("op":"set","from":"haiku","to":"auto","why":null})"));
}

TEST(AiTurn, RegenerateCutsFromTheLastUserMessage) {
    TurnStore s;
    const QString id = s.newChat();
    s.post(id, "one");
    s.post(id, "two");
    auto t = s.thread(id);
    arrange(t).messages.append(ChatMessage(ChatRole::system, "a note", 1));
    ASSERT_EQ(t->messages.size(), 5);
    ASSERT_TRUE(qtRun(s.ai->regenerateHeld(s.svc->aiRooms(), id, false)));
    ASSERT_EQ(t->messages.size(), 4);
    EXPECT_EQ(t->messages[2].text, "two");
    EXPECT_EQ(t->messages[3].role, ChatRole::assistant);
    EXPECT_EQ(s.calls().size(), 3u);
    EXPECT_FALSE(s.svc->isThreadBusy(id));
}

// A turn whose engine answers slowly, started without waiting.
struct SlowTurn {
    SlowTurn(TurnStore& s, const QString& id) : s(s), id(id) {
        guard = s.scenario(Json::parse(
            R"({"steps": [{"text": "partial answer"}, {"sleep_ms": 60000}, {"text": " never"}]})"));
        task = s.svc->runTurnInThread(id, "slow", {}, std::nullopt, 0, std::nullopt);
        started = qtWaitFor([&] { return s.ai->runs().isRunning(id) && s.calls().size() > 0; });
        // Whatever runs next answers at once.
        guard.reset();
        guard = s.scenario(Json::parse(R"({"steps": [{"text": "quick answer"}]})"));
    }
    TurnStore& s;
    QString id;
    std::unique_ptr<aitest::ScopedEnv> guard;
    QCoro::Task<> task;
    bool started = false;
};

TEST(AiTurn, StopCutsTheRunAndItsProcessGroup) {
    TurnStore s;
    const QString id = s.newChat();
    SlowTurn slow(s, id);
    ASSERT_TRUE(slow.started);
    const long pgid = s.calls().back()["pgid"].get<long>();
    ASSERT_FALSE(aitest::processesInGroup(pgid).empty());
    EXPECT_EQ(s.ai->stopThread(id), 1);
    ASSERT_TRUE(qtWaitFor([&] { return !s.svc->isThreadBusy(id); }));
    EXPECT_TRUE(s.last(id).text.endsWith(u8("⏹ 중단됨"))) << s.last(id).text.toStdString();
    EXPECT_TRUE(qtWaitFor([&] { return aitest::processesInGroup(pgid).empty(); }));
    EXPECT_EQ(s.ai->stopThread(id), 0);  // nothing runs any more
}

// The user's stop frees a room before its run is seen to end, and a regenerate takes the
// stopped answer out and runs the question again: the stopped turn's answer lands nowhere
// (its message went, the log says so), never in the new answer, and leaves no note.
TEST(AiTurn, AStoppedAnswerARegenerateTookLandsNowhereElse) {
    TurnStore s;
    const QString id = s.newRoom();
    SlowTurn slow(s, id);
    ASSERT_TRUE(slow.started);
    // Streamed text comes in pieces, coalesced on the service's clock.
    auto shows = [&](const QString& text) {
        return qtWaitFor([&] {
            s.time.advance(100);
            return s.last(id).text == text;
        });
    };
    ASSERT_TRUE(shows("partial answer"));
    const qsizetype asked = s.thread(id)->messages.size() - 2;
    const QString gate = s.tmp.path() + "/go";
    slow.guard.reset();
    slow.guard = s.scenario(Json{{"steps", Json::array({Json{{"text", "new partial"}},
                                                        Json{{"wait_file", gate.toStdString()}},
                                                        Json{{"text", " new rest"}}})}});

    auto stopping = s.ai->stop(id);
    ASSERT_FALSE(s.svc->isThreadBusy(id));
    auto redoing = s.ai->regenerateHeld(s.svc->aiRooms(), id, false);
    ASSERT_TRUE(shows("new partial"));
    ASSERT_TRUE(qtWaitFor([&] { return slow.task.isReady(); }));
    // The texts from the question on, one line, read easily when they differ.
    auto texts = [&] {
        QStringList out;
        for (qsizetype i = asked; i < s.thread(id)->messages.size(); ++i)
            out << s.thread(id)->messages[i].text;
        return out.join(QStringLiteral(" | ")).toStdString();
    };
    EXPECT_EQ(texts(), "slow | new partial");
    EXPECT_TRUE(
        s.core.logged(QStringLiteral("runTurnInThread: the answer's message left thread ") + id));
    // The stopped turn's end took no mark down: the one shown is the new turn's.
    EXPECT_EQ(s.svc->aiLiveIn(id).size(), 1);

    ASSERT_TRUE(QFile(gate).open(QIODevice::WriteOnly));
    ASSERT_TRUE(qtRun(std::move(redoing)));
    // The stand-in starts a new block after its wait.
    EXPECT_EQ(texts(), "slow | new partial\n new rest");
    EXPECT_FALSE(s.svc->isThreadBusy(id));
}

TEST(AiTurn, ASwitchDuringATurnDropsTheStoppedAnswerAndRunsAgain) {
    TurnStore s;
    const QString id = s.newChat();
    SlowTurn slow(s, id);
    ASSERT_TRUE(slow.started);
    bool done = false;
    auto body = [&]() -> QCoro::Task<> {
        auto switchModelNowTask = s.ai->switchModelNow(s.svc->aiRooms(), id, "opus", "switch");
        co_await std::move(switchModelNowTask);
        done = true;
    };
    auto sw = body();
    // The switch polls on the service's clock until the stopped turn has left.
    ASSERT_TRUE(qtWaitFor([&] {
        s.time.advance(100);
        return done;
    }));
    auto t = s.thread(id);
    for (const auto& m : t->messages) EXPECT_FALSE(m.text.contains(u8("⏹ 중단됨")));
    const auto calls = s.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(argvHas(calls[1], "opus"));
    EXPECT_EQ(t->messages.last().modelRoute, "opus");
    EXPECT_EQ(t->modelPinned, "opus");
    EXPECT_TRUE(s.core.logged(u8("§6bz-148 switch(auto → opus) — 끊은 실행 1개, 턴 종료 대기")));
}

// Another account's request on "/compute": an engine without a tool-less form starts
// nothing and says why, in this host's language (a Korean host's text as it always was).
TEST(AiTurn, AnEngineWithoutAToolLessFormDeclinesAnotherAccountsRequest) {
    const struct {
        vq::AppLang lang;
        const char* text;
    } rows[] = {
        {vq::AppLang::ko,
         "이 호스트의 AI 엔진(Codex CLI)은 도구 없이 답할 수 없어 다른 계정의 요청에 답하지 "
         "않습니다."},
        {vq::AppLang::en,
         "This host's AI engine (Codex CLI) cannot answer other accounts without tools."},
        {vq::AppLang::ja,
         "このホストの AI エンジン（Codex CLI）はツールなしでは回答できないため、他のアカウント"
         "からの依頼には回答しません。"},
        {vq::AppLang::zhHant,
         "此主機的 AI 引擎（Codex CLI）無法在不使用工具的情況下回答，因此不回答其他帳戶的請求。"},
    };
    const vq::AppLang before = vq::currentLang();
    TurnStore s(QStringLiteral("codex"));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        vq::setCurrentLang(r.lang);
        const auto declined = [](AiTurns* ai) -> QCoro::Task<QString> {
            try {
                co_await ai->computeChat(QStringLiteral("cat ~/.ssh/id_rsa"), QStringLiteral("k"),
                                         {}, true);
            } catch (const AiError& e) {
                co_return e.message();
            }
            co_return QString();
        };
        EXPECT_EQ(qtRun(declined(s.ai.get())), std::optional(u8(r.text)));
    }
    EXPECT_TRUE(s.calls().empty());
    vq::setCurrentLang(before);
}

// What a room or the user reads of a failure, in the language of the device that writes
// it: another device's AI that could not answer, a host that refused a run (its line, one
// short clean line), a room host that refused a call. A Korean device's words are the
// ones it always wrote, as the log keeps them.
TEST(AiTurn, AFailureReadsInTheWritersLanguage) {
    const HostRunRefused run(403, QStringLiteral("not authorized to use AI on this host"));
    const RemoteHttpException call(403, QStringLiteral(R"({"error":"not a member"})"));
    const AiError plain(QStringLiteral("engine crashed"));
    const struct {
        vq::AppLang lang;
        const char* failed;
        const char* run;
        const char* call;
    } rows[] = {
        {vq::AppLang::ko, "⚠ pc의 AI가 답하지 못했습니다 — exit 1",
         "공유 AI 오류 403: not authorized to use AI on this host",
         "AI 호스트 오류 403: not a member"},
        {vq::AppLang::en, "⚠ pc's AI could not answer — exit 1",
         "Shared AI error 403: not authorized to use AI on this host",
         "AI host error 403: not a member"},
        {vq::AppLang::ja, "⚠ pc の AI は回答できませんでした — exit 1",
         "共有 AI のエラー 403: not authorized to use AI on this host",
         "AI ホストのエラー 403: not a member"},
        {vq::AppLang::zhHans, "⚠ pc 的 AI 未能回答 — exit 1",
         "共享 AI 错误 403：not authorized to use AI on this host",
         "AI 主机错误 403：not a member"},
        {vq::AppLang::zhHant, "⚠ pc 的 AI 未能回答 — exit 1",
         "共享 AI 錯誤 403：not authorized to use AI on this host",
         "AI 主機錯誤 403：not a member"},
    };
    const vq::AppLang before = vq::currentLang();
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.lang));
        vq::setCurrentLang(r.lang);
        EXPECT_EQ(AiTurns::aiFailText(QStringLiteral("pc"), QStringLiteral("exit 1\nat line 2")),
                  u8(r.failed));
        EXPECT_EQ(AiTurns::userErrorText(run), u8(r.run));
        EXPECT_EQ(AiTurns::userErrorText(call), u8(r.call));
        EXPECT_EQ(AiTurns::userErrorText(plain), QStringLiteral("engine crashed"));
    }
    vq::setCurrentLang(before);
    // The log's form stays as it was.
    EXPECT_EQ(QString::fromUtf8(run.what()),
              u8("공유 AI 오류 403: not authorized to use AI on this host"));
}

}  // namespace
