// Attachments (resolve order, fetch decisions, what opens) and transfer status lines,
// over a fake chat service side and real files in a temporary folder.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "qt_testutil.h"
#include "ui/chat/cards/attachment_rules.h"

namespace vq::chat::cards {
namespace {

using vq::test::qtRun;
using vq::test::qtWaitFor;

class FakeSource final : public AttachmentSource {
  public:
    QHash<QString, QString> refs, cache, lateCache;
    bool client = false, guest = false, hostDown = false;
    int lateLookups = 0, fetches = 0;
    QList<QUrl> opened;
    QStringList snacks;

    std::optional<QString> localPathForShareRef(const QString& r) override {
        return refs.contains(r) ? std::optional(refs.value(r)) : std::nullopt;
    }
    std::optional<QString> cachedAttachment(const QString& a) override {
        return cache.contains(a) ? std::optional(cache.value(a)) : std::nullopt;
    }
    QCoro::Task<std::optional<QString>> findCachedAttachment(QString a) override {
        ++lateLookups;
        co_return lateCache.contains(a) ? std::optional(lateCache.value(a)) : std::nullopt;
    }
    QCoro::Task<std::optional<QString>> fetchAttachment(QString, QString) override {
        ++fetches;
        co_return std::nullopt;
    }
    bool isClient() const override { return client; }
    bool isGuestRoom(const QString&) const override { return guest; }
    bool guestHostDownFor(const QString&) const override { return hostDown; }
    bool openUrl(const QUrl& u) override {
        opened.append(u);
        return true;
    }
    void snack(const QString& t, int) override { snacks.append(t); }
};

QString touch(const QTemporaryDir& dir, const QString& name) {
    const QString p = dir.filePath(name);
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    return p;
}

TEST(AttachmentRules, ResolveOrder) {
    QTemporaryDir dir;
    FakeSource src;
    const QString here = touch(dir, QStringLiteral("here.pdf"));
    const QString cached = touch(dir, QStringLiteral("cached.pdf"));
    const QString ref = QStringLiteral("xilshare://5/docs/a.txt");
    src.refs[ref] = here;
    const QString gone = dir.filePath(QStringLiteral("deleted.pdf"));
    src.cache[gone] = cached;
    EXPECT_EQ(resolveNow(here, src), here);
    EXPECT_EQ(resolveNow(ref, src), here);
    // A deleted file that the cache holds shows from the cache, without a fetch.
    EXPECT_EQ(resolveNow(gone, src), cached);
    EXPECT_EQ(src.fetches, 0);
    // A share reference whose local file is gone falls to the cache, then nothing.
    src.refs[ref] = dir.filePath(QStringLiteral("nope"));
    EXPECT_EQ(resolveNow(ref, src), std::nullopt);
}

TEST(AttachmentRules, DownloadSteps) {
    FakeSource src;
    const QString plain = QStringLiteral("/host/only/file.pdf");
    const QString ref = QStringLiteral("xilshare://5/d/f.pdf");
    const struct {
        bool client, guest, down;
        QString att;
        DownloadStep want;
    } cases[] = {
        {false, false, false, plain, DownloadStep::ignore},  // on the host itself
        {true, false, false, plain, DownloadStep::fetch},
        {false, true, false, plain, DownloadStep::fetch},
        {false, true, true, plain, DownloadStep::hostDown},
        {false, false, false, ref, DownloadStep::fetch},
        {false, false, true, ref, DownloadStep::hostDown},
    };
    for (const auto& c : cases) {
        src.client = c.client;
        src.guest = c.guest;
        src.hostDown = c.down;
        EXPECT_EQ(downloadStep(c.att, QStringLiteral("t1"), src), c.want) << c.att.toStdString();
    }
}

TEST(AttachmentRules, NamesImagesAndLaunchers) {
    EXPECT_EQ(attachmentName(QStringLiteral("C:\\x\\y\\a.png")), QStringLiteral("a.png"));
    EXPECT_EQ(attachmentName(QStringLiteral("xilshare://5/docs/b.pdf")), QStringLiteral("b.pdf"));
    EXPECT_TRUE(looksLikeImage(QStringLiteral("A.JPEG")));
    EXPECT_FALSE(looksLikeImage(QStringLiteral("a.svg")));

    QTemporaryDir dir;
    const QString pdf = touch(dir, QStringLiteral("doc.pdf"));
    const QString desktop = touch(dir, QStringLiteral("evil.desktop"));
    const QString script = touch(dir, QStringLiteral("run.AppImage"));
    const QString plain = touch(dir, QStringLiteral("noext"));
    QFile(plain).setPermissions(QFile(plain).permissions() | QFileDevice::ExeOwner);
    EXPECT_EQ(openTarget(pdf), QUrl::fromLocalFile(pdf));
    EXPECT_EQ(openTarget(desktop), QUrl::fromLocalFile(dir.path()));
    EXPECT_EQ(openTarget(script), QUrl::fromLocalFile(dir.path()));
    EXPECT_EQ(openTarget(plain), QUrl::fromLocalFile(dir.path()));
    dropExecuteBits(plain);
    EXPECT_FALSE(QFileInfo(plain).isExecutable());
    EXPECT_EQ(openTarget(plain), QUrl::fromLocalFile(plain));
}

TEST(TransferRules, Formatters) {
    EXPECT_EQ(formatGateBytes(1'023), QStringLiteral("1023 B"));
    EXPECT_EQ(formatGateBytes(1'536), QStringLiteral("1.5 KB"));
    EXPECT_EQ(formatGateBytes(157'286'400), QStringLiteral("150 MB"));
    EXPECT_EQ(formatTransferRate(0), QString());
    EXPECT_EQ(formatTransferRate(2048), QStringLiteral("2.0 KB/s"));
    EXPECT_EQ(formatTransferEta(59), QStringLiteral("약 59초"));
    EXPECT_EQ(formatTransferEta(90), QStringLiteral("약 2분"));
    EXPECT_EQ(formatTransferEta(5'400), QStringLiteral("약 1.5시간"));
}

TransferView tv(TransferView::State state, qint64 total, qint64 done, const QString& error = {},
                double rate = 0, std::optional<qint64> remaining = std::nullopt) {
    TransferView t;
    t.fileName = QStringLiteral("a");
    t.state = state;
    t.total = total;
    t.done = done;
    t.error = error;
    t.rate = rate;
    t.remainingSecs = remaining;
    return t;
}

TEST(TransferRules, StatusLines) {
    using S = TransferView::State;
    const struct {
        TransferView t;
        const char* want;
    } cases[] = {
        {tv(S::running, 0, 2'048), "2.0 KB 전송됨"},
        {tv(S::running, 4'096, 1'024), "1.0 KB / 4.0 KB · 25%"},
        {tv(S::running, 4'096, 2'048, {}, 1'024, 2),
         "2.0 KB / 4.0 KB · 50% · 1.0 KB/s · 남은 시간 약 2초"},
        {tv(S::failed, 0, 0, QStringLiteral("Exception: boom ")), "boom"},
        {tv(S::failed, 4'096, 1'024), "1.0 KB / 4.0 KB 에서 멈춤"},
        {tv(S::failed, 0, 0), "전송이 멈췄습니다"},
        {tv(S::waitingApproval, 0, 0), " · 호스트 승인 대기 중"},
        {tv(S::waitingApproval, 2'048, 0), "2.0 KB · 호스트 승인 대기 중"},
    };
    for (const auto& c : cases) EXPECT_EQ(transferStatusLine(c.t), QString::fromUtf8(c.want));
    TransferView batch;
    batch.fileName = QStringLiteral("b.png");
    EXPECT_EQ(transferTitle(batch), QStringLiteral("b.png"));
    batch.count = 3;
    batch.index = 2;
    EXPECT_EQ(transferTitle(batch), QStringLiteral("b.png  (3개 중 2번째)"));
}

}  // namespace
}  // namespace vq::chat::cards
