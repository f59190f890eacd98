#pragma once
// What an engine run gives back, and the failures a turn tells apart: a setup message
// for the user (engine missing or crashed, custom command empty), a guarded run this
// engine cannot hold, a room host that has no warm session for a follow-up, and every
// other failure as a plain text.
#include <QList>
#include <QString>

#include <exception>
#include <optional>
#include <string>

#include "chat/ai_records.h"

namespace vq::app {

struct AiResult {
    QString text;
    QList<AiAction> actions;
    std::optional<QString> model;
    std::optional<QString> sessionId;
    bool stopped = false;
};

// The mark a stopped answer ends with.
inline constexpr const char* kStoppedMark = "⏹ 중단됨";

// What a stopped run answers: what came so far, marked as stopped.
inline AiResult stoppedResult(const QString& answer, QList<AiAction> actions = {}) {
    AiResult out;
    const QString mark = QString::fromUtf8(kStoppedMark);
    out.text = answer.isEmpty() ? mark : answer + QStringLiteral("\n\n") + mark;
    out.actions = std::move(actions);
    out.stopped = true;
    return out;
}

// An error whose text is the whole message.
class AiError : public std::exception {
  public:
    explicit AiError(QString message)
        : message_(std::move(message)), utf8_(message_.toUtf8().toStdString()) {}
    const QString& message() const { return message_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

  private:
    QString message_;
    std::string utf8_;
};

// The user must set something up before the engine can run; shown as "ℹ️ " + message.
class ChatSetupNeeded : public AiError {
  public:
    using AiError::AiError;
};

// A run another account asked for that could not be held to its guard here: it did not
// run. The room is told why; nothing is for the user to set up, nothing is remembered.
class GuardRefused : public AiError {
  public:
    using AiError::AiError;
};

// The host a run was sent to answered with an error status: the status and one short
// clean line of what it answered. The message is as the log keeps it ("공유 AI 오류
// <status>: <line>"); the user reads it in the app's language.
class HostRunRefused : public AiError {
  public:
    HostRunRefused(int status, const QString& said)
        : AiError(QString::fromUtf8("공유 AI 오류 ") + QString::number(status) +
                  QStringLiteral(": ") + said),
          status_(status),
          said_(said) {}
    int status() const { return status_; }
    const QString& said() const { return said_; }

  private:
    int status_;
    QString said_;
};

// The room host has no session for a warm follow-up: run again with the full prompt.
class RemoteColdRequired : public AiError {
  public:
    RemoteColdRequired() : AiError(QStringLiteral("cold_required")) {}
};

// Memory is too low for another resident engine.
class ResidentMemoryLow : public AiError {
  public:
    using AiError::AiError;
};

}  // namespace vq::app
