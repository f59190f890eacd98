#pragma once
// The menus of a message: the compact selection menu of a text (copy, highlight, copy
// all, quote for the AI, ask the AI, other AIs) and the sheet of other AI sites.
//
//   auto* menu = new SelectionMenu(items, parentWindow);
//   menu->popupAt(globalPos);

#include <QFrame>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>

#include "ui/chat/pane_env.h"

namespace vq::chat {

struct MenuItem {
    QString key;  // "copy", "highlight", "copyAll", "quote", "askAi", "otherAi"
    QString text;
    std::function<void()> run;
};

// What the selection menu offers for a selection of a message's text.
struct SelectionFacts {
    QString selection;  // trimmed
    QString wholeText;
    bool highlighted = false;  // the message's highlights hold the selection
    bool roomCurrent = false;
};
QStringList selectionMenuKeys(const SelectionFacts& facts);

// A small popup panel of text items, one per line; each first closes the menu.
class SelectionMenu : public QFrame {
    Q_OBJECT
  public:
    SelectionMenu(PaneEnvPtr env, QList<MenuItem> items, QWidget* parent = nullptr);
    void popupAt(QPoint globalPos);
    QStringList keys() const;
    // Runs the item with that key as a click would (tests).
    bool trigger(const QString& key);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QList<MenuItem> items_;
};

// The seven other AI sites with the selection as their question.
struct OtherAiSite {
    QString label;
    QString icon;
    QUrl url;
};
QList<OtherAiSite> otherAiSites(const QString& selection);
// The sheet's content: a handle and one entry per site; a tap closes the sheet and
// opens the site.
QWidget* makeOtherAiSheet(PaneEnvPtr env, const QString& selection);

}  // namespace vq::chat
