#pragma once
// Text size of the chat pane: a scale chosen in six steps, kept in
// "chat_font_prefs.json" ({"scale":1.15}). Every step change is saved at once.
//
//   auto& font = ChatFontPrefs::instance();
//   font.load();
//   plusButton->setEnabled(font.canIncrease());
//   QObject::connect(plusButton, &QPushButton::clicked, &font, &ChatFontPrefs::increase);
//   sizeLabel->setText(font.summary());   // "115% · Large"

#include <QString>

#include <array>

#include "ui/prefs_file.h"

namespace vq {

class ChatFontPrefs : public VqPrefs {
    Q_OBJECT
  public:
    static constexpr std::array<double, 6> kSteps{0.85, 0.92, 1.0, 1.15, 1.3, 1.5};
    static constexpr double kDefault = 1.0;

    explicit ChatFontPrefs(const QString& directory, QObject* parent = nullptr);
    static ChatFontPrefs& instance();

    double value() const { return value_; }

    // The first call reads the file; a stored number within [0.85, 1.5] is taken as it
    // is, even between steps; anything else keeps the default.
    void load();

    // The step nearest to the value; ties go to the smaller step.
    int stepIndex() const;
    QString label() const;
    // e.g. "107% · Normal".
    QString summary() const;
    bool canIncrease() const { return stepIndex() < static_cast<int>(kSteps.size()) - 1; }
    bool canDecrease() const { return stepIndex() > 0; }

    // Moves to a step and saves; an index outside the steps, or the current scale,
    // does nothing.
    void setStep(int index);
    void increase() { setStep(stepIndex() + 1); }
    void decrease() { setStep(stepIndex() - 1); }
    bool save();

  private:
    double value_ = kDefault;
};

}  // namespace vq
