#pragma once
// Dictation into the composer: while the user holds the voice bar, the recogniser
// writes what it hears after the text gathered so far; segments that the recogniser
// ends on pauses or transient errors restart after 120 ms (at most 120 times per hold);
// releasing stops after 1 s (late words still come) and sends 1.5 s later unless a
// final result sent already. Every delayed step belongs to a generation and does
// nothing once a newer one began (a manual send, a toggle). Voice mode is a preference
// kept in "vq_chat_voice_mode" ("1" on); without a recogniser it stays off.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "i18n/tr.h"

namespace vq::app {
class AppTime;
class AppTimer;
}  // namespace vq::app

namespace vq::chat {

class SpeechRecognizer;

class VoiceDictation : public QObject {
    Q_OBJECT
  public:
    struct Hooks {
        std::function<QString()> text;              // the composer's text
        std::function<void(const QString&)> write;  // the composer's write
        std::function<void()> send;                 // the composer's send
        std::function<AppLang()> language;
    };
    VoiceDictation(SpeechRecognizer& recognizer, app::AppTime& time, QString prefFile, Hooks hooks,
                   QObject* parent = nullptr);
    ~VoiceDictation() override;

    static constexpr int kMaxRestarts = 120;

    bool available() const;
    bool voiceMode() const { return voiceMode_; }
    bool holding() const { return holding_; }
    bool listening() const { return listening_; }
    int restarts() const { return restarts_; }
    QString partial() const { return partial_; }

    // At pane start: voice mode from the preference when a recogniser exists.
    void init();
    void toggle();
    // Pointer down, up (sending) and cancel (no send).
    void press();
    void release(bool autoSend = true);
    // A send from the composer: every pending step is dropped.
    void reset();

  signals:
    void changed();

  private:
    bool loadPref() const;
    void savePref(bool on) const;
    void listenSegment();
    void restartSegment();
    void onResult(const QString& words, bool final);
    void onError(const QString& message, bool permanent);
    void onStatus(const QString& status);

    SpeechRecognizer& recognizer_;
    app::AppTime& time_;
    QString prefFile_;
    Hooks hooks_;
    bool voiceMode_ = false;
    bool holding_ = false;
    bool listening_ = false;
    bool pendingSend_ = false;
    int restarts_ = 0;
    int listenGen_ = 0;
    int sendGen_ = 0;
    int segmentGen_ = -1;
    QString partial_;
    QString base_;
    QString segment_;
    std::unique_ptr<app::AppTimer> restartTimer_;
    std::unique_ptr<app::AppTimer> stopTimer_;
    std::unique_ptr<app::AppTimer> sendTimer_;
};

}  // namespace vq::chat
