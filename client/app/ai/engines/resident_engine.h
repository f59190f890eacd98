#pragma once
// A resident engine: one AI tool process that stays alive for a thread and takes turn
// after turn on its standard input, so a follow-up costs one line instead of a login
// shell, a tool start and the whole conversation.
//
//   start ──▶ handshake ──▶ idle ⇄ busy (runTurn) ──▶ dead (exit, end of output, a
//   failed write, close)
//
// Standard output is cut into lines; each goes through the line router: the protocol
// takes its own messages (control responses, codex replies and server requests), the
// rest feeds the turn's parser. A turn ends when the parser says so, and never waits
// past the death of its process.
//
// Everything runs on the event loop. Engines are shared (the pool and a running turn
// both hold one); a waiter always resumes on a later loop turn, so an engine is never
// let go inside its own process's handler.
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringDecoder>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ai/engines/one_shot.h"
#include "ai/run/engine_process.h"
#include "util/app_time.h"
#include "util/task_scope.h"

namespace vq::app {

class AiStreamParser;
class ResidentProtocol;

class ResidentEngine : public QObject, public std::enable_shared_from_this<ResidentEngine> {
    Q_OBJECT
  public:
    using LogFn = std::function<void(const QString&)>;
    using SpawnFn = std::function<std::unique_ptr<EngineProcess>()>;
    // Ends a process and everything it started.
    using KillFn = std::function<void(EngineProcess&)>;
    // Writes to the engine's standard input; false with the reason on failure.
    using WriteFn = std::function<bool(const QByteArray&, QString*)>;

    static constexpr qsizetype kStderrTail = 4000;
    static constexpr qint64 kCloseGraceMs = 5000;

    // Spawns the process, builds the engine and runs the protocol's handshake; the ready
    // engine, or an AiError (the start logged, the process killed).
    static QCoro::Task<std::shared_ptr<ResidentEngine>> start(
        AppTime& time, QString signature, LogFn log, SpawnFn spawn, QString threadId,
        std::unique_ptr<ResidentProtocol> proto);
    // An engine without a process whose input goes to `write` (the routers' fuzzing and
    // unit tests feed it lines through routeLine()).
    static std::shared_ptr<ResidentEngine> detached(AppTime& time, QString threadId,
                                                    std::unique_ptr<ResidentProtocol> proto,
                                                    LogFn log, WriteFn write);
    ~ResidentEngine() override;

    // Sends the prompt and waits for the turn's end; progress after every line that
    // changed the parser. Fails (AiError) on a dead or busy engine or a failed write.
    QCoro::Task<> runTurn(QString prompt, AiStreamParser& parser, std::function<void()> onChange);
    // Switches the model in the running process; false: a new engine is needed.
    QCoro::Task<bool> setModel(QString model);
    // Ends the engine: with `force` its process group is killed at once; otherwise its
    // standard input closes and it gets 5 s before the kill. Returns without waiting.
    QCoro::Task<> close(bool force = false, KillFn kill = {});

    void touch();
    // The tail of standard error, trimmed, without a login shell's notices.
    QString stderrText() const;

    // The line router: every standard-output line comes through here.
    void routeLine(const QString& line);

    // ---- state
    const QString& threadId() const { return threadId_; }
    const QString& signature() const { return signature_; }
    ResidentProtocol& protocol() { return *proto_; }
    bool dead() const { return dead_; }
    bool busy() const { return turn_ != nullptr; }
    std::optional<int> exitCode() const { return exitCode_; }
    int turns() const { return turns_; }
    qint64 lastUsed() const { return lastUsed_; }
    const std::optional<QString>& model() const { return model_; }
    // The model the engine was started with (no switch, no log line).
    void recordModel(std::optional<QString> model) { model_ = std::move(model); }
    qint64 pid() const { return process_ ? process_->pid() : 0; }
    EngineProcess* process() const { return process_.get(); }
    AppTime& time() { return time_; }
    const LogFn& log() const { return log_; }

    // What the turn machinery keeps with the engine: how many messages of the thread
    // it has seen, the answer it last gave (as a stable message key), the last preamble
    // sent and how often in a row it repeated.
    struct Bookkeeping {
        qint64 since = 0;
        QString lastAnswer;
        std::optional<QString> lastPreamble;
        int repeats = 0;
        // The name its rule hook's calls carry ("" without a hook).
        QString hookRun;
    };
    Bookkeeping book;

    // ---- for the protocols
    // Writes one line (a line feed is added); a failure marks the engine dead.
    bool writeLine(const QByteArray& line, QString* error = nullptr);
    // Hands a line to the current turn as if the process had printed it.
    void deliverToTurn(const QString& line);
    // Claude's control requests waiting for their response.
    QHash<QString, std::shared_ptr<OneShot<bool>>>& pendingControl() { return pendingControl_; }
    int nextRequestNumber() { return ++requestCounter_; }

  private:
    struct Turn {
        AiStreamParser* parser;
        std::function<void()> onChange;
        std::shared_ptr<OneShot<bool>> end;
    };

    ResidentEngine(AppTime& time, QString threadId, std::unique_ptr<ResidentProtocol> proto,
                   LogFn log);
    void attach(std::unique_ptr<EngineProcess> process);
    void takeStderr(const QByteArray& chunk);
    void onEnded();
    // An end between turns that no close asked for: said once, with how the process
    // ended and what it last wrote on standard error.
    void logUnaskedEnd();
    void markDead() { dead_ = true; }
    void finishTurn();
    void kill(const KillFn& fn);
    // Keeps the engine (whoever else lets it go) until its process ends, killing it if
    // the grace passes first.
    void killAfterGrace(KillFn fn);

    AppTime& time_;
    QString threadId_;
    QString signature_;
    std::unique_ptr<ResidentProtocol> proto_;
    LogFn log_;
    // A protocol's or a progress consumer's failure: said, once a minute per text.
    ThrottledLog failures_{time_, [this](const QString& line) {
                               if (log_) log_(line);
                           }};
    WriteFn write_;
    std::unique_ptr<EngineProcess> process_;
    QStringDecoder errDecoder_{QStringDecoder::Utf8};
    QString stderrTail_;
    bool dead_ = false;
    // The handshake is done: the engine waits for turns.
    bool serving_ = false;
    bool outputCancelled_ = false;
    bool closeLogged_ = false;
    std::optional<int> exitCode_;
    std::unique_ptr<AppTimer> graceTimer_;
    // What keeps the engine during its grace (a child of the application); gone once
    // the process ended.
    QPointer<QObject> graceKeeper_;
    int turns_ = 0;
    qint64 lastUsed_ = 0;
    std::optional<QString> model_;
    QHash<QString, std::shared_ptr<OneShot<bool>>> pendingControl_;
    int requestCounter_ = 0;
    std::unique_ptr<Turn> turn_;
};

}  // namespace vq::app
