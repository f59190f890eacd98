#pragma once
// Guide threads: Markdown documents shipped in the app that become read-only looking
// conversations for a new account, one thread per topic. Each document is written in
// Korean (":/assets/guides/<name>.md") and translated (":/assets/guides/<lang>/<name>.md",
// <lang> one of en, ja, zh-Hans, zh-Hant); the markers below stay as they are in every
// language.
//
// Document syntax, line by line (after CR LF → LF, a leading BOM and one-line
// "<!-- -->" comments are gone):
//   # Title                  first line; no heading, no guide
//   @공통 @데스크톱 @맥       scopes shown here; @모바일 @윈도우 hide what follows
//   @버튼: action | Label    the button of the last message (the later one wins)
//   @위젯: …                 dropped
//   ---                      ends one message
// A message that is one image alone is dropped; an http(s) link becomes "text URL".
// The ask-here hint closes every guide.
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

#include "i18n/tr.h"

namespace vq::app::rooms {

using vq::AppLang;

struct GuideDoc {
    QString name;
    QString title;
    QStringList segments;
    std::optional<QString> action;
    std::optional<QString> actionLabel;
};

// The nine documents, in the order they are seeded.
const QStringList& guideNames();
bool scopeVisible(const QString& scope);
QString guideAskHint(AppLang lang);
std::optional<GuideDoc> parseGuide(const QString& name, const QString& text, AppLang lang);
// Where the documents of `lang` lie under the documents' folder ("" for Korean).
QString guideLangDir(AppLang lang);
// The languages a document is looked for in, best first: `lang`, then (for Traditional
// Chinese) Simplified Chinese, then English, then Korean.
QList<AppLang> guideLangOrder(AppLang lang);
// Reads the shipped documents (from `dir` when given, for tests), each in the first
// language of guideLangOrder that has it and parses; one found in none is skipped.
QList<GuideDoc> loadGuideDocs(AppLang lang, const QString& dir = {});

// The actions the home shell opens for a guide's button.
const QStringList& guideActions();

// A pressed guide button on its way to the home shell: the chat screen calls
// requestGuideAction, the home shell listens to tickChanged and takes the action.
class GuideActions : public QObject {
    Q_OBJECT
  public:
    void requestGuideAction(const QString& action);
    int guideActionTick() const { return tick_; }
    // The pending action, cleared.
    std::optional<QString> take();

  signals:
    void tickChanged(int tick);

  private:
    int tick_ = 0;
    std::optional<QString> pending_;
};

// The first message of a new room; `named`: the room had its name from the start.
QString roomGuideText(AppLang lang);
QString roomGuideSeedText(AppLang lang, bool named);

}  // namespace vq::app::rooms
