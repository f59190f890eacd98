#include "ui/chat_font_prefs.h"

#include "util/app_paths.h"

#include <cmath>

#include "ui/kit_texts.h"

namespace vq {

ChatFontPrefs::ChatFontPrefs(const QString& directory, QObject* parent)
    : VqPrefs(directory, QStringLiteral("chat_font_prefs.json"), parent) {}

ChatFontPrefs& ChatFontPrefs::instance() {
    // Built on first use and destroyed after main() returns, once every window that
    // listens to it is gone (it holds no timer, thread or child).
    static ChatFontPrefs prefs(app::appDir());
    return prefs;
}

void ChatFontPrefs::load() {
    const auto stored = loadOnce("scale");
    if (!stored || !stored->is_number()) return;
    const double scale = stored->get<double>();
    if (!(scale >= kSteps.front() && scale <= kSteps.back())) return;
    if (scale == value_) return;
    value_ = scale;
    emit changed();
}

int ChatFontPrefs::stepIndex() const {
    int best = 0;
    for (int i = 1; i < static_cast<int>(kSteps.size()); ++i)
        if (std::abs(kSteps[i] - value_) < std::abs(kSteps[best] - value_)) best = i;
    return best;
}

QString ChatFontPrefs::label() const {
    return vq::tr(kit_texts::kChatFontSteps[stepIndex()]);
}

QString ChatFontPrefs::summary() const {
    return QString::number(std::lround(value_ * 100)) + QStringLiteral("% · ") + label();
}

void ChatFontPrefs::setStep(int index) {
    if (index < 0 || index >= static_cast<int>(kSteps.size())) return;
    if (kSteps[index] == value_) return;
    value_ = kSteps[index];
    emit changed();
    save();
}

bool ChatFontPrefs::save() {
    return store("scale", value_);
}

}  // namespace vq
