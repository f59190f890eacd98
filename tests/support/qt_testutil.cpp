#include "qt_testutil.h"

#include <QDir>
#include <QEventLoop>
#include <QTimer>

namespace vq::test {

bool qtWaitFor(const std::function<bool()>& cond, int limitMs) {
    if (cond()) return true;
    // A condition that runs an event loop of its own (a process it waits for) lets the
    // poll fire again meanwhile: it is not asked twice at once.
    bool met = false, asking = false;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (met || asking) return;
        asking = true;
        met = cond();
        asking = false;
        if (met) loop.quit();
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start();
    limit.start(limitMs);
    loop.exec();
    return met || cond();
}

ProcResult qtRunProcess(const QString& program, const QStringList& args, const QByteArray& input,
                        int limitMs) {
    QProcess p;
    p.start(program, args);
    ProcResult r;
    if (!p.waitForStarted(10000)) return r;
    if (!input.isEmpty()) p.write(input);
    p.closeWriteChannel();
    bool ended = qtWaitFor([&] { return p.state() == QProcess::NotRunning; }, limitMs);
    if (!ended) {
        p.kill();
        p.waitForFinished(5000);
        return r;
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    if (p.exitStatus() == QProcess::NormalExit) r.code = p.exitCode();
    return r;
}

namespace {
QByteArray under(const QString& dir, const char* name) {
    QDir().mkpath(dir + QLatin1Char('/') + QLatin1String(name));
    return (dir + QLatin1Char('/') + QLatin1String(name)).toUtf8();
}
}  // namespace

TestHome::TestHome(const QString& dir)
    : home_("HOME", dir.toUtf8()),
      config_("XDG_CONFIG_HOME", under(dir, ".config")),
      data_("XDG_DATA_HOME", under(dir, ".local/share")),
      cache_("XDG_CACHE_HOME", under(dir, ".cache")) {}

}  // namespace vq::test
