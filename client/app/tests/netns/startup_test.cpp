// The start-up sequence with a shell that records its visual steps, against the real
// coord_dev_server and libmesh_core.so in this test's own network namespace (no daemon:
// the registration restore fails quietly, as it does on a machine without the helper).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "coord_fixture.h"
#include "core/app_state.h"
#include "core/method_channel.h"
#include "core/session.h"
#include "i18n/tr.h"
#include "root/app_services.h"
#include "root/startup.h"

namespace {

using vq::app::MacosAppState;
using vq::test::AppDirFixture;
using vq::test::qtRun;
using vq::test::qtWaitFor;
using vq::test::readFileBytes;

// Each visual step, with the core library's log lines written before it.
class RecordingShell : public vq::app::StartupShell {
  public:
    explicit RecordingShell(QString logPath) : log_(std::move(logPath)) {}
    void initWindow() override { note("window"); }
    void preventClose() override { note("prevent_close"); }
    QCoro::Task<> initTray() override {
        note("tray");
        co_return;
    }
    void showRoot(bool loggedIn) override { note(loggedIn ? "root:home" : "root:login"); }
    QStringList steps;

  private:
    void note(const QString& step) {
        const int lines = int(readFileBytes(log_).count('\n'));
        steps << QString("%1@%2").arg(step).arg(lines);
    }
    QString log_;
};

class Startup : public AppDirFixture {
  protected:
    void SetUp() override {
        AppDirFixture::SetUp();
        logPath = appDir + "/dax_log.txt";
    }
    // The log's lines without their time stamps.
    QStringList logLines() {
        QStringList out;
        for (const QByteArray& line : readFileBytes(logPath).split('\n')) {
            if (line.isEmpty()) continue;
            const int at = line.indexOf("] ");
            out << QString::fromUtf8(at >= 0 ? line.mid(at + 2) : line);
        }
        return out;
    }
    QString logPath;
};

// Steps in order with their log lines exact; the saved language is loaded first; a
// session's token goes to the coordination client; the net channel has its handler.
TEST_F(Startup, StepsInOrderWithASession) {
    QFile prefs(appDir + "/locale_prefs.json");
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
    prefs.write(R"({"locale":"ja"})");
    prefs.close();
    const int64_t acc = account("boot@x.test");
    ASSERT_TRUE(vq::app::saveSession({QString(64, 'e'), acc, 1, "owner", std::nullopt}));

    vq::app::ProgramRoot root;
    RecordingShell shell(logPath);
    const auto loggedIn = qtRun(vq::app::runMacosApp(shell, root));
    ASSERT_TRUE(loggedIn);
    EXPECT_TRUE(*loggedIn);
    EXPECT_EQ(vq::currentLang(), vq::AppLang::ja);
    EXPECT_TRUE(root.services().state().login().loggedIn);

    // The boot line comes after the window and before close-to-hide; the tray after
    // "window_manager ready".
    QStringList names;
    for (const QString& s : shell.steps) names << s.section('@', 0, 0);
    EXPECT_EQ(names, (QStringList{"window", "prevent_close", "tray", "root:home"}));
    EXPECT_EQ(shell.steps[0], "window@0");
    const QStringList lines = logLines();
    const QStringList expected = {"=== corvane boot (Linux) === log at " + logPath,
                                  "window_manager ready", "tray controller init returned",
                                  "boot: session=found"};
    QStringList ours;
    for (const QString& l : lines)
        if (expected.contains(l)) ours << l;
    EXPECT_EQ(ours, expected) << lines.join('\n').toStdString();
    const int ready = int(lines.indexOf("window_manager ready"));
    EXPECT_EQ(shell.steps[2], QString("tray@%1").arg(ready + 1));

    // The restored session's token rides on the next request.
    ASSERT_TRUE(qtRun(root.services().coordinator().fetchDevices(acc)));
    EXPECT_EQ(requests().last()["authorization"], "Bearer " + std::string(64, 'e'));

    vq::app::MethodChannel::named(QLatin1String(vq::app::kNetChannel))
        .invokeMethod("networkChanged");
    EXPECT_TRUE(qtWaitFor(
        [&] { return logLines().contains("network path changed → forcing roaming recovery"); }));
    qtRun(root.services().state().settle());
}

TEST_F(Startup, WithoutASessionTheLoginPage) {
    vq::app::ProgramRoot root;
    RecordingShell shell(logPath);
    const auto loggedIn = qtRun(vq::app::runMacosApp(shell, root));
    ASSERT_TRUE(loggedIn);
    EXPECT_FALSE(*loggedIn);
    EXPECT_EQ(shell.steps.last().section('@', 0, 0), "root:login");
    EXPECT_TRUE(logLines().contains("boot: session=none"));
    qtRun(root.services().state().settle());
}

// Without the core library there is no application state: the start-up ends after
// close-to-hide with the loader's error and never shows a root page.
TEST_F(Startup, MissingCoreLibraryEndsTheStartUp) {
    qputenv("CORVANE_CORE_LIB", "/nonexistent/libmesh_core.so");
    vq::app::ProgramRoot root;
    RecordingShell shell(logPath);
    QString error;
    auto run = [&]() -> QCoro::Task<> {
        try {
            co_await vq::app::runMacosApp(shell, root);
            error = "none";
        } catch (const vq::app::CoreLibraryError& e) {
            error = QString::fromUtf8(e.what());
        }
    };
    auto task = run();
    ASSERT_TRUE(qtWaitFor([&] { return !error.isEmpty(); }));
    qunsetenv("CORVANE_CORE_LIB");
    EXPECT_TRUE(error.contains("/nonexistent/libmesh_core.so")) << error.toStdString();
    QStringList names;
    for (const QString& s : shell.steps) names << s.section('@', 0, 0);
    EXPECT_EQ(names, (QStringList{"window", "prevent_close"}));
    EXPECT_FALSE(logLines().contains("window_manager ready"));
}

}  // namespace
