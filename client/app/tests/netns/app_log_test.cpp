// The application log's file, in a namespace where no daemon listens.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>

#include "core/app_log.h"
#include "qt_testutil.h"
#include "testutil.h"

namespace {

using vq::app::AppLog;
using vq::test::qtRun;
using vq::test::qtWaitFor;

class AppLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qputenv("CORVANE_APP_DIR", QByteArray::fromStdString(tmp.path().string()));
        AppLog::restartRun();
    }
    void TearDown() override {
        AppLog::restartRun();
        qunsetenv("CORVANE_APP_DIR");
    }
    QString file() const { return QString::fromStdString((tmp / "vq_client.log").string()); }
    QByteArray content() const {
        QFile f(file());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void fill(qint64 n) {
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(n, 'x'));
    }
    vq::test::TempDir tmp;
};

TEST_F(AppLogTest, EmptiedOnlyAboveTheLimitAndOnlyAtARunsFirstLine) {
    struct Case {
        qint64 size;
        bool emptied;
    };
    for (const auto& c : {Case{524288, false}, Case{524289, true}}) {
        SCOPED_TRACE(c.size);
        fill(c.size);
        AppLog::restartRun();
        ASSERT_TRUE(qtRun(AppLog::log("first")));
        QByteArray after = content();
        EXPECT_TRUE(after.endsWith("] first\n"));
        EXPECT_EQ(after.startsWith(QByteArray(100, 'x')), !c.emptied);
        if (c.emptied) {
            EXPECT_TRUE(after.startsWith('['));
        }
    }
    // Past the limit within a run: kept until the next run starts.
    fill(600000);
    ASSERT_TRUE(qtRun(AppLog::log("more")));
    EXPECT_GT(content().size(), 600000);
}

TEST_F(AppLogTest, QuickLinesKeepTheirOrderWithoutADaemon) {
    QElapsedTimer t;
    t.start();
    std::vector<QCoro::Task<>> pending;
    for (int i = 0; i < 50; ++i) pending.push_back(AppLog::log(QStringLiteral("line %1").arg(i)));
    for (auto& p : pending) ASSERT_TRUE(qtRun(std::move(p)));
    const QList<QByteArray> lines = content().split('\n');
    ASSERT_EQ(lines.size(), 51);
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(lines[i].endsWith("] line " + QByteArray::number(i))) << lines[i].toStdString();
        // "[2025-01-31T12:34:56.789] ": local time with milliseconds.
        EXPECT_EQ(lines[i].indexOf("] "), 24);
    }
}

TEST_F(AppLogTest, NoDirectoryMeansNoFileAndNoError) {
    qputenv("CORVANE_APP_DIR", "/proc/nonexistent/dir");
    AppLog::restartRun();
    EXPECT_TRUE(qtRun(AppLog::log("nowhere")));
}

}  // namespace
