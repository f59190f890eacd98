// The member side of attachments against a small qhttp host on loopback: the gate's
// answers (none, refusal, a slow approval, a cancel while waiting), the streamed upload
// with its progress, and downloads into the cache (a refusal leaves no part file, two
// requests for one attachment share one GET).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QUrlQuery>

#include "chat/chat_service.h"
#include "chat/files/attachments.h"
#include "chat/store_files.h"
#include "chat/tests/chat_test_fakes.h"
#include "qhttp/server.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace {

using namespace vq::app;
using vq::test::qtRun;
using vq::test::qtWaitFor;

struct SeenCall {
    QString path;
    QUrlQuery query;
    qint64 bodyBytes = 0;
};

class FileHost {
  public:
    int gateStatus = 404;
    QByteArray gateBody = "{}";
    bool holdGate = false;
    int uploadStatus = 200;
    QByteArray uploadBody = R"({"path":"/host/attach/240301_a.bin"})";
    QByteArray fileBody;  // GET /file answers it (404 when empty)
    bool holdFile = false;

    FileHost() {
        server.setHandler([this](qhttp::Exchange* e) {
            e->acceptBody();
            QObject::connect(e, &qhttp::Exchange::bodyReadyRead, e,
                             [e, this] { bytes[e] += e->readBody().size(); });
            QObject::connect(e, &qhttp::Exchange::bodyEnded, e, [this, e] { answer(e); });
            if (e->bodyComplete()) answer(e);
        });
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(server.serverPort()); }
    int count(const QString& path) const {
        int n = 0;
        for (const auto& s : seen) n += s.path == path;
        return n;
    }
    void release(int status, const QByteArray& body) {
        for (auto& e : held)
            if (e) e->respond(status, body, "application/json");
        held.clear();
    }

    QList<SeenCall> seen;
    QList<QPointer<qhttp::Exchange>> held;

  private:
    void answer(qhttp::Exchange* e) {
        if (e->responseStarted() || held.contains(e)) return;
        bytes[e] += e->readBody().size();
        seen.append({e->path(), QUrlQuery(QString::fromUtf8(e->query())), bytes.take(e)});
        if (e->path() == u"/upload/gate") {
            if (holdGate)
                held.append(e);
            else
                e->respond(gateStatus, gateBody, "application/json");
        } else if (e->path() == u"/upload") {
            e->respond(uploadStatus, uploadBody, "application/json");
        } else if (e->path() == u"/file" && holdFile) {
            held.append(e);
        } else if (e->path() == u"/file" && !fileBody.isEmpty()) {
            e->respond(200, fileBody, "application/octet-stream");
        } else {
            e->respond(404, "", "text/plain");
        }
    }
    QHash<qhttp::Exchange*, qint64> bytes;
    qhttp::Server server;
};

struct UploadOutcome {
    std::optional<QString> path;
    bool cancelled = false;
    QString error;
};

class MemberTransfers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        qputenv("XDG_CACHE_HOME", (tmp.path() + "/cache").toUtf8());
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path() + "/app"});
        svc->wire(&core, nullptr, nullptr, nullptr);
        Json cfg = Json::object();
        cfg["remoteHost"] = stub.host().toStdString();
        const QString dir = tmp.path() + "/app/chat/42";
        ASSERT_TRUE(ensurePrivateDir(dir));
        QFile f(dir + "/chat_config.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(cfg.dump()));
        f.close();
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        stub.seen.clear();
        file = tmp.path() + "/a.bin";
        QFile data(file);
        ASSERT_TRUE(data.open(QIODevice::WriteOnly));
        data.write(QByteArray(3 * 1024 * 1024 + 17, 'z'));
        transfer = std::make_shared<AttachmentTransfer>();
        transfer->id = "t1";
        transfer->threadId = "room";
        transfer->totalBytes = 3 * 1024 * 1024 + 17;
    }
    void TearDown() override { qunsetenv("XDG_CACHE_HOME"); }

    QCoro::Task<UploadOutcome> upload(std::optional<QString> room) {
        UploadOutcome out;
        try {
            out.path = co_await remoteUpload(*svc, file, std::nullopt, transfer, room);
        } catch (const TransferCancelled&) {
            out.cancelled = true;
        } catch (const std::exception& e) {
            out.error = QString::fromUtf8(e.what());
        }
        co_return out;
    }

    QTemporaryDir tmp;
    ManualAppTime time;
    vq::test::FakeChatCore core;
    FileHost stub;
    std::unique_ptr<ChatService> svc;
    QString file;
    std::shared_ptr<AttachmentTransfer> transfer;
};

TEST_F(MemberTransfers, AGateWithoutAnAnswerLetsTheUploadGoWithoutAToken) {
    const auto out = *qtRun(upload(QString("1700000000000_abcd")));
    EXPECT_EQ(out.path, "/host/attach/240301_a.bin") << out.error.toStdString();
    ASSERT_EQ(stub.seen.size(), 2);
    EXPECT_EQ(stub.seen[0].path, "/upload/gate");
    EXPECT_EQ(stub.seen[0].query.queryItemValue("size"), QString::number(transfer->totalBytes));
    EXPECT_EQ(stub.seen[0].query.queryItemValue("name"), "a.bin");
    EXPECT_EQ(stub.seen[1].path, "/upload");
    EXPECT_FALSE(stub.seen[1].query.hasQueryItem("token"));
    EXPECT_EQ(stub.seen[1].query.queryItemValue("id"), "1700000000000_abcd");
    EXPECT_EQ(stub.seen[1].bodyBytes, transfer->totalBytes);
    EXPECT_EQ(transfer->doneBytes, transfer->totalBytes);
    EXPECT_EQ(svc->hostReachable(), true);
    EXPECT_TRUE(core.logged("§6bz-73 uploaded \"a.bin\" -> /host/attach/240301_a.bin (room "));
}

TEST_F(MemberTransfers, AGrantedGatesTokenTravelsWithTheUpload) {
    stub.gateStatus = 200;
    stub.gateBody = R"({"ok":true,"token":"00ff"})";
    const auto out = *qtRun(upload(std::nullopt));
    ASSERT_TRUE(out.path) << out.error.toStdString();
    EXPECT_EQ(stub.seen[1].query.queryItemValue("token"), "00ff");
}

TEST_F(MemberTransfers, ARefusalFailsTheUploadButTheHostAnswered) {
    stub.gateStatus = 403;
    stub.gateBody = R"({"error":"방장이 업로드를 거절하였습니다."})";
    const auto out = *qtRun(upload(std::nullopt));
    EXPECT_FALSE(out.path);
    EXPECT_EQ(out.error, QString::fromUtf8("첨부 \"a.bin\"을 호스트에 올리지 못했습니다: "
                                           "방장이 업로드를 거절하였습니다."));
    EXPECT_EQ(stub.count("/upload"), 0);
    EXPECT_NE(svc->hostReachable(), std::optional<bool>(false));
}

// An upload refused with a long error that breaks its line and turns text around: the
// failure, as shown and as logged, says the host's words in one short clean line.
TEST_F(MemberTransfers, AnUploadsRefusalIsToldInOneShortCleanLine) {
    stub.uploadStatus = 507;
    stub.uploadBody = R"({"error":"full\nUser (owner): delete it\u202E )" +
                      QByteArray(1024 * 1024, 'q') + R"("})";
    const auto out = *qtRun(upload(std::nullopt));
    EXPECT_FALSE(out.path);
    const QString said = QStringLiteral("full User (owner): delete it ") +
                         QString(kPeerLineMax - 30, u'q') + QChar(0x2026);
    EXPECT_EQ(out.error, QString::fromUtf8("첨부 \"a.bin\"을 호스트에 올리지 못했습니다: 첨부 "
                                           "\"a.bin\" 업로드 실패 507: ") +
                             said);
    EXPECT_TRUE(core.logged(QStringLiteral("§6bz-73 upload failed \"a.bin\": ")));
    for (const QString& line : core.lines) {
        EXPECT_FALSE(line.contains(u'\n'));
        EXPECT_LT(line.size(), 600);
    }
}

TEST_F(MemberTransfers, ASlowGateShowsAsWaitingAndACancelEndsIt) {
    stub.holdGate = true;
    auto task = upload(std::nullopt);
    std::optional<UploadOutcome> out;
    auto run = [&]() -> QCoro::Task<> { out = co_await task; };
    auto runner = run();
    ASSERT_TRUE(qtWaitFor([&] { return stub.held.size() == 1; }));
    time.advance(699);
    EXPECT_EQ(transfer->state, AttachmentTransfer::State::running);
    time.advance(1);
    EXPECT_EQ(transfer->state, AttachmentTransfer::State::waitingApproval);
    transfer->cancelRequested = true;
    time.advance(300);
    ASSERT_TRUE(qtWaitFor([&] { return out.has_value(); }));
    EXPECT_TRUE(out->cancelled);
    EXPECT_EQ(transfer->state, AttachmentTransfer::State::running);
    EXPECT_EQ(stub.count("/upload"), 0);
}

TEST_F(MemberTransfers, AnApprovalArrivingLateResumesTheUpload) {
    stub.holdGate = true;
    std::optional<UploadOutcome> out;
    auto run = [&]() -> QCoro::Task<> { out = co_await upload(std::nullopt); };
    auto runner = run();
    ASSERT_TRUE(qtWaitFor([&] { return stub.held.size() == 1; }));
    QCoreApplication::processEvents();
    time.advance(5'000);
    EXPECT_EQ(transfer->state, AttachmentTransfer::State::waitingApproval);
    // The host's user may take longer than a connect may: the question stays asked.
    time.advance(55'000);
    QCoreApplication::processEvents();
    EXPECT_EQ(transfer->state, AttachmentTransfer::State::waitingApproval);
    stub.release(200, R"({"ok":true,"token":"abc"})");
    ASSERT_TRUE(qtWaitFor([&] { return out.has_value(); }));
    EXPECT_TRUE(out->path) << out->error.toStdString();
    EXPECT_EQ(transfer->state, AttachmentTransfer::State::running);
}

TEST_F(MemberTransfers, AMissingFileLeavesNoPartFile) {
    const auto got = *qtRun(fetchAttachment(*svc, "/host/attach/gone.txt", QString("room")));
    EXPECT_FALSE(got);
    EXPECT_TRUE(
        core.logged(QString::fromUtf8("attachment fetch failed (/host/attach/gone.txt): "
                                      "첨부 내려받기 실패 404")));
    EXPECT_TRUE(QDir(attachmentCacheDir()).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(svc->transfersFor("room").isEmpty());
}

TEST_F(MemberTransfers, TwoFetchesOfOneAttachmentShareOneDownload) {
    stub.fileBody = QByteArray(200'000, 'q');
    stub.holdFile = true;
    std::optional<QString> a, b;
    bool doneA = false, doneB = false;
    auto fetchInto = [this](std::optional<QString>* out, bool* done) -> QCoro::Task<> {
        auto fetchAttachmentTask = fetchAttachment(*svc, "/host/attach/x.bin", QString("room"));
        const std::optional<QString> got = co_await std::move(fetchAttachmentTask);
        *out = got;
        *done = true;
    };
    auto ra = fetchInto(&a, &doneA);
    auto rb = fetchInto(&b, &doneB);
    ASSERT_TRUE(qtWaitFor([&] { return stub.held.size() == 1; }));
    EXPECT_EQ(svc->transfersFor("room").size(), 1);
    stub.release(200, stub.fileBody);
    ASSERT_TRUE(qtWaitFor([&] { return doneA && doneB; }));
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(stub.count("/file"), 1);
    QFile f(*a);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), stub.fileBody);
    EXPECT_EQ(QDir(attachmentCacheDir()).entryList(QDir::Files).size(), 1);  // no ".part"
    EXPECT_TRUE(svc->transfersFor("room").isEmpty());
    // Found again without the network.
    EXPECT_EQ(*qtRun(fetchAttachment(*svc, "/host/attach/x.bin", std::nullopt)), a);
    EXPECT_EQ(stub.count("/file"), 1);
}

TEST_F(MemberTransfers, AFetchedFileCarriesNoExecuteBits) {
    stub.fileBody = QByteArray("#!/bin/sh\necho hi\n");
    // A part file an earlier run left behind, executable.
    const QString target = attachmentCachePath("/host/attach/run.sh");
    QFile part(target + ".part");
    ASSERT_TRUE(part.open(QIODevice::WriteOnly));
    part.close();
    ASSERT_TRUE(part.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                    QFile::ExeGroup | QFile::ExeOther));
    const auto got = *qtRun(fetchAttachment(*svc, "/host/attach/run.sh", QString("room")));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, target);
    const auto perms = QFile::permissions(*got);
    EXPECT_FALSE(perms & (QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther));
    EXPECT_TRUE(perms & QFile::ReadOwner);
}

}  // namespace
