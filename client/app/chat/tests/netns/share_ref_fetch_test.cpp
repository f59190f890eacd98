// A share reference fetched from the holding device's WebDAV port (TCP 9800 of its
// overlay address, on loopback in a private namespace): the file lands in the cache,
// a refusal leaves no part file, and references that leave their share fetch nothing.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/files/attachments.h"
#include "chat/tests/chat_test_fakes.h"
#include "qhttp/server.h"
#include "qt_testutil.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace {

using namespace vq::app;
using vq::test::qtRun;

TEST(ShareRefFetch, FromTheHoldingDevicesShare) {
    const QString holder = ulaForVid(7);
    ASSERT_EQ(QProcess::execute("ip", {"addr", "replace", holder + "/128", "dev", "lo", "nodad"}),
              0);
    QStringList paths;
    qhttp::Server dav;
    dav.setHandler([&paths](qhttp::Exchange* e) {
        paths << e->path();
        if (e->path() == u"/Docs/sub/a b.txt")
            e->respond(200, "shared bytes", "application/octet-stream");
        else
            e->respond(403, "no", "text/plain");
    });
    ASSERT_TRUE(dav.listen(QHostAddress(holder), 9800));

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    vq::test::FakeChatCore core;
    ChatService svc(time, ChatService::Options{tmp.path() + "/app"});
    svc.wire(&core, nullptr, nullptr, nullptr);
    FileHooks hooks;
    svc.setHooks(&hooks);
    ASSERT_TRUE(qtRun(svc.bindAccount(42)));

    for (int round = 0; round < 2; ++round) {
        const auto got =
            *qtRun(fetchAttachment(svc, "xilshare://7/Docs/sub/a%20b.txt", QString("r")));
        ASSERT_TRUE(got);
        QFile f(*got);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), "shared bytes");
    }
    EXPECT_EQ(paths, QStringList{"/Docs/sub/a b.txt"});  // the second came from the cache
    EXPECT_FALSE(*qtRun(fetchAttachment(svc, "xilshare://7/Docs/other.txt", QString("r"))));
    EXPECT_TRUE(core.logged(QString::fromUtf8("공유폴더 첨부 내려받기 실패 403 (other.txt)")));
    for (const char* bad : {"xilshare://7/Docs/..%2Fother.txt", "xilshare://7/Docs/a/../../x"})
        EXPECT_FALSE(*qtRun(fetchAttachment(svc, bad, QString("r")))) << bad;
    EXPECT_EQ(paths.size(), 2);
    for (const QString& f : QDir(attachmentCacheDir()).entryList(QDir::Files))
        EXPECT_FALSE(f.endsWith(".part")) << f.toStdString();
    EXPECT_TRUE(svc.transfersFor("r").isEmpty());
}

}  // namespace
