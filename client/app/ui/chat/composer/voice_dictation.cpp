#include "ui/chat/composer/voice_dictation.h"

#include <QFile>

#include "ui/chat/composer/composer_port.h"
#include "ui/chat/composer/composer_rules.h"
#include "util/app_time.h"

namespace vq::chat {

VoiceDictation::VoiceDictation(SpeechRecognizer& recognizer, app::AppTime& time, QString prefFile,
                               Hooks hooks, QObject* parent)
    : QObject(parent),
      recognizer_(recognizer),
      time_(time),
      prefFile_(std::move(prefFile)),
      hooks_(std::move(hooks)) {
    connect(&recognizer_, &SpeechRecognizer::result, this, &VoiceDictation::onResult);
    connect(&recognizer_, &SpeechRecognizer::error, this, &VoiceDictation::onError);
    connect(&recognizer_, &SpeechRecognizer::status, this, &VoiceDictation::onStatus);
}

VoiceDictation::~VoiceDictation() {
    if (listening_) recognizer_.stop();
}

bool VoiceDictation::available() const {
    return recognizer_.available();
}

void VoiceDictation::init() {
    if (!available()) return;
    if (loadPref()) {
        voiceMode_ = true;
        emit changed();
    }
}

bool VoiceDictation::loadPref() const {
    QFile f(prefFile_);
    if (!f.open(QIODevice::ReadOnly)) return false;
    return f.readAll().trimmed() == "1";
}

void VoiceDictation::savePref(bool on) const {
    QFile f(prefFile_);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(on ? "1" : "0");
}

void VoiceDictation::toggle() {
    holding_ = false;
    ++listenGen_;
    segment_.clear();
    if (listening_) recognizer_.stop();
    voiceMode_ = !voiceMode_;
    listening_ = false;
    partial_.clear();
    savePref(voiceMode_);
    emit changed();
}

void VoiceDictation::press() {
    if (!available() || holding_) return;
    holding_ = true;
    restarts_ = 0;
    ++listenGen_;
    ++sendGen_;
    base_ = hooks_.text();
    listening_ = true;
    partial_.clear();
    segment_.clear();
    emit changed();
    listenSegment();
}

void VoiceDictation::listenSegment() {
    segmentGen_ = listenGen_;
    try {
        recognizer_.listen(speechLocale(hooks_.language ? hooks_.language() : currentLang()));
    } catch (const std::exception&) {
        if (holding_) restartSegment();
    }
}

void VoiceDictation::restartSegment() {
    if (!holding_) return;
    if (++restarts_ > kMaxRestarts) {
        holding_ = false;
        listening_ = false;
        emit changed();
        return;
    }
    base_ = hooks_.text();
    partial_.clear();
    segment_.clear();
    restartTimer_ = time_.after(120, this, [this] {
        restartTimer_.reset();
        if (holding_) listenSegment();
    });
}

void VoiceDictation::onResult(const QString& words, bool final) {
    if (segmentGen_ != listenGen_) return;
    // A shorter result never shrinks what is shown.
    if (words.size() >= segment_.size()) segment_ = words;
    partial_ = segment_;
    const bool gap = !base_.isEmpty() && !base_.endsWith(u' ');
    hooks_.write(base_ + (gap ? QStringLiteral(" ") : QString()) + segment_);
    emit changed();
    if (final && pendingSend_) {
        pendingSend_ = false;
        ++sendGen_;
        hooks_.send();
    }
}

void VoiceDictation::onError(const QString& message, bool permanent) {
    if (transientSpeechError(message, permanent) && holding_) {
        restartSegment();
        return;
    }
    holding_ = false;
    listening_ = false;
    emit changed();
}

void VoiceDictation::onStatus(const QString& status) {
    if (status != QStringLiteral("done") && status != QStringLiteral("notListening")) return;
    if (holding_) {
        restartSegment();
        return;
    }
    listening_ = false;
    emit changed();
}

void VoiceDictation::release(bool autoSend) {
    holding_ = false;
    const int lg = listenGen_;
    const int sg = sendGen_;
    pendingSend_ = autoSend;
    stopTimer_ = time_.after(1000, this, [this, lg, sg, autoSend] {
        stopTimer_.reset();
        if (lg != listenGen_ || sg != sendGen_) return;
        recognizer_.stop();
        listening_ = false;
        emit changed();
        if (!autoSend) return;
        sendTimer_ = time_.after(1500, this, [this, lg, sg] {
            sendTimer_.reset();
            if (!pendingSend_ || lg != listenGen_ || sg != sendGen_) return;
            pendingSend_ = false;
            hooks_.send();
        });
    });
}

void VoiceDictation::reset() {
    ++listenGen_;
    partial_.clear();
    base_.clear();
    segment_.clear();
    pendingSend_ = false;
    ++sendGen_;
    if (holding_ || listening_) {
        holding_ = false;
        listening_ = false;
        recognizer_.stop();
    }
}

}  // namespace vq::chat
