#include "ai/run/engine_process.h"

#include <QRegularExpression>

#include <sys/types.h>
#include <unistd.h>
#include <csignal>

#include <qcoro/qcorosignal.h>

#include "util/process_group.h"

namespace vq::app {

EngineProcess::EngineProcess(AppTime& time, QObject* parent) : QObject(parent), time_(time) {
    connect(&proc_, &QProcess::readyReadStandardOutput, this, &EngineProcess::readOut);
    connect(&proc_, &QProcess::readyReadStandardError, this, &EngineProcess::readErr);
    connect(&proc_, &QProcess::finished, this, &EngineProcess::onFinished);
    connect(&proc_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::WriteError) emit writeFailed(proc_.errorString());
    });
}

EngineProcess::~EngineProcess() {
    // Never leave a running engine behind an owner that is gone.
    if (!ended_ && pid_ > 0) ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    graceTimer_.reset();
    proc_.disconnect(this);
}

bool EngineProcess::start(const QString& program, const QStringList& args,
                          const QProcessEnvironment& env, const QString& cwd, bool viaSudo) {
    viaSudo_ = viaSudo;
    proc_.setProgram(program);
    proc_.setArguments(args);
    proc_.setProcessEnvironment(env);
    if (!cwd.isEmpty()) proc_.setWorkingDirectory(cwd);
    // A session of its own makes the child the leader of a process group that holds
    // everything it starts.
    proc_.setChildProcessModifier([] { ::setsid(); });
    proc_.start();
    if (!proc_.waitForStarted(-1)) {
        startError_ = proc_.errorString();
        ended_ = true;
        exitCode_ = 127;
        return false;
    }
    pid_ = proc_.processId();
    return true;
}

void EngineProcess::writeAndClose(const QByteArray& data) {
    if (ended_) return;
    proc_.write(data);
    proc_.closeWriteChannel();
}

bool EngineProcess::writeData(const QByteArray& data, QString* error) {
    if (ended_ || pid_ <= 0 || !proc_.isWritable()) {
        if (error) *error = QStringLiteral("the process takes no more input");
        return false;
    }
    // Qt writes the pipe with SIGPIPE held off; a broken pipe becomes a WriteError.
    if (proc_.write(data) != data.size()) {
        if (error) *error = proc_.errorString();
        return false;
    }
    return true;
}

void EngineProcess::closeStdin() {
    if (pid_ > 0) proc_.closeWriteChannel();
}

void EngineProcess::readErr() {
    const QByteArray chunk = proc_.readAllStandardError();
    if (chunk.isEmpty()) return;
    if (onErr_)
        onErr_(chunk);
    else
        err_ += chunk;
}

void EngineProcess::readOut() {
    const QByteArray chunk = proc_.readAllStandardOutput();
    if (chunk.isEmpty()) return;
    pending_ += decoder_.decode(chunk);
    emitLines(false);
}

void EngineProcess::emitLines(bool atEnd) {
    qsizetype start = 0;
    qsizetype i = scanFrom_;
    if (skipLf_ && !pending_.isEmpty()) {
        if (pending_.at(0) == QLatin1Char('\n')) start = i = std::max<qsizetype>(i, 1);
        skipLf_ = false;
    }
    const qsizetype n = pending_.size();
    const QChar* d = pending_.constData();
    for (; i < n; ++i) {
        const QChar c = d[i];
        if (c != QLatin1Char('\n') && c != QLatin1Char('\r')) continue;
        const QString line = pending_.mid(start, i - start);
        if (c == QLatin1Char('\r')) {
            if (i + 1 < n) {
                if (d[i + 1] == QLatin1Char('\n')) ++i;
            } else {
                skipLf_ = true;
            }
        }
        start = i + 1;
        if (onLine_) onLine_(line);
    }
    if (start > 0) pending_.remove(0, start);
    scanFrom_ = pending_.size();
    if (atEnd && !pending_.isEmpty()) {
        const QString last = std::move(pending_);
        pending_.clear();
        scanFrom_ = 0;
        if (onLine_) onLine_(last);
    }
}

void EngineProcess::onFinished(int code, QProcess::ExitStatus status) {
    readOut();
    readErr();
    emitLines(true);
    exitCode_ = status == QProcess::CrashExit ? -code : code;
    ended_ = true;
    if (killing_) {
        // sudo is gone; whatever is left of the group goes with it.
        signalGroup(SIGKILL);
    }
    graceTimer_.reset();
    emit ended();
}

QString EngineProcess::stderrText() const {
    return withoutShellNotices(QString::fromUtf8(err_));
}

QString EngineProcess::withoutShellNotices(const QString& text) {
    static const QRegularExpression shellNotice(QStringLiteral(
        R"(^([^\s:]+: (cannot set terminal process group \(-?\d+\): .*|no job control in this shell)|logout)$)"));
    QStringList kept;
    for (const QString& line : text.split('\n'))
        if (!shellNotice.match(line).hasMatch()) kept << line;
    return kept.join('\n');
}

void EngineProcess::signalGroup(int sig) const {
    signalOwnGroup(static_cast<pid_t>(pid_), ended_, sig);
}

void EngineProcess::killTree() {
    if (pid_ <= 0) return;
    if (!viaSudo_) {
        signalGroup(SIGKILL);
        return;
    }
    if (killing_) return;
    killing_ = true;
    signalGroup(SIGTERM);
    if (ended_) {
        signalGroup(SIGKILL);
        return;
    }
    graceTimer_ = time_.after(kSudoGraceMs, this, [this] { signalGroup(SIGKILL); });
}

QCoro::Task<> EngineProcess::waitEnded() {
    if (ended_) co_return;
    co_await qCoro(this, &EngineProcess::ended);
}

}  // namespace vq::app
