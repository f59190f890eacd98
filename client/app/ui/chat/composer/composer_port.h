#pragma once
// What the composer, find, the model sheet and the recording bar need of the rest of the
// app, and the platform facilities they use, as small interfaces:
//
//   ComposerPort       the chat room service as the composer sees it (ServiceComposerPort)
//   AttachPicker       the gallery and open-files dialogs (QFileDialog in the app)
//   MeetingRecorderPort the meeting recorder (none here until the recorder lands)
//   SpeechRecognizer   dictation (no recogniser is packaged on Linux: unavailable)
//   UploadGatePort     the upload gate's pending approvals
//
// Tests hand in fakes for the recorder, the recogniser and the gate; the service is real.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/ai_records.h"
#include "chat/chat_records.h"
#include "ui/chat/composer/composer_rules.h"

namespace vq::app {
class ChatService;
}

namespace vq::chat {

class ComposerPort : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    struct Thread {
        QString id;
        QString title;
        bool isRoom = false;
        bool guestRoom = false;
        bool guestRemoved = false;
        bool guestHostDown = false;
    };
    virtual std::optional<Thread> current() const = 0;
    // An AI answer runs in the current thread.
    virtual bool busy() const = 0;
    // The current room still waits for an exchange between AIs.
    virtual bool aiQueryPending() const = 0;

    // People first, then bots, of the current room.
    virtual QList<MentionCandidate> mentionTargets() const = 0;

    // The room's AI badge.
    virtual bool aiAssist() const = 0;
    virtual void setAiAssist(bool on) = 0;
    // No AI engine is configured (the service holds a setup notice).
    virtual bool engineOff() const = 0;
    // The configured engine and the current room's pinned and last model.
    virtual ModelRoom modelRoom() const = 0;
    virtual void setThreadModel(const QString& threadId, const QString& tier,
                                const QString& source) = 0;
    virtual void switchModelNow(const QString& threadId, const QString& tier,
                                const QString& source) = 0;

    // Not awaited: the service shows the message and runs the AI turn.
    virtual void send(const QString& text, const QList<app::ChatQuote>& quotes,
                      const QStringList& paths) = 0;
    virtual void stop(const QString& threadId) = 0;
    virtual void deleteThread(const QString& threadId) = 0;
    virtual void retryGuestRoom(const QString& threadId) = 0;
    virtual void log(const QString& line) = 0;

  signals:
    // The service's change notices.
    void changed();
};

// What the service does not hold yet comes in as functions (none: nothing, empty, false).
struct ComposerSeams {
    std::function<QList<MentionCandidate>(const QString& roomId)> mentionTargets;
    std::function<bool(const QString& roomId)> aiQueryPending;
    // Stops the answer in a thread (the AI's own stop by default).
    std::function<void(const QString& threadId)> stop;
    std::function<void(const QString& threadId)> retryGuestRoom;
    // The model ladder's calls (the AI's own by default).
    std::function<void(const QString&threadId, const QString&tier, const QString&source)>
        setThreadModel, switchModelNow;
    std::function<void(const QString& line)> log;
};

class ServiceComposerPort : public ComposerPort {
    Q_OBJECT
  public:
    ServiceComposerPort(app::ChatService& service, ComposerSeams seams = {},
                        QObject* parent = nullptr);

    std::optional<Thread> current() const override;
    bool busy() const override;
    bool aiQueryPending() const override;
    QList<MentionCandidate> mentionTargets() const override;
    bool aiAssist() const override;
    void setAiAssist(bool on) override;
    bool engineOff() const override;
    ModelRoom modelRoom() const override;
    void setThreadModel(const QString& threadId, const QString& tier,
                        const QString& source) override;
    void switchModelNow(const QString& threadId, const QString& tier,
                        const QString& source) override;
    void send(const QString& text, const QList<app::ChatQuote>& quotes,
              const QStringList& paths) override;
    void stop(const QString& threadId) override;
    void deleteThread(const QString& threadId) override;
    void retryGuestRoom(const QString& threadId) override;
    void log(const QString& line) override;

  private:
    app::ChatService& service_;
    ComposerSeams seams_;
};

// ---- platform facilities

class AttachPicker {
  public:
    virtual ~AttachPicker() = default;
    // Several photos or videos; empty when cancelled. Throws with a text on failure.
    virtual QCoro::Task<QStringList> pickMedia(QWidget* parent) = 0;
    // Several files; empty when cancelled.
    virtual QCoro::Task<QStringList> pickFiles(QWidget* parent) = 0;
};

// The open-files dialog for both.
class DialogAttachPicker final : public AttachPicker {
  public:
    QCoro::Task<QStringList> pickMedia(QWidget* parent) override;
    QCoro::Task<QStringList> pickFiles(QWidget* parent) override;
};

class MeetingRecorderPort : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    enum class StartResult { ok, denied, noDevice, engineError };
    virtual bool active() const = 0;
    virtual bool paused() const = 0;
    virtual qint64 elapsedSecs() const = 0;
    virtual int parts() const = 0;
    virtual double level() const = 0;
    virtual QCoro::Task<StartResult> start() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    // The finished file, none when nothing was written.
    virtual QCoro::Task<std::optional<QString>> stop() = 0;
    virtual void cancel() = 0;
  signals:
    void changed();
    // A finished one-hour part (the newest pane takes it).
    void partReady(const QString& path, int part);
};

// Dictation: results of one segment, errors and the recogniser's status.
class SpeechRecognizer : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual bool available() const = 0;
    // Throws with a text when it cannot start.
    virtual void listen(const QString& locale) = 0;
    virtual void stop() = 0;
  signals:
    void result(const QString& words, bool final);
    void error(const QString& message, bool permanent);
    void status(const QString& status);
};

// No speech recogniser exists on this platform, so the composer never shows its voice
// toggle: nothing to listen with or stop.
class NoSpeechRecognizer final : public SpeechRecognizer {
  public:
    bool available() const override { return false; }
    void listen(const QString&) override {}
    void stop() override {}
};

class UploadGatePort : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual QList<UploadAsk> pending() const = 0;
    virtual void decide(const QString& id, bool allow) = 0;
    virtual void decideAll(bool allow) = 0;
  signals:
    void changed();
};

}  // namespace vq::chat
