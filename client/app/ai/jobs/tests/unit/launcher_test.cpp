// The launcher as the AI runs it: real bash, real jobs, real signals.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ai/jobs/bg_job_store.h"
#include "ai/jobs/tests/unit/jobs_test_support.h"

namespace vq::app {
namespace {

using namespace jobstest;
using vq::test::qtRunProcess;

int modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

struct Launcher {
    explicit Launcher(qint64 limit = 3600) {
        EXPECT_TRUE(BgJobStore::installLaunchers(tmp.path(), limit));
    }
    vq::test::ProcResult run(const QStringList& args) {
        return qtRunProcess(QStringLiteral("/bin/bash"),
                            QStringList{BgJobStore::launcherPath(tmp.path())} + args);
    }
    QStringList jobs() const {
        return QDir(BgJobStore::jobsDir(tmp.path()))
            .entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    }
    QString jobDir(const QString& id) const { return BgJobStore::jobsDir(tmp.path()) + u'/' + id; }
    bool waitDone(const QString& id, int limitMs = 60000) {
        return qtWaitFor([&] { return QFile::exists(jobDir(id) + "/done.json"); }, limitMs);
    }
    QTemporaryDir tmp;
};

TEST(Launcher, InstallsOnceAndRewritesAChangedText) {
    Launcher l;
    const QString path = BgJobStore::launcherPath(l.tmp.path());
    EXPECT_EQ(modeOf(path), 0700);
    const QByteArray text = readAll(path);
    EXPECT_TRUE(text.startsWith("#!/bin/bash\n#"));
    setMtime(path, 1000);
    EXPECT_TRUE(BgJobStore::installLaunchers(l.tmp.path(), 3600));
    EXPECT_EQ(QFileInfo(path).lastModified().toSecsSinceEpoch(), 1000) << "same text: untouched";
    writeFile(path, text + "# edited\n");
    EXPECT_TRUE(BgJobStore::installLaunchers(l.tmp.path(), 3600));
    EXPECT_EQ(readAll(path), text);
    EXPECT_TRUE(BgJobStore::installLaunchers(l.tmp.path(), 7200));
    EXPECT_TRUE(readAll(path).contains("job_limit=7200s"));
}

TEST(Launcher, WithoutCommandOrScriptExitsTwoAndMakesNoJob) {
    Launcher l;
    for (const QStringList& args : {QStringList{}, QStringList{"--label", "x", "--bogus"}}) {
        const auto r = l.run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(QString::fromUtf8(r.out + r.err).trimmed(),
                  u8("xiljob: --command 또는 --script 중 하나가 필요합니다."));
        EXPECT_TRUE(l.jobs().isEmpty());
    }
}

TEST(Launcher, RunsACommandAndRecordsItsEnd) {
    Launcher l;
    const QString thread = QStringLiteral("room \"q\" \\ \t end");
    const QString work = l.tmp.path() + "/work";
    QDir().mkpath(work);
    const auto r = l.run({"--label", "build it", "--thread", thread, "--cwd", work, "--command",
                          "sleep 1; echo hi; pwd; echo oops >&2; exit 3"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QStringList lines = QString::fromUtf8(r.out).trimmed().split(u'\n');
    ASSERT_EQ(lines.size(), 2);
    const QRegularExpression first(
        QStringLiteral("^xiljob started id=(\\d{8}-\\d{6}-\\d+) pid=(\\d+) dir=(.+)$"));
    const auto m = first.match(lines[0]);
    ASSERT_TRUE(m.hasMatch()) << lines[0].toStdString();
    EXPECT_EQ(lines[1], u8("호스트가 이 작업을 추적한다 — 끝나면 대화 스레드에 결과가 자동으로 "
                           "올라온다. 기다리지 말 것."));
    const QString id = m.captured(1);
    EXPECT_EQ(m.captured(3), l.jobDir(id));
    EXPECT_EQ(l.jobs(), QStringList{id});

    const QByteArray jobJson = readAll(l.jobDir(id) + "/job.json");
    QJsonParseError err;
    const auto doc = QJsonDocument::fromJson(jobJson, &err);
    ASSERT_EQ(err.error, QJsonParseError::NoError) << jobJson.toStdString();
    const QJsonObject o = doc.object();
    EXPECT_EQ(o.keys(), (QStringList{"id", "pid", "startedAt", "thread"}));
    EXPECT_EQ(o["id"].toString(), id);
    EXPECT_EQ(o["thread"].toString(), thread);
    EXPECT_EQ(QString::number(o["pid"].toInteger()), m.captured(2));
    EXPECT_TRUE(jobJson.startsWith("{\"id\":\"" + id.toUtf8() + "\",\"thread\":"));
    const auto rec = readBgJobJson(jobJson);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->thread, thread);
    EXPECT_EQ(readAll(l.jobDir(id) + "/label.txt"), "build it");

    ASSERT_TRUE(l.waitDone(id));
    const QByteArray done = readAll(l.jobDir(id) + "/done.json");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\{\"exit\":3,\"endedAt\":\\d+\\}$"))
                    .match(QString::fromUtf8(done))
                    .hasMatch())
        << done.toStdString();
    EXPECT_EQ(readAll(l.jobDir(id) + "/out.log"), "hi\n" + work.toUtf8() + "\n");
    EXPECT_EQ(readAll(l.jobDir(id) + "/err.log"), "oops\n");
    QStringList files = QDir(l.jobDir(id)).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(files,
              (QStringList{"done.json", "err.log", "job.json", "label.txt", "out.log", "run.sh"}));
    for (const QString& f : files)
        EXPECT_EQ(modeOf(l.jobDir(id) + u'/' + f) & 077, 0) << f.toStdString() << " is private";
    EXPECT_EQ(modeOf(l.jobDir(id)), 0700);
}

TEST(Launcher, RunsAScriptWithAQuotedPath) {
    Launcher l;
    const QString script = l.tmp.path() + "/it's $(x) script.sh";
    writeFile(script, "echo from-script; exit 0\n");
    const auto r = l.run({"--script", script});
    ASSERT_EQ(r.code, 0);
    const QString id = l.jobs().value(0);
    ASSERT_TRUE(l.waitDone(id));
    EXPECT_EQ(readAll(l.jobDir(id) + "/out.log"), "from-script\n");
    EXPECT_EQ(readAll(l.jobDir(id) + "/label.txt"), "job");
    EXPECT_EQ(readBgJobJson(readAll(l.jobDir(id) + "/job.json"))->thread, QString());
}

// The engine that ran the launcher is killed with its whole process group on a stop;
// the job lives in a session of its own and goes on.
// The job leaves the caller's group a moment after it starts (setsid); a setsid slowed down
// here keeps that moment open across the launcher's report, where a stop of the caller
// would find it.
TEST(Launcher, JobOutlivesAKillOfTheCallersProcessGroup) {
    Launcher l;
    const QByteArray launcher = QFile::encodeName(BgJobStore::launcherPath(l.tmp.path()));
    const QString realSetsid = QStandardPaths::findExecutable(QStringLiteral("setsid"));
    ASSERT_FALSE(realSetsid.isEmpty());
    const QString slowBin = l.tmp.path() + QStringLiteral("/slow-bin");
    ASSERT_TRUE(QDir().mkpath(slowBin));
    writeFile(slowBin + QStringLiteral("/setsid"),
              "#!/bin/sh\nsleep 1\nexec '" + QFile::encodeName(realSetsid) + "' \"$@\"\n");
    ASSERT_TRUE(QFile::setPermissions(slowBin + QStringLiteral("/setsid"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const pid_t caller = ::fork();
    if (caller == 0) {
        ::setpgid(0, 0);
        const QByteArray line = "PATH='" + QFile::encodeName(slowBin) + "':\"$PATH\" bash '" +
                                launcher +
                                "' --command 'sleep 2; echo survived' >/dev/null; sleep 60";
        ::execl("/bin/bash", "bash", "-c", line.constData(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(caller, 0);
    ::setpgid(caller, caller);
    QString id;
    ASSERT_TRUE(qtWaitFor([&] {
        for (const QString& j : l.jobs())
            if (QFile::exists(l.jobDir(j) + "/job.json")) id = j;
        return !id.isEmpty();
    }));
    const auto rec = readBgJobJson(readAll(l.jobDir(id) + "/job.json"));
    ASSERT_TRUE(rec && rec->pid > 0);
    EXPECT_NE(::getpgid(pid_t(rec->pid)), caller);
    EXPECT_EQ(::getsid(pid_t(rec->pid)), pid_t(rec->pid)) << "the wrapper leads its session";
    ASSERT_EQ(::kill(-caller, SIGKILL), 0);
    int status = 0;
    ::waitpid(caller, &status, 0);
    ASSERT_TRUE(l.waitDone(id));
    EXPECT_EQ(readBgDoneJson(readAll(l.jobDir(id) + "/done.json"))->exit, 0);
    EXPECT_EQ(readAll(l.jobDir(id) + "/out.log"), "survived\n");
}

TEST(Launcher, TheTimeLimitEndsAJobWithTimeoutsNotice) {
    Launcher l(2);
    ASSERT_EQ(l.run({"--command", "echo started; sleep 30"}).code, 0);
    const QString id = l.jobs().value(0);
    ASSERT_TRUE(l.waitDone(id));
    EXPECT_EQ(readBgDoneJson(readAll(l.jobDir(id) + "/done.json"))->exit, 124);
    EXPECT_TRUE(readAll(l.jobDir(id) + "/err.log").contains("timeout: sending signal TERM"))
        << readAll(l.jobDir(id) + "/err.log").toStdString();
    EXPECT_EQ(readAll(l.jobDir(id) + "/out.log"), "started\n");
}

}  // namespace
}  // namespace vq::app
