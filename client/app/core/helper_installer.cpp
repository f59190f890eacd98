#include "core/helper_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "core/app_log.h"
#include "util/signal_wait.h"

namespace vq::app {

ScriptHelperInstaller::ScriptHelperInstaller(QString executable)
    : executable_(std::move(executable)) {}

std::optional<QString> ScriptHelperInstaller::scriptFor(const QString& executable) {
    const QFileInfo exe(executable);
    const QDir bin = exe.absoluteDir();
    if (bin.dirName() != QLatin1String("bin")) return std::nullopt;
    const QString script =
        QDir::cleanPath(bin.absolutePath() + QStringLiteral("/../share/corvane/install-helper.sh"));
    if (!QFileInfo(script).isFile()) return std::nullopt;
    return script;
}

std::optional<QString> ScriptHelperInstaller::refuseScript(const QString& script) {
    struct stat st {};
    const QByteArray p = QFile::encodeName(script);
    if (::lstat(p.constData(), &st) != 0) return QStringLiteral("cannot read ") + script;
    if (!S_ISREG(st.st_mode)) return script + QStringLiteral(" is not a regular file");
    if (st.st_uid != 0) return script + QStringLiteral(" does not belong to root");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return script + QStringLiteral(" may be changed by other users");
    return std::nullopt;
}

QCoro::Task<bool> ScriptHelperInstaller::install() {
    const QString exe =
        executable_.isEmpty() ? QCoreApplication::applicationFilePath() : executable_;
    const auto script = scriptFor(exe);
    if (!script) co_return false;
    if (auto why = refuseScript(*script)) {
        AppLog::log(QStringLiteral("helper install refused: ") + *why);
        co_return false;
    }
    QProcess proc;
    proc.setProcessChannelMode(QProcess::ForwardedChannels);
    proc.setStandardInputFile(QProcess::nullDevice());
    AnyOf wake;
    QObject::connect(&proc, &QProcess::finished, &wake, &AnyOf::fired);
    QObject::connect(&proc, &QProcess::errorOccurred, &wake, &AnyOf::fired);
    const QStringList bash = {QStringLiteral("/bin/bash"), *script};
    if (::geteuid() == 0)
        proc.start(bash[0], bash.mid(1));
    else
        proc.start(QStringLiteral("pkexec"), bash);
    // The administrator prompt waits for the user as long as it takes.
    while (proc.state() != QProcess::NotRunning) co_await waitAny(&wake, std::chrono::hours(24));
    if (proc.error() == QProcess::FailedToStart) {
        AppLog::log(QStringLiteral("helper install could not start: ") + proc.errorString());
        co_return false;
    }
    co_return proc.exitStatus() == QProcess::NormalExit&& proc.exitCode() == 0;
}

}  // namespace vq::app
