// The host's job watch on a real chat store whose AI is the stand-in engine, with job
// directories as the launcher leaves them and the manual clock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ai/coop/ai_coop.h"
#include "ai/jobs/bg_job_store.h"
#include "ai/jobs/bg_job_watch.h"
#include "ai/jobs/tests/unit/jobs_test_support.h"
#include "chat/service_rooms.h"

namespace vq::app {
namespace {

using namespace jobstest;
using vq::test::arrange;

const QString kStart = QString::fromUtf8("⏳ 백그라운드 작업 시작");
const QString kFollow = QString::fromUtf8("[xiltalk 자동] 백그라운드 작업 ");

// A pid that belonged to a process that has ended and been reaped.
qint64 deadPid() {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int status = 0;
    ::waitpid(p, &status, 0);
    return p;
}

int followUps(JobsApp& app) {
    int n = 0;
    for (const auto& c : app.home.calls())
        if (QString::fromStdString(c["prompt"].get<std::string>()).contains(kFollow)) ++n;
    return n;
}

TEST(BgJobTexts, DurationTable) {
    struct Case {
        qint64 secs;
        const char* text;
    } cases[] = {{0, "0초"},   {59, "59초"},     {60, "1분"},
                 {120, "2분"}, {125, "2분 5초"}, {-5, "0초"}};
    for (const Case& c : cases) {
        BgJob job;
        job.startedAt = 1000;
        job.endedAt = 1000 + c.secs;
        EXPECT_EQ(job.durationText(0), u8(c.text)) << c.secs;
    }
    BgJob running;
    running.startedAt = 1000;
    EXPECT_EQ(running.durationText(1125), u8("2분 5초")) << "a running job counts to now";
}

TEST(BgJobTexts, FollowUpInputAndPromptBlock) {
    BgJob job;
    job.id = QStringLiteral("20250314-093005-77");
    job.dir = QStringLiteral("/c/bg_jobs/20250314-093005-77");
    job.label = QStringLiteral("npm ci");
    job.exit = 3;
    EXPECT_EQ(bgFollowUpInput(job),
              u8("[xiltalk 자동] 백그라운드 작업 \"npm ci\"(job 20250314-093005-77)이 exit 3로 "
                 "끝났습니다. 로그: /c/bg_jobs/20250314-093005-77/out.log, "
                 "/c/bg_jobs/20250314-093005-77/err.log. 산출물을 직접 확인하고(있다고 가정하지 말 "
                 "것) 하던 작업을 이어서 진행한 뒤 사용자에게 보고하세요. 이어갈 작업이 없으면 "
                 "결과만 짧게 보고하세요."));
    job.exit.reset();
    job.lost = true;
    EXPECT_TRUE(bgFollowUpInput(job).contains(
        u8("이 프로세스가 종료 기록 없이 사라졌습니다(비정상 종료 의심). 로그: ")));
    EXPECT_EQ(BgJobStore::promptBlock(QStringLiteral("/c"), QStringLiteral("t1")),
              u8("완료까지 60초를 넘길 수 있는 명령(빌드·설치·배포·대용량 전송·전체 스캔)은\n"
                 "  반드시 아래 런처로 띄워라 — 그래야 호스트가 추적해서, 네 턴이 끝난 뒤에\n"
                 "  작업이 끝나도 결과가 이 대화에 자동으로 올라오고 네가 다시 깨어나 이어서 "
                 "한다:\n"
                 "    bash \"/c/xiljob.sh\" --label \"<짧은 라벨>\" --thread \"t1\" --command "
                 "\"<명령>\"\n"
                 "  명령이 길면 스크립트 파일로 저장한 뒤 --command 대신 --script "
                 "\"<파일경로>\".\n"
                 "  런처는 즉시 job id를 돌려주고 끝난다 — 그 자리에서 기다리지 말고 답변을 "
                 "마쳐라.\n"
                 "  (nohup/&로 그냥 떼어놓거나, 결과를 기다리며 턴을 붙잡고 있는 것은 금지)"));
}

TEST(BgJobRecords, ReadersTable) {
    struct Case {
        const char* bytes;
        bool ok;
        const char* thread;
        qint64 pid;
        qint64 startedAt;
    } cases[] = {
        {R"({"id":"a","thread":"t","pid":12,"startedAt":1700})", true, "t", 12, 1700},
        {"\xEF\xBB\xBF{\"thread\":\"t\",\"pid\":12.9}", true, "t", 12, 0},
        {R"({"pid":"12","thread":5})", true, "", 0, 0},
        {R"({"pid":1e300})", true, "", 0, 0},
        {"[]", false, "", 0, 0},
        {"{\"thread\":", false, "", 0, 0},
        {"", false, "", 0, 0},
    };
    for (const Case& c : cases) {
        const auto r = readBgJobJson(QByteArray(c.bytes));
        ASSERT_EQ(r.has_value(), c.ok) << c.bytes;
        if (!r) continue;
        EXPECT_EQ(r->thread, QString::fromUtf8(c.thread)) << c.bytes;
        EXPECT_EQ(r->pid, c.pid) << c.bytes;
        EXPECT_EQ(r->startedAt, c.startedAt) << c.bytes;
    }
    EXPECT_EQ(readBgDoneJson(R"({"exit":3,"endedAt":5})")->exit, 3);
    EXPECT_FALSE(readBgDoneJson(R"({"endedAt":5})")->exit);
    EXPECT_FALSE(readBgDoneJson(R"({"exit":0})")->endedAt);
    EXPECT_FALSE(readBgDoneJson("nope"));
}

TEST(BgJobStoreScan, ProbesOnlyOldJobsWithAPidAndLosesTheDeadAfterFiveSeconds) {
    QTemporaryDir tmp;
    const QString d = tmp.path();
    QList<qint64> probed;
    bool alive = true;
    BgJobStore store([&](qint64 pid) {
        probed << pid;
        return alive;
    });
    auto job = [&](const char* id, qint64 pid, qint64 started) {
        writeFile(d + "/bg_jobs/" + id + "/job.json",
                  QStringLiteral(R"({"thread":"t","pid":%1,"startedAt":%2})")
                      .arg(pid)
                      .arg(started)
                      .toUtf8());
    };
    job("c-zero", 0, 100);
    job("b-young", 41, 995);
    job("a-old", 42, 900);
    writeFile(d + "/bg_jobs/no-json/label.txt", "x");
    writeFile(d + "/bg_jobs/bad/job.json", "{");
    auto jobs = store.scan(d, 1000);
    ASSERT_EQ(jobs.size(), 3);
    EXPECT_EQ(jobs[0].id, "c-zero") << "oldest start first";
    EXPECT_EQ(jobs[1].id, "a-old");
    EXPECT_EQ(jobs[0].label, "c-zero") << "no label.txt: the id";
    EXPECT_EQ(probed, QList<qint64>{42}) << "pid 0 and a job under 10 s are never probed";
    alive = false;
    jobs = store.scan(d, 1001);
    EXPECT_TRUE(jobs[1].running()) << "first failed probe only remembers the time";
    jobs = store.scan(d, 1005);
    EXPECT_TRUE(jobs[1].running());
    jobs = store.scan(d, 1006);
    EXPECT_TRUE(jobs[1].lost);
    EXPECT_EQ(jobs[1].endedAt, 1006);
    EXPECT_TRUE(jobs[0].running()) << "pid 0 stays running until done.json";
    writeFile(d + "/bg_jobs/c-zero/done.json", R"({"exit":0})");
    jobs = store.scan(d, 2000);
    EXPECT_EQ(jobs[0].endedAt, 2000) << "a missing endedAt is now";
    EXPECT_EQ(jobs[0].exit, 0);
}

TEST(BgJobStoreScan, ARealDeadProcessIsNotAlive) {
    EXPECT_FALSE(BgJobStore::processAlive(deadPid()));
    EXPECT_TRUE(BgJobStore::processAlive(::getpid()));
    EXPECT_TRUE(BgJobStore::processAlive(1)) << "EPERM or not, pid 1 runs";
    // An orphan nobody reaps stays a zombie; it has ended.
    const pid_t z = ::fork();
    if (z == 0) ::_exit(0);
    ASSERT_TRUE(
        qtWaitFor([&] { return readAll(QStringLiteral("/proc/%1/stat").arg(z)).contains(") Z"); }));
    EXPECT_FALSE(BgJobStore::processAlive(z));
    int status = 0;
    ::waitpid(z, &status, 0);
}

TEST(BgJobStoreTail, CutsAtTheByteLimitAndMarksTheCut) {
    QTemporaryDir tmp;
    const QString f = tmp.path() + "/log";
    EXPECT_EQ(BgJobStore::tail(f, 10), QString()) << "missing";
    writeFile(f, "");
    EXPECT_EQ(BgJobStore::tail(f, 10), QString()) << "empty";
    writeFile(f, "  short\n");
    EXPECT_EQ(BgJobStore::tail(f, 10), QStringLiteral("short"));
    writeFile(f, "0123456789abcdef\n");
    EXPECT_EQ(BgJobStore::tail(f, 7), u8("…abcdef"));
    writeFile(f, "x\xED\x95\x9C");  // "x한": the cut lands inside the character
    EXPECT_EQ(BgJobStore::tail(f, 2), u8("…\uFFFD\uFFFD"));
}

TEST(BgJobWatch, StartAndEndInOneTickWithTheFailureTextAndAFollowUp) {
    JobsApp app;
    const QString room = app.newRoom(QStringLiteral("Build"));
    const qint64 now = app.now();
    const QString d = app.writeJob("20231114-221000-7", room, "npm ci", 7, now - 125, 3, now);
    QByteArray out;
    for (int i = 0; i < 100; ++i) out += "output line " + QByteArray::number(i) + " of the build\n";
    writeFile(d + "/out.log", out);
    writeFile(d + "/err.log", "npm ERR! boom\n");
    app.bgTick();
    const QStringList texts = app.texts(room);
    const qsizetype start = texts.indexOf(app.startingWith(room, kStart).value(0));
    ASSERT_GE(start, 0);
    EXPECT_EQ(texts[start], u8("⏳ 백그라운드 작업 시작 — npm ci  (job 20231114-221000-7)\n"
                               "호스트가 추적 중입니다. 끝나면 결과가 이 대화에 자동으로 "
                               "올라옵니다."));
    const QString end = texts.value(start + 1);
    EXPECT_TRUE(end.startsWith(
        u8("⚠️ 백그라운드 작업 실패 — npm ci  (exit 3, 2분 5초)\n\n[출력 "
           "끝부분]\n…")))
        << end.toStdString();
    const QString outTail =
        end.section(u8("[출력 끝부분]\n"), 1).section(QStringLiteral("\n\n"), 0, 0);
    EXPECT_LE(outTail.toUtf8().size(), 900 + 3);
    EXPECT_GT(outTail.toUtf8().size(), 800);
    EXPECT_TRUE(end.endsWith(u8("\n\n[오류 출력]\nnpm ERR! boom\n\n로그: ") + d + "/out.log / " +
                             d + "/err.log"))
        << end.toStdString();
    EXPECT_EQ(app.thread(room)->messages[start].botLabel.value_or(QString()),
              QStringLiteral("owner(mac-a)"));
    // The follow-up turn ran in the same tick and answered after the end text.
    EXPECT_EQ(followUps(app), 1);
    EXPECT_TRUE(app.texts(room).last().startsWith(QStringLiteral("fake-claude: ")))
        << app.texts(room).last().toStdString();
    EXPECT_FALSE(app.svc->isThreadBusy(room));
    // Nothing again on later ticks.
    const qsizetype count = app.thread(room)->messages.size();
    app.bgTick();
    app.bgTick();
    EXPECT_EQ(app.thread(room)->messages.size(), count);
    EXPECT_EQ(followUps(app), 1);
    const auto state = readAll(app.dir() + "/bg_jobs_state.json");
    EXPECT_EQ(state, R"({"20231114-221000-7":{"start":true,"done":true,"follow":true}})");
}

TEST(BgJobWatch, OkJobShowsTheShortOutputTail) {
    JobsApp app;
    const QString room = app.newRoom(QStringLiteral("Build"));
    const QString d = app.writeJob("j1", room, "tests", 0, app.now() - 59, 0, app.now());
    writeFile(d + "/out.log", QByteArray(2000, 'o'));
    app.bgTick();
    const QString end = app.startingWith(room, u8("✅")).value(0);
    EXPECT_TRUE(
        end.startsWith(u8("✅ 백그라운드 작업 완료 — tests  (exit 0, 59초)\n\n[출력 끝부분]\n…") +
                       QString(500, u'o') + u8("\n\n로그: ")))
        << end.toStdString();
}

TEST(BgJobWatch, AKilledWrapperIsReportedAsAnAbnormalEnd) {
    JobsApp app;
    const QString room = app.newRoom(QStringLiteral("Build"));
    app.writeJob("j-lost", room, "deploy", deadPid(), app.now() - 60);
    app.bgTick();
    EXPECT_EQ(app.startingWith(room, kStart).size(), 1);
    EXPECT_TRUE(app.startingWith(room, u8("⚠️")).isEmpty()) << "one failed probe is not enough";
    app.time.setWallMs(app.time.nowMs() + 5000);
    app.bgTick();
    const QStringList ends =
        app.startingWith(room, u8("⚠️ 백그라운드 작업 비정상 종료"));
    ASSERT_EQ(ends.size(), 1);
    EXPECT_TRUE(ends[0].startsWith(
        u8("⚠️ 백그라운드 작업 비정상 종료 — deploy  (프로세스가 사라짐, "
           "종료 코드 미상)\n\n로그: ")));
    EXPECT_EQ(followUps(app), 1);
}

TEST(BgJobWatch, ABusyThreadGetsItsFollowUpLaterOnce) {
    JobsApp app;
    const QString room = app.newRoom(QStringLiteral("Build"));
    app.writeJob("j1", room, "make", 0, app.now() - 10, 0, app.now());
    const qint64 ticket = app.svc->turnLedger().enter(room);
    app.bgTick();
    EXPECT_EQ(app.startingWith(room, u8("✅")).size(), 1);
    EXPECT_EQ(followUps(app), 0);
    app.bgTick();
    EXPECT_EQ(followUps(app), 0);
    app.svc->turnLedger().leave(room, ticket);
    app.bgTick();
    EXPECT_EQ(followUps(app), 1);
    app.bgTick();
    EXPECT_EQ(followUps(app), 1);
    EXPECT_EQ(app.startingWith(room, u8("✅")).size(), 1);
}

TEST(BgJobWatch, TheTimerTicksEveryFiveSeconds) {
    JobsApp app;
    const QString room = app.newRoom(QStringLiteral("Build"));
    EXPECT_TRUE(QFile::exists(app.dir() + "/xiljob.sh")) << "installed when the store loaded";
    app.writeJob("j1", room, "make", 0, app.now());
    app.time.advance(4999);
    qtWaitFor([] { return false; }, 50);
    EXPECT_TRUE(app.startingWith(room, kStart).isEmpty());
    app.time.advance(1);
    EXPECT_TRUE(qtWaitFor([&] { return !app.startingWith(room, kStart).isEmpty(); }));
}

TEST(BgJobWatch, JobsOfUnknownThreadsStayUnannouncedAndOldDirectoriesAreSwept) {
    JobsApp app;
    const QString room = app.newRoom(QStringLiteral("Build"));
    const QString old = app.writeJob("j-old", room, "old", 0, app.now() - 9 * 86400);
    const QString recent = app.writeJob("j-recent", QStringLiteral("nope"), "x", 0, app.now());
    setMtime(old, app.now() - 8 * 86400);
    setMtime(recent, app.now() - 6 * 86400);
    app.bgTick();
    EXPECT_FALSE(QFileInfo::exists(old)) << "8 days old, never ended: swept";
    EXPECT_TRUE(QFileInfo::exists(recent));
    EXPECT_FALSE(app.ai->bgJobs().watches().contains("j-recent"));
}

TEST(BgJobWatch, DetachedJobsNoteListsRunningJobsInListingOrder) {
    JobsApp app;
    const QString room = app.newRoom(QStringLiteral("Build"));
    app.writeJob("a1", room, "  first  ", 0, app.now());
    app.writeJob("a2", room, "done one", 0, app.now(), 0, app.now());
    app.writeJob("a3", room, "", deadPid(), app.now() - 100);  // lost, still counted
    app.writeJob("a4", QStringLiteral("other"), "elsewhere", 0, app.now());
    ASSERT_TRUE(qtRun(app.ai->bgJobs().noteDetachedJobs(room)));
    EXPECT_EQ(app.texts(room).last(),
              u8("정지했습니다. 다만 떼어 놓은 백그라운드 작업 2개는 계속 돕니다 — first, a3. "
                 "이것까지 멈추려면 말씀해 주십시오."));
    EXPECT_EQ(app.thread(room)->messages.last().role, ChatRole::system);
    const QString quiet = app.newRoom(QStringLiteral("Quiet"));
    const qsizetype n = app.thread(quiet)->messages.size();
    ASSERT_TRUE(qtRun(app.ai->bgJobs().noteDetachedJobs(quiet)));
    EXPECT_EQ(app.thread(quiet)->messages.size(), n);
}

// The room's stop button leaves detached jobs running and says so in the room.
TEST(BgJobWatch, AStopNotesTheJobsItLeavesRunning) {
    JobsApp app;
    const QString room = app.newRoom(QStringLiteral("Build"));
    app.writeJob("a1", room, "first", 0, app.now());
    ASSERT_TRUE(qtRun(app.ai->stop(room)));
    qtRun(app.svc->settle(), 20000);
    EXPECT_TRUE(app.texts(room).last().startsWith(u8("정지했습니다.")))
        << app.texts(room).last().toStdString();
}

TEST(BgJobWatch, LiveJobsOfAThreadSinceATime) {
    JobsApp app;
    const QString room = app.newRoom(QStringLiteral("Build"));
    app.writeJob("j1", room, "a", 0, app.now() - 100);
    app.writeJob("j2", room, "b", 0, app.now() - 10, 0, app.now());
    EXPECT_TRUE(app.ai->bgJobs().hasLiveBgJob(room, app.now() - 100));
    // What a room order asks before it calls its sub-room's reply final.
    EXPECT_TRUE(app.ai->coop().hasLiveBgJob(room, app.now() - 100));
    EXPECT_FALSE(app.ai->coop().hasLiveBgJob(room, app.now() - 99));
    EXPECT_FALSE(app.ai->bgJobs().hasLiveBgJob(room, app.now() - 99));
    EXPECT_FALSE(app.ai->bgJobs().hasLiveBgJob(QStringLiteral("x"), 0));
}

TEST(BgJobWatch, ARestartRepeatsNothingAndReportsAJobThatEndedMeanwhileOnce) {
    JobsApp app;
    const QString room = app.newRoom(QStringLiteral("Build"));
    app.writeJob("j-done", room, "first", 0, app.now() - 10, 0, app.now());
    app.writeJob("j-run", room, "second", 0, app.now() - 10);
    app.bgTick();
    ASSERT_EQ(app.startingWith(room, kStart).size(), 2);
    ASSERT_EQ(followUps(app), 1);

    app.restart();
    app.bgTick();
    EXPECT_EQ(app.startingWith(room, kStart).size(), 2);
    EXPECT_EQ(app.startingWith(room, u8("✅")).size(), 1);
    EXPECT_EQ(followUps(app), 1);

    app.close();
    app.finishJob("j-run", 0, app.now());  // ended while the app was down
    app.open();
    app.bgTick();
    app.bgTick();
    EXPECT_EQ(app.startingWith(room, kStart).size(), 2);
    EXPECT_EQ(app.startingWith(room, u8("✅")).size(), 2);
    EXPECT_EQ(followUps(app), 2);
}

// A sub-room job started for a room order: the follow-up's answer goes to the order,
// partial while a newer job of the sub-room runs, final when none does.
class OrderHost final : public JobsHost {
  public:
    explicit OrderHost(ChatService& s) : svc(s) {}
    std::pair<QString, QString> executingBot(const ChatThread&) const override {
        return {QStringLiteral("bot"), QStringLiteral("AI")};
    }
    QCoro::Task<> runFollowUpTurn(ThreadPtr thread, QString input) override {
        inputs << input;
        arrange(thread).messages.append(ChatMessage(
            ChatRole::assistant, QStringLiteral("answer %1").arg(inputs.size()), svc.secsNow()));
        if (onTurn) onTurn();
        co_return;
    }
    QString lastPlainAssistantText(const ChatThread& t, qsizetype from) const override {
        return AiTurns::lastPlainAssistantText(t, from);
    }
    QString shortDisplayName(const QString& e) const override { return e; }
    QString aiSourceBadge(const QString& s, const QString&) const override { return s; }
    void noteAiLive(const AiLiveNote& n) override { live << n; }
    std::optional<QString> pendingRoomOrderFor(const QString&) const override {
        return open ? std::optional<QString>(QStringLiteral("x1")) : std::nullopt;
    }
    QCoro::Task<> postRoomOrderReply(QString exchange, ThreadPtr, QString text,
                                     bool final) override {
        replies << QStringLiteral("%1|%2|%3").arg(exchange, text, final ? "final" : "partial");
        if (final) open = false;
        co_return;
    }
    ChatService& svc;
    QStringList inputs, replies;
    QList<AiLiveNote> live;
    std::function<void()> onTurn;
    bool open = true;
};

TEST(BgJobWatch, ASubRoomJobForwardsPartialThenFinal) {
    JobsApp app;
    const QString sub = app.newRoom(QStringLiteral("Sub"));
    OrderHost host(*app.svc);
    ServiceRooms rooms(*app.svc);
    BgJobWatcher watch(app.time, rooms, host);
    app.writeJob("j1", sub, "first", 0, app.now() - 20, 0, app.now());
    host.onTurn = [&] { app.writeJob("j2", sub, "second", 0, app.now()); };
    ASSERT_TRUE(qtRun(watch.bgJobTick()));
    EXPECT_EQ(host.replies, QStringList{"x1|answer 1|partial"});
    host.onTurn = nullptr;
    ASSERT_TRUE(qtRun(watch.bgJobTick()));  // j2 runs: announced and marked live
    EXPECT_EQ(host.replies.size(), 1);
    app.time.setWallMs(app.time.nowMs() + 30'000);
    app.finishJob("j2", 0, app.now());
    ASSERT_TRUE(qtRun(watch.bgJobTick()));
    EXPECT_EQ(host.replies, (QStringList{"x1|answer 1|partial", "x1|answer 2|final"}));
    // Live marks: every tick, live while running, off once ended.
    ASSERT_FALSE(host.live.isEmpty());
    EXPECT_EQ(host.live.first().tag, "j1");
    EXPECT_EQ(host.live.first().email, "owner@example.test");
    EXPECT_EQ(host.live.first().device, "mac-a");
    EXPECT_EQ(host.live.first().vid, 5);
    EXPECT_TRUE(host.live.first().background);
    EXPECT_FALSE(host.live.first().live);
    bool sawLiveJ2 = false;
    for (const auto& n : host.live) sawLiveJ2 = sawLiveJ2 || (n.tag == "j2" && n.live);
    EXPECT_TRUE(sawLiveJ2);
    qtRun(watch.settle());
}

}  // namespace
}  // namespace vq::app

namespace vq::app {
namespace {

// The whole way: the stand-in engine runs the launcher line of its prompt, the job
// really runs, the watch posts its start and failure and wakes the engine once more.
TEST(BgJobWatch, AnEngineStartsAJobThroughThePromptsLauncher) {
    JobsApp app;
    const QString room = app.newRoom(QStringLiteral("Build"));
    aitest::Json scenario = {
        {"cases",
         {{{"when", "[xiltalk 자동]"}, {"steps", {{{"text", "follow-up answer"}}}}},
          {{"when", "ZQ_JOB"},
           {"steps",
            {{{"launch_job", {{"command", "sleep 1; echo hi; exit 3"}, {"label", "slow build"}}}},
             {{"text", "started it"}}}}}}},
        {"steps", {{{"text", "default"}}}}};
    aitest::ScopedEnv env("FAKE_AI_SCENARIO", app.home.writeScenario("jobs", scenario));
    ASSERT_TRUE(
        qtRun(app.svc->runTurnInThread(room, QStringLiteral("ZQ_JOB please build"), {},
                                       std::nullopt, 0, QStringLiteral("owner@example.test")),
              60000));
    const QStringList prompts = [&] {
        QStringList out;
        for (const auto& c : app.home.calls())
            out << QString::fromStdString(c["prompt"].get<std::string>());
        return out;
    }();
    ASSERT_FALSE(prompts.isEmpty());
    EXPECT_TRUE(prompts.last().contains(u8("    bash \"") + app.dir() +
                                        u8("/xiljob.sh\" --label "
                                           "\"<짧은 라벨>\" --thread \"") +
                                        room + u8("\" --command \"<명령>\"")));
    QString id;
    ASSERT_TRUE(qtWaitFor(
        [&] {
            const QStringList jobs =
                QDir(app.dir() + "/bg_jobs").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            id = jobs.value(0);
            return !id.isEmpty() && QFile::exists(app.dir() + "/bg_jobs/" + id + "/done.json");
        },
        60000));
    app.bgTick();
    const QStringList texts = app.texts(room);
    const qsizetype start = texts.indexOf(app.startingWith(room, kStart).value(0));
    ASSERT_GE(start, 0) << texts.join("\n---\n").toStdString();
    EXPECT_TRUE(texts[start].contains(u8("slow build  (job ") + id + u')'));
    EXPECT_TRUE(texts.value(start + 1).startsWith(
        u8("⚠️ 백그라운드 작업 실패 — slow build  (exit 3, ")));
    EXPECT_TRUE(texts.value(start + 1).contains(u8("[출력 끝부분]\nhi")));
    EXPECT_TRUE(texts.value(start + 1).contains(u8("로그: ") + app.dir() + "/bg_jobs/" + id +
                                                "/out.log / "));
    EXPECT_EQ(texts.last(), QStringLiteral("follow-up answer"));
    EXPECT_TRUE(
        texts.contains(u8("[xiltalk 자동] 백그라운드 작업 \"slow build\"(job ") + id +
                       u8(")이 exit 3로 끝났습니다. 로그: ") + app.dir() + "/bg_jobs/" + id +
                       "/out.log, " + app.dir() + "/bg_jobs/" + id +
                       u8("/err.log. 산출물을 직접 확인하고(있다고 가정하지 말 것) 하던 작업을 "
                          "이어서 진행한 뒤 사용자에게 보고하세요. 이어갈 작업이 없으면 결과만 "
                          "짧게 보고하세요.")))
        << "the follow-up input stands in the thread as its turn's message";
}

}  // namespace
}  // namespace vq::app

namespace vq::app {
namespace {

// A guest-bound room's job beats go to the room's host; one that cannot be delivered
// is logged and the watch goes on.
TEST(BgJobWatch, AGuestBoundRoomsJobBeatGoesToItsHost) {
    JobsApp app;
    const QString room = app.newRoom(QStringLiteral("Guest"));
    app.close();
    writeFile(app.dir() + "/guest_rooms.json",
              "[{\"roomId\":\"" + room.toUtf8() + "\",\"hostVid\":99,\"hostName\":\"far\"}]");
    app.open();
    ASSERT_TRUE(app.svc->guests().binding(room));
    app.writeJob("j-guest", room, "remote build", 0, app.now());
    app.bgTick();
    EXPECT_EQ(app.startingWith(room, kStart).size(), 1);
    ASSERT_TRUE(qtWaitFor(
        [&] { return app.core.logged("§6bf.2 job beat failed room=" + room + " job=j-guest: "); },
        60000));
}

}  // namespace
}  // namespace vq::app

namespace vq::app {
namespace {

// Another account signs in on the same app: its jobs and state file are its own.
TEST(BgJobWatch, AnotherAccountKeepsItsOwnJobState) {
    JobsApp app;
    const QString first = app.newRoom(QStringLiteral("First"));
    app.writeJob("j1", first, "first", 0, app.now() - 10, 0, app.now());
    app.bgTick();
    ASSERT_EQ(app.startingWith(first, kStart).size(), 1);
    const QByteArray firstState = readAll(app.dir() + "/bg_jobs_state.json");

    ASSERT_TRUE(qtRun(app.svc->bindAccount(43)));
    const QString second = app.newRoom(QStringLiteral("Second"));
    const QString dir43 = app.tmp.path() + "/chat/43";
    writeFile(dir43 + "/bg_jobs/j1/job.json",
              QStringLiteral(R"({"thread":"%1","pid":0,"startedAt":%2})")
                  .arg(second)
                  .arg(app.now())
                  .toUtf8());
    app.bgTick();
    EXPECT_EQ(app.startingWith(second, kStart).size(), 1) << "the same id, another store";
    EXPECT_EQ(readAll(dir43 + "/bg_jobs_state.json"),
              R"({"j1":{"start":true,"done":false,"follow":false}})");
    EXPECT_EQ(readAll(app.dir() + "/bg_jobs_state.json"), firstState);
}

}  // namespace
}  // namespace vq::app
