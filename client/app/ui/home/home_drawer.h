#pragma once
// The drawer of the narrow frame: a panel over the left of the window with the account,
// the connect button, one entry per place and the maker's notice. The shell runs each tap
// (and logs it); the entry of ShellNav::drawerSelection() is highlighted.
//
//   auto* drawer = new Drawer(host, shell);   // an overlay child of the shell, hidden
//   connect(drawer, &Drawer::tapped, shell, &HomeShell::drawerTap);
//   drawer->open();

#include <QAbstractButton>
#include <QWidget>

#include "ui/home/home_rules.h"

class QVariantAnimation;

namespace vq {
class VqLabel;
}

namespace vq::home {

class SectionHost;

struct DrawerEntry {
    QString key;  // "connect", "projects", "myAi", "talk", "member", "cloud", "backup",
                  // "devices", "settings", "console"
    QString icon;
    QString label;
    bool soon = false;
    std::optional<DrawerSelection> selection;
};
QList<DrawerEntry> drawerEntries();

class DrawerItem : public QAbstractButton {
    Q_OBJECT
  public:
    explicit DrawerItem(const DrawerEntry& entry, QWidget* parent = nullptr);
    const DrawerEntry& entry() const { return entry_; }
    void setHighlighted(bool on);
    bool isHighlighted() const { return highlighted_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    DrawerEntry entry_;
    bool highlighted_ = false;
    double glow_ = 0;  // 0..1, the highlight's colours fading in over 200 ms
    QVariantAnimation* fade_;
};

class Drawer : public QWidget {
    Q_OBJECT
  public:
    Drawer(SectionHost& host, QWidget* parent);
    void open();
    void close();
    bool isOpen() const { return isVisible(); }
    DrawerItem* item(const QString& key) const;
    void refresh();

  signals:
    void tapped(const QString& key, const QString& label);

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void place();
    SectionHost& host_;
    QWidget* panel_;
    QWidget* header_;
    VqLabel* email_;
    VqLabel* device_;
    QList<DrawerItem*> items_;
};

}  // namespace vq::home
