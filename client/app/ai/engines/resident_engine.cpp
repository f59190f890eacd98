#include "ai/engines/resident_engine.h"

#include <QCoreApplication>

#include "ai/engine/stream_parsers.h"
#include "ai/engines/resident_protocols.h"
#include "ai/run/ai_result.h"

namespace vq::app {

namespace {

QString boolText(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// Holds an engine for as long as it lives.
class EngineKeeper final : public QObject {
  public:
    EngineKeeper(std::shared_ptr<ResidentEngine> engine, QObject* parent)
        : QObject(parent), engine_(std::move(engine)) {}

  private:
    std::shared_ptr<ResidentEngine> engine_;
};

QString errorText(const std::exception& e) {
    if (const auto* ai = dynamic_cast<const AiError*>(&e)) return ai->message();
    return QString::fromUtf8(e.what());
}

}  // namespace

ResidentEngine::ResidentEngine(AppTime& time, QString threadId,
                               std::unique_ptr<ResidentProtocol> proto, LogFn log)
    : time_(time),
      threadId_(std::move(threadId)),
      proto_(std::move(proto)),
      log_(std::move(log)),
      lastUsed_(time.monotonicMs()) {}

ResidentEngine::~ResidentEngine() {
    // The process (and its group) goes with the engine: EngineProcess kills what still
    // runs when it is destroyed.
    if (process_) process_->disconnect(this);
}

void ResidentEngine::attach(std::unique_ptr<EngineProcess> process) {
    process_ = std::move(process);
    EngineProcess* p = process_.get();
    p->setLineHandler([this](const QString& line) { routeLine(line); });
    p->setStderrHandler([this](const QByteArray& chunk) { takeStderr(chunk); });
    connect(p, &EngineProcess::ended, this, &ResidentEngine::onEnded);
    connect(p, &EngineProcess::writeFailed, this, [this](const QString&) {
        // Input the engine no longer takes: whatever it says now belongs to no turn.
        markDead();
        finishTurn();
    });
    write_ = [p](const QByteArray& data, QString* error) { return p->writeData(data, error); };
}

QCoro::Task<std::shared_ptr<ResidentEngine>> ResidentEngine::start(
    AppTime& time, QString signature, LogFn log, SpawnFn spawn, QString threadId,
    std::unique_ptr<ResidentProtocol> proto) {
    if (!proto) proto = std::make_unique<ClaudeResidentProtocol>();
    std::unique_ptr<EngineProcess> process = spawn();
    if (!process || process->pid() <= 0 || process->hasEnded())
        throw AiError(QStringLiteral("stdio is not connected"));
    std::shared_ptr<ResidentEngine> engine(
        new ResidentEngine(time, std::move(threadId), std::move(proto), std::move(log)));
    engine->signature_ = std::move(signature);
    engine->attach(std::move(process));
    if (engine->log_)
        engine->log_(QStringLiteral("resident: 스레드 ") + engine->threadId_ +
                     QStringLiteral(" 엔진 기동 pid=") + QString::number(engine->pid()) +
                     QStringLiteral(" proto=") + engine->proto_->name());
    std::optional<QString> failure;
    try {
        co_await engine->proto_->handshake(*engine);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure) {
        QString line = QStringLiteral("resident: 스레드 ") + engine->threadId_ +
                       QStringLiteral(" 핸드셰이크 실패 (") + *failure + u')';
        const QString err = engine->stderrText();
        if (!err.isEmpty()) line += QStringLiteral(" err=\"") + err.left(200) + u'"';
        if (engine->log_) engine->log_(line);
        co_await engine->close(true);
        throw AiError(*failure);
    }
    engine->serving_ = true;
    co_return engine;
}

std::shared_ptr<ResidentEngine> ResidentEngine::detached(AppTime& time, QString threadId,
                                                         std::unique_ptr<ResidentProtocol> proto,
                                                         LogFn log, WriteFn write) {
    std::shared_ptr<ResidentEngine> engine(
        new ResidentEngine(time, std::move(threadId), std::move(proto), std::move(log)));
    engine->write_ = std::move(write);
    return engine;
}

void ResidentEngine::takeStderr(const QByteArray& chunk) {
    stderrTail_ += errDecoder_.decode(chunk);
    if (stderrTail_.size() > kStderrTail) stderrTail_.remove(0, stderrTail_.size() - kStderrTail);
}

QString ResidentEngine::stderrText() const {
    return EngineProcess::withoutShellNotices(stderrTail_).trimmed();
}

void ResidentEngine::touch() {
    lastUsed_ = time_.monotonicMs();
}

void ResidentEngine::onEnded() {
    markDead();
    exitCode_ = process_ ? process_->exitCode() : -1;
    graceTimer_.reset();
    // Let go on a later loop turn: this runs inside the process's own handler.
    if (graceKeeper_) graceKeeper_->deleteLater();
    proto_->processExited(*this, *exitCode_);
    // Nobody asked for this end and no turn will say it: the pool would only find a dead
    // engine at the next turn and start another without a word.
    if (serving_ && !turn_ && !outputCancelled_) logUnaskedEnd();
    finishTurn();
}

void ResidentEngine::logUnaskedEnd() {
    if (closeLogged_ || !log_) return;
    closeLogged_ = true;
    const int code = exitCode_.value_or(-1);
    QString line = QStringLiteral("resident: 스레드 ") + threadId_ +
                   QStringLiteral(" 엔진 종료 (요청 없이, pid=") + QString::number(pid()) +
                   (code < 0 ? QStringLiteral(", signal=") + QString::number(-code)
                             : QStringLiteral(", exit=") + QString::number(code)) +
                   QStringLiteral(", turns=") + QString::number(turns_) +
                   QStringLiteral(", 유휴 ") +
                   QString::number((time_.monotonicMs() - lastUsed_) / 1000) + QStringLiteral("s)");
    const QString err = stderrText();
    if (!err.isEmpty()) line += QStringLiteral(" err=\"") + err.right(300) + u'"';
    log_(line);
}

void ResidentEngine::finishTurn() {
    if (dead_) {
        // No answer can come any more.
        const auto waiting = pendingControl_;
        for (const auto& shot : waiting) shot->set(false);
    }
    if (!turn_) return;
    std::unique_ptr<Turn> t = std::move(turn_);
    t->end->set(true);
}

bool ResidentEngine::writeLine(const QByteArray& line, QString* error) {
    QString why;
    if (dead_ || !write_ || !write_(line + '\n', &why)) {
        if (why.isEmpty()) why = QStringLiteral("the engine is dead");
        if (error) *error = why;
        markDead();
        return false;
    }
    return true;
}

void ResidentEngine::routeLine(const QString& line) {
    if (outputCancelled_) return;
    try {
        if (proto_->consume(*this, line)) return;
    } catch (const std::exception& e) {
        // A line the protocol cannot take never reaches the turn.
        failures_.log(QStringLiteral("resident engine: a line does not read: ") +
                      QString::fromUtf8(e.what()));
        return;
    }
    deliverToTurn(line);
}

void ResidentEngine::deliverToTurn(const QString& line) {
    if (!turn_) return;
    try {
        Turn* t = turn_.get();
        if (t->parser->feed(line) && t->onChange) t->onChange();
        if (turn_.get() == t && t->parser->done()) finishTurn();
    } catch (const std::exception& e) {
        // A progress consumer's failure never takes the engine down.
        failures_.log(QStringLiteral("resident engine: the turn's progress failed: ") +
                      QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> ResidentEngine::runTurn(QString prompt, AiStreamParser& parser,
                                      std::function<void()> onChange) {
    if (dead_) throw AiError(QStringLiteral("resident engine is dead"));
    if (turn_) throw AiError(QStringLiteral("resident engine is busy"));
    touch();
    // Encoded first: a protocol that cannot send a turn fails before one exists.
    const QList<QByteArray> lines = proto_->encodeTurn(prompt);
    auto end = std::make_shared<OneShot<bool>>();
    turn_ = std::make_unique<Turn>(Turn{&parser, std::move(onChange), end});
    for (const QByteArray& line : lines) {
        QString error;
        if (!writeLine(line, &error)) {
            turn_.reset();
            throw AiError(QStringLiteral("resident engine stdin closed: ") + error);
        }
    }
    // Keeps the engine while the turn runs, whatever the pool does meanwhile.
    auto self = shared_from_this();
    co_await waitShot(end, time_, std::nullopt, this);
    ++turns_;
    touch();
}

QCoro::Task<bool> ResidentEngine::setModel(QString model) {
    if (dead_) co_return false;
    if (model_ && *model_ == model) co_return true;
    auto self = shared_from_this();
    const bool ok = co_await proto_->setModel(*this, model);
    if (ok) {
        model_ = model;
        if (log_)
            log_(QStringLiteral("resident: 스레드 ") + threadId_ + QStringLiteral(" 모델 → ") +
                 model + QStringLiteral(" (set_model, 같은 pid=") + QString::number(pid()) + u')');
    } else if (log_) {
        log_(QStringLiteral("resident: 스레드 ") + threadId_ + QStringLiteral(" set_model ") +
             model + QStringLiteral(" 실패/무응답 — 콜드로 간다"));
    }
    co_return ok;
}

void ResidentEngine::kill(const KillFn& fn) {
    if (!process_) return;
    if (fn)
        fn(*process_);
    else
        process_->killTree();
}

void ResidentEngine::killAfterGrace(KillFn fn) {
    // The keeper, not a wait of the engine's own, holds it: a child of the application,
    // it goes (and the engine with it, its process group killed) at the latest when the
    // application does, even if the event loop never turns again after the exit.
    graceKeeper_ = new EngineKeeper(shared_from_this(), QCoreApplication::instance());
    graceTimer_ = time_.after(kCloseGraceMs, this, [this, fn = std::move(fn)] {
        graceTimer_.reset();
        kill(fn);
    });
}

QCoro::Task<> ResidentEngine::close(bool force, KillFn killFn) {
    const bool wasDead = dead_;
    if (wasDead && !turn_ && !force) co_return;
    markDead();
    finishTurn();
    if (force) {
        // The whole group goes, whatever the engine left running in the room folder.
        kill(killFn);
    } else if (!wasDead && process_) {
        process_->closeStdin();
        killAfterGrace(std::move(killFn));
    }
    outputCancelled_ = true;
    if (!closeLogged_ && log_) {
        closeLogged_ = true;
        log_(QStringLiteral("resident: 스레드 ") + threadId_ +
             QStringLiteral(" 엔진 종료 (force=") + boolText(force) + QStringLiteral(", turns=") +
             QString::number(turns_) + u')');
    }
    co_return;
}

}  // namespace vq::app
