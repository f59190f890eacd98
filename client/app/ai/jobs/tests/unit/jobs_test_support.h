#pragma once
// Shared by the job tests: a chat store on a directory that outlives one instance (so a
// test can restart the app on it), with a real AiTurns running the stand-in engine, the
// manual clock, and helpers that write job directories as the launcher leaves them.
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/time.h>

#include <memory>

#include "ai/tests/unit/ai_test_support.h"
#include "ai/turn/ai_turns.h"
#include "chat/chat_service.h"
#include "chat/tests/chat_test_fakes.h"
#include "qt_testutil.h"
#include "util/app_time.h"
#include "util/u8.h"

namespace vq::app::jobstest {

using vq::test::arrange;
using vq::test::qtRun;
using vq::test::qtWaitFor;

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void setMtime(const QString& path, qint64 secs) {
    const struct timeval tv[2] = {{time_t(secs), 0}, {time_t(secs), 0}};
    ::utimes(QFile::encodeName(path).constData(), tv);
}

class NoFacts final : public TurnDeviceFacts {
  public:
    QString overlayIpv4() const override { return QStringLiteral("100.64.0.5"); }
    QList<TurnShare> shares() const override { return {}; }
};

// An app directory with one instance of the chat store and its AI at a time.
class JobsApp {
  public:
    explicit JobsApp(qint64 jobLimitSecs = 3600) : limit_(jobLimitSecs) {
        harness_ = QString::fromStdString((home.home() / "harness.md").string());
        QFile h(harness_);
        if (h.open(QIODevice::WriteOnly)) h.write("HARNESS\n{{BGJOB}}\n");
        h.close();
        open();
    }
    ~JobsApp() { close(); }

    void open() {
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        AiTurns::Options opt;
        opt.harnessPath = harness_;
        opt.residentEngines = false;
        opt.memoryBytes = [] { return std::optional<qint64>(4LL << 30); };
        opt.bgJobLimitSecs = limit_;
        opt.talkRoot = [this] { return talkRoot; };
        ai = std::make_unique<AiTurns>(time, svc->aiRooms(), &facts, opt);
        svc->wire(&core, nullptr, nullptr, ai.get());
        qtRun(svc->bindAccount(42));
        qtRun(svc->setEngine(QStringLiteral("claude"), {}));
    }
    void close() {
        if (!svc) return;
        qtRun(ai->bgJobs().settle(), 20000);
        qtRun(ai->talkJobs().settle(), 20000);
        qtRun(svc->settle(), 20000);
        svc->wire(nullptr, nullptr, nullptr, nullptr);
        ai.reset();
        svc.reset();
    }
    // The app quits and starts again on the same directory.
    void restart() {
        close();
        open();
    }

    // The account's chat directory (also while the app is closed).
    QString dir() const { return tmp.path() + QStringLiteral("/chat/42"); }
    QString newRoom(const QString& title, const std::optional<QString>& folder = std::nullopt) {
        const QString id =
            *qtRun(svc->createThreadReturningId({}, 0, "en", std::nullopt, true, title));
        if (folder) {
            arrange(svc->findThread(id)).folder = folder;
            qtRun(svc->store().write(svc->findThread(id)));
        }
        return id;
    }
    ThreadPtr thread(const QString& id) { return svc->findThread(id); }
    QStringList texts(const QString& id) {
        QStringList out;
        for (const ChatMessage& m : thread(id)->messages) out << m.text;
        return out;
    }
    // Messages of the thread whose text starts with `prefix`.
    QStringList startingWith(const QString& id, const QString& prefix) {
        QStringList out;
        for (const QString& t : texts(id))
            if (t.startsWith(prefix)) out << t;
        return out;
    }
    void bgTick() { ASSERT_TRUE(qtRun(ai->bgJobs().bgJobTick(), 60000)); }
    void talkTick() { ASSERT_TRUE(qtRun(ai->talkJobs().talkJobTick(), 60000)); }
    qint64 now() const { return time.nowSecs(); }

    // A job directory as the launcher leaves it; `exit` writes done.json.
    QString writeJob(const QString& id, const QString& thread, const QString& label, qint64 pid,
                     qint64 startedAt, std::optional<qint64> exit = std::nullopt,
                     std::optional<qint64> endedAt = std::nullopt) {
        const QString d = dir() + QStringLiteral("/bg_jobs/") + id;
        QDir().mkpath(d);
        writeFile(d + "/label.txt", label.toUtf8());
        writeFile(d + "/run.sh", "#!/bin/bash\n");
        writeFile(d + "/out.log", {});
        writeFile(d + "/err.log", {});
        writeFile(d + "/job.json",
                  QStringLiteral(R"({"id":"%1","thread":"%2","pid":%3,"startedAt":%4})")
                      .arg(id, thread)
                      .arg(pid)
                      .arg(startedAt)
                      .toUtf8());
        if (exit) finishJob(id, *exit, endedAt.value_or(startedAt));
        return d;
    }
    void finishJob(const QString& id, qint64 exit, qint64 endedAt) {
        writeFile(dir() + QStringLiteral("/bg_jobs/") + id + "/done.json",
                  QStringLiteral(R"({"exit":%1,"endedAt":%2})").arg(exit).arg(endedAt).toUtf8());
    }

    aitest::FakeHome home;
    QTemporaryDir tmp;
    ManualAppTime time{1'700'000'000'000};
    vq::test::FakeChatCore core;
    NoFacts facts;
    std::optional<QString> talkRoot;
    std::unique_ptr<ChatService> svc;
    std::unique_ptr<AiTurns> ai;

  private:
    qint64 limit_;
    QString harness_;
};

}  // namespace vq::app::jobstest
