// The store where the file system says no: the old layout moved from one tmpfs to
// another (renames cannot cross them), a file the writer cannot rename over (a mount
// point), and a host call on a non-loopback address with a system proxy configured.
// Runs as root in private network and mount namespaces.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QProcess>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/store_files.h"
#include "chat/tests/chat_test_fakes.h"
#include "qhttp/server.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace vq::test {

QCoro::Task<bool> writeAndFlag(QString path, QByteArray bytes, app::AppTime& time, bool* done) {
    try {
        co_await app::writeFileAtomic(path, bytes, time);
    } catch (const app::StoreWriteError&) {
        *done = true;
        co_return false;
    }
    *done = true;
    co_return true;
}

QCoro::Task<bool> callOk(app::ChatService& svc, QString path) {
    try {
        auto remoteCallTask = svc.remoteCall(QStringLiteral("GET"), path);
        co_await std::move(remoteCallTask);
        co_return true;
    } catch (const app::HostCallError&) {
        co_return false;
    }
}

}  // namespace vq::test

namespace {

using namespace vq::app;
using vq::test::arrange;
using vq::test::qtRun;
using vq::test::qtWaitFor;

class StoreMounts : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    }
    void TearDown() override {
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
            ::umount2(QFile::encodeName(*it).constData(), MNT_DETACH);
    }
    void tmpfs(const QString& at) {
        ASSERT_TRUE(QDir().mkpath(at));
        ASSERT_EQ(::mount("tmpfs", QFile::encodeName(at).constData(), "tmpfs", 0, "size=8m"), 0);
        mounts << at;
    }
    void put(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    static QByteArray read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    QStringList mounts;
    ManualAppTime time;
};

TEST_F(StoreMounts, TheOldLayoutMovesOnceAcrossFileSystems) {
    const QString support = tmp.path() + "/support";
    tmpfs(support);
    tmpfs(support + "/chat");  // another file system: no rename reaches it
    ChatThread t("t1", "old thread", 10, {ChatMessage(ChatRole::user, "kept", 10)});
    put(support + "/chat_config.json", R"({"aiEngine":"codex"})");
    put(support + "/chat_outbox.json", "[]");
    put(support + "/room_invites.json", "[]");
    put(support + "/chat_threads/t1.json", QByteArray::fromStdString(t.toJson().dump()));

    vq::test::FakeChatCore core;
    ChatService svc(time, ChatService::Options{support});
    svc.wire(&core, nullptr, nullptr, nullptr);
    ASSERT_TRUE(qtRun(svc.bindAccount(42)));
    const QString account = support + "/chat/42";
    for (const char* name : {"chat_config.json", "chat_outbox.json", "room_invites.json"}) {
        EXPECT_TRUE(QFile::exists(account + "/" + name)) << name;
        EXPECT_FALSE(QFile::exists(support + "/" + name)) << name;
    }
    EXPECT_FALSE(QFile::exists(support + "/chat_threads"));
    EXPECT_TRUE(QFile::exists(support + "/chat/.migrated"));
    EXPECT_EQ(svc.config().aiEngine, "codex");
    ASSERT_TRUE(svc.findThread("t1"));
    EXPECT_EQ(svc.findThread("t1")->messages.first().text, "kept");

    // Once only: a later binding of another account leaves a new old-layout file alone.
    put(support + "/chat_outbox.json", "[]");
    ASSERT_TRUE(qtRun(svc.bindAccount(43)));
    EXPECT_TRUE(QFile::exists(support + "/chat_outbox.json"));
    EXPECT_FALSE(QFile::exists(support + "/chat/43/chat_outbox.json"));
}

TEST_F(StoreMounts, AWriterThatCannotRenameWritesInPlaceAfter280ms) {
    const QString dir = tmp.path() + "/store";
    ASSERT_TRUE(ensurePrivateDir(dir));
    const QString target = dir + "/thread.json", source = tmp.path() + "/elsewhere.json";
    put(target, "old");
    put(source, "old");
    // A mount point cannot be renamed over (EBUSY), yet it can be written.
    ASSERT_EQ(::mount(QFile::encodeName(source).constData(), QFile::encodeName(target).constData(),
                      nullptr, MS_BIND, nullptr),
              0);
    mounts << target;

    bool done = false;
    auto task = vq::test::writeAndFlag(target, "new", time, &done);
    for (qint64 step : {40, 80, 159}) {
        ASSERT_TRUE(qtWaitFor([&] { return time.pendingTimers() == 1; }));
        time.advance(step);
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(done);
    time.advance(1);
    const auto ok = qtRun(std::move(task));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(read(source), "new");
    // The temporary file is gone.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"thread.json"});
}

TEST_F(StoreMounts, TheSystemsProxyIsNotUsed) {
    // An address that is not loopback, so a proxy would be asked for it.
    const auto ip = [](const QStringList& args) { return QProcess::execute("ip", args); };
    ASSERT_EQ(ip({"link", "add", "vqpa", "type", "veth", "peer", "name", "vqpb"}), 0);
    ASSERT_EQ(ip({"addr", "add", "10.77.0.1/24", "dev", "vqpa"}), 0);
    ASSERT_EQ(ip({"link", "set", "vqpa", "up"}), 0);
    ASSERT_EQ(ip({"link", "set", "vqpb", "up"}), 0);
    auto listen = [](qhttp::Server& s, int* hits) {
        s.setHandler([hits](qhttp::Exchange* e) {
            ++*hits;
            e->respond(200, "{}", "application/json");
        });
        return s.listen(QHostAddress("10.77.0.1"), 0);
    };
    qhttp::Server host, proxy;
    int hostHits = 0, proxyHits = 0;
    ASSERT_TRUE(listen(host, &hostHits));
    ASSERT_TRUE(listen(proxy, &proxyHits));
    const QByteArray proxyUrl = "http://10.77.0.1:" + QByteArray::number(proxy.serverPort());
    qputenv("http_proxy", proxyUrl);
    qputenv("HTTP_PROXY", proxyUrl);
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    vq::test::FakeChatCore core;
    ChatService svc(time, ChatService::Options{tmp.path()});
    svc.wire(&core, nullptr, nullptr, nullptr);
    put(tmp.path() + "/chat/42/chat_config.json",
        QByteArray(R"({"remoteHost":"10.77.0.1:)") + QByteArray::number(host.serverPort()) + "\"}");
    ASSERT_TRUE(qtRun(svc.bindAccount(42)));
    // Binding a client already asks its host for the list.
    const int hitsAtBind = hostHits;
    const auto ok = qtRun(vq::test::callOk(svc, "/threads"));
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    qunsetenv("http_proxy");
    qunsetenv("HTTP_PROXY");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
    EXPECT_EQ(hostHits, hitsAtBind + 1);
    EXPECT_EQ(proxyHits, 0);
}

// A room moved under a parent whose folder lies on another file system: no rename
// reaches it, so the folder is copied (links not followed) and the old one is kept
// beside itself as "<folder>.bak-<unix seconds>".
TEST_F(StoreMounts, ARoomFolderMovesAcrossFileSystemsByCopy) {
    const QString here = tmp.path() + "/here";
    const QString there = tmp.path() + "/there";
    tmpfs(here);
    tmpfs(there);
    const QString from = here + "/Work";
    ASSERT_TRUE(QDir().mkpath(from + "/docs"));
    put(from + "/docs/plan.md", "12345");
    ASSERT_TRUE(QFile::link(from + "/docs/plan.md", from + "/link"));
    ASSERT_TRUE(QDir().mkpath(there + "/Parent"));

    vq::test::FakeChatCore core;
    ChatService svc(time, ChatService::Options{tmp.path() + "/store"});
    svc.wire(&core, nullptr, nullptr, nullptr);
    ASSERT_TRUE(qtRun(svc.bindAccount(42)));
    auto room = [&](const QString& title, const QString& folder) {
        const QString id = *qtRun(svc.createThreadReturningId("", 0, "en", {}, true, title));
        arrange(svc.findThread(id)).folder = folder;
        return id;
    };
    const QString parent = room("Parent", there + "/Parent");
    const QString work = room("Work", from);

    ASSERT_EQ(toString(*qtRun(svc.moveRoomUnder(work, parent))), toString(RoomMovePlan::move));
    const QString to = there + "/Parent/Work";
    EXPECT_EQ(svc.findThread(work)->folder, to);
    EXPECT_EQ(svc.findThread(work)->parentId, parent);
    QFile moved(to + "/docs/plan.md");
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), "12345");
    EXPECT_FALSE(QFileInfo(to + "/link").exists());
    const QString aside = from + ".bak-" + QString::number(time.nowSecs());
    EXPECT_FALSE(QFileInfo::exists(from));
    EXPECT_TRUE(QFileInfo(aside + "/docs/plan.md").isFile());
    EXPECT_TRUE(core.logged("room moved: " + from + " -> " + to + " parent=" + parent));
    qtRun(svc.settle(), 10000);
}

}  // namespace
