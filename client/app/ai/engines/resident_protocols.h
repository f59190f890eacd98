#pragma once
// The three line protocols a resident engine speaks:
//   claude/stream-json  a {"type":"user"} line per turn; set_model as a control request
//   agy/stream-json     an {"event":"user"} line per turn; no model switch
//   codex/app-server    JSON-RPC: initialize, initialized, thread/start, then turn/start
//                       per turn; the server's approval requests answered at once
//
// consume() takes the lines that are the protocol's own business (responses, server
// requests) out of the stream before the turn's parser sees it.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "ai/engine/ai_engine.h"
#include "ai/engines/one_shot.h"

namespace vq::app {

class ResidentEngine;

class ResidentProtocol {
  public:
    virtual ~ResidentProtocol() = default;
    // "claude/stream-json", "codex/app-server" or "agy/stream-json".
    virtual QString name() const = 0;
    virtual QCoro::Task<> handshake(ResidentEngine&) { co_return; }
    // The lines that carry one turn's prompt (AiError when no turn can be sent).
    virtual QList<QByteArray> encodeTurn(const QString& prompt) = 0;
    // True when the line was a protocol message that must not reach the turn.
    virtual bool consume(ResidentEngine&, const QString&) { return false; }
    virtual QCoro::Task<bool> setModel(ResidentEngine&, QString) { co_return false; }
    // The process exited with `code`: whatever still waits for an answer gives up.
    virtual void processExited(ResidentEngine&, int) {}
};

class ClaudeResidentProtocol final : public ResidentProtocol {
  public:
    static constexpr qint64 kSetModelWaitMs = 2000;
    QString name() const override { return QStringLiteral("claude/stream-json"); }
    QList<QByteArray> encodeTurn(const QString& prompt) override;
    bool consume(ResidentEngine& engine, const QString& line) override;
    QCoro::Task<bool> setModel(ResidentEngine& engine, QString model) override;
};

class AgyResidentProtocol final : public ResidentProtocol {
  public:
    QString name() const override { return QStringLiteral("agy/stream-json"); }
    QList<QByteArray> encodeTurn(const QString& prompt) override;
};

class CodexAppServerProtocol final : public ResidentProtocol {
  public:
    using Json = nlohmann::ordered_json;
    static constexpr qint64 kInitializeMs = 12000;
    static constexpr qint64 kThreadStartMs = 20000;

    // `model` sets the reasoning effort when it is one of codex's choices.
    CodexAppServerProtocol(std::optional<QString> cwd, std::optional<QString> model);
    // Ends the calls still waiting: each fails with "engine stopped" once it resumes,
    // without touching the engine or this protocol again.
    ~CodexAppServerProtocol() override;

    QString name() const override { return QStringLiteral("codex/app-server"); }
    QCoro::Task<> handshake(ResidentEngine& engine) override;
    QList<QByteArray> encodeTurn(const QString& prompt) override;
    bool consume(ResidentEngine& engine, const QString& line) override;
    QCoro::Task<bool> setModel(ResidentEngine& engine, QString model) override;
    void processExited(ResidentEngine& engine, int code) override;

    // One request and its reply object; fails when the process exits first, the limit
    // passes or the engine goes.
    QCoro::Task<Json> call(ResidentEngine& engine, QString method, Json params, qint64 limitMs);

    // The answer a server request gets: the result, or none for a method we do not
    // serve (answered with error -32601).
    static std::optional<Json> autoAnswer(const QString& method, const Json& params);

    const std::optional<QString>& threadId() const { return threadId_; }
    const std::optional<QString>& effort() const { return effort_; }
    qint64 lastRequestId() const { return nextId_; }

  private:
    struct Outcome {
        std::optional<Json> reply;
        std::optional<int> exitCode;
    };
    void answerServerRequest(ResidentEngine& engine, const Json& request);

    std::optional<QString> cwd_;
    std::optional<QString> effort_;
    std::optional<QString> threadId_;
    qint64 nextId_ = 0;
    QHash<qint64, std::shared_ptr<OneShot<Outcome>>> pending_;
    // False once this protocol (with its engine) is gone: a call resumed after that
    // leaves at once.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The id of the turn/start being served: an error answering it ends the turn.
    std::optional<qint64> turnRequestId_;
};

// The protocol of a resident mode (none for ResidentMode::none).
std::unique_ptr<ResidentProtocol> residentProtocolFor(ResidentMode mode,
                                                      const std::optional<QString>& cwd,
                                                      const std::optional<QString>& model);

// The argument list a resident engine of `spec` is started with (the model is added
// at the start); `extra` follows claude's list (no-exec and rule-hook arguments).
QStringList residentArgv(const AiEngineSpec& spec, const QStringList& extra);

}  // namespace vq::app
