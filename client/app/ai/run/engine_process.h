#pragma once
// One engine child process: started in a session of its own so that a stop reaches
// everything it started, its standard output decoded as UTF-8 across reads and cut
// into lines at "\n", "\r\n" or "\r", its standard error kept as text.
//
// Life of a process: start() → lines arrive through the line handler → the child ends
// (ended(); exit code, negative for a signal) → its owner drops it. killTree() may come
// at any point after start().
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "util/app_time.h"

namespace vq::app {

class EngineProcess : public QObject {
    Q_OBJECT
  public:
    // Under sudo the command may sit in a session of its own (sudo's pseudo-terminal), out
    // of reach of our group: it gets a SIGTERM that sudo passes on, and the group a SIGKILL
    // once sudo is gone or after this grace.
    static constexpr qint64 kSudoGraceMs = 3000;

    explicit EngineProcess(AppTime& time, QObject* parent = nullptr);
    ~EngineProcess() override;

    void setLineHandler(std::function<void(const QString&)> fn) { onLine_ = std::move(fn); }
    // False when the program could not be started (startError() says why).
    bool start(const QString& program, const QStringList& args, const QProcessEnvironment& env,
               const QString& cwd, bool viaSudo);
    QString startError() const { return startError_; }
    // Writes the prompt and closes standard input, so that the engine starts its turn.
    void writeAndClose(const QByteArray& data);
    // A resident engine's standard input stays open: lines go in one by one. False (and
    // why in `error`) when the process no longer takes input; a failure later, when the
    // pipe is written, comes as writeFailed(). Never raises SIGPIPE.
    bool writeData(const QByteArray& data, QString* error);
    void closeStdin();
    // Standard error as it arrives, instead of kept whole (a long-lived engine keeps only
    // a tail of it).
    void setStderrHandler(std::function<void(const QByteArray&)> fn) { onErr_ = std::move(fn); }

    // A folder of the run (its temporary folder), removed with the process object.
    void keepUntilGone(std::unique_ptr<QTemporaryDir> dir) { runTmp_ = std::move(dir); }

    qint64 pid() const { return pid_; }
    bool hasEnded() const { return ended_; }
    // The exit code; a death by signal n is −n.
    int exitCode() const { return exitCode_; }
    // Standard error, without the notices a login shell prints when it has no terminal.
    QString stderrText() const;
    static QString withoutShellNotices(const QString& text);

    // Ends the process and everything in its process group. Once the process has ended,
    // only what is left of its own group: a group whose number another process has taken
    // since (the pid space wraps) is never signalled.
    void killTree();
    QCoro::Task<> waitEnded();

  signals:
    void ended();
    void writeFailed(const QString& error);

  private:
    void readOut();
    void readErr();
    void emitLines(bool atEnd);
    void onFinished(int code, QProcess::ExitStatus status);
    // Signals the process group, unless its number belongs to another process now.
    void signalGroup(int sig) const;

    AppTime& time_;
    QProcess proc_;
    std::function<void(const QString&)> onLine_;
    std::function<void(const QByteArray&)> onErr_;
    QStringDecoder decoder_{QStringDecoder::Utf8};
    QString pending_;
    qsizetype scanFrom_ = 0;
    bool skipLf_ = false;  // a "\r" ended the last line; a "\n" right after it is its pair
    QByteArray err_;
    qint64 pid_ = 0;
    bool viaSudo_ = false;
    bool ended_ = false;
    bool killing_ = false;
    int exitCode_ = 0;
    QString startError_;
    std::unique_ptr<AppTimer> graceTimer_;
    std::unique_ptr<QTemporaryDir> runTmp_;
};

}  // namespace vq::app
