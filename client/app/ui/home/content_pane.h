#pragma once
// The content side of the home shell: the six sections in one stack, built once and kept
// alive (only the shown one is visible, so the others' animations rest), with the section
// header above them and, while nothing is picked, the blank pane over them.
//
//   auto* pane = new ContentPane(host);
//   pane->sync({.narrow = false, .section = kProjects, .blank = true});
//   connect(pane, &ContentPane::newFromBlank, shell, &HomeShell::newFromBlank);

#include <QStackedWidget>
#include <QWidget>

#include "ui/home/home_rules.h"

namespace vq {
class IconButton;
class VqBtn;
class VqLabel;
}  // namespace vq

namespace vq::home {

class SectionHost;

// The pane asking the user to pick a room or a chat.
class BlankPane : public QWidget {
    Q_OBJECT
  public:
    explicit BlankPane(QWidget* parent = nullptr);
    void sync(bool rooms, const HomeSnapshot& snapshot);
    bool showsRooms() const { return rooms_; }
    QString countLine() const;
    VqBtn* newButton() const { return new_; }

  signals:
    void newClicked();

  private:
    bool rooms_ = true;
    VqLabel* title_;
    VqLabel* hint_;
    VqLabel* count_;
    VqBtn* new_;
};

class ContentPane : public QWidget {
    Q_OBJECT
  public:
    explicit ContentPane(SectionHost& host, QWidget* parent = nullptr);

    struct State {
        bool narrow = false;
        int section = kProjects;
        bool blank = false;
    };
    void sync(const State& state);

    QStackedWidget* sections() const { return stack_; }
    QWidget* section(int index) const { return stack_->widget(index); }
    BlankPane* blankPane() const { return blank_; }
    bool headerShown() const;
    bool backBarShown() const;
    QString headerTitle() const;
    // The narrow header's member chip of the current project room (hidden otherwise).
    QWidget* memberChip() const;

  signals:
    void newFromBlank();

  private:
    SectionHost& host_;
    State state_;
    QWidget* backBar_;
    QWidget* header_;
    IconButton* headerBack_;
    IconButton* headerMenu_;
    VqLabel* title_;
    QWidget* chip_;  // a ProjectMemberChip
    VqLabel* subtitle_;
    QWidget* divider_;
    QStackedWidget* stack_;
    BlankPane* blank_;
};

}  // namespace vq::home
