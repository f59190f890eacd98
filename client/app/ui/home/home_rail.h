#pragma once
// The icon rail of the wide frame, 54 wide collapsed and 212 expanded (animated): the
// brand, Connect, the rooms and chats, two entries still to come, the cloud, backup,
// devices and settings, the web console, the collapse toggle and the connection foot.
//
//   auto* rail = new Rail(host);
//   rail->setHighlight(landingShown, section);
//   connect(rail, &Rail::activated, shell, &HomeShell::onRailEntry);   // "projects", ...
//
// Entries marked "soon" show the tag and do nothing.

#include <QAbstractButton>
#include <QWidget>

class QVariantAnimation;
class QVBoxLayout;

namespace vq {
class LiveDot;
class VqBrandLockup;
class VqBrandMark;
class VqIcon;
class VqLabel;
}  // namespace vq

namespace vq::app {
class ShellNav;
}

namespace vq::home {

class SectionHost;

struct RailEntry {
    QString key;  // "connect", "projects", "myAi", "talk", "member", "cloud", "backup",
                  // "devices", "settings", "console"
    QString icon;
    QString label;
    bool soon = false;
    int zone = 0;      // entries of a zone sit together; zone 1 is tinted
    int section = -1;  // the section it highlights with; -1 none
};
// The rail's entries, top to bottom, in the current language.
QList<RailEntry> railEntries();

class RailItem : public QAbstractButton {
    Q_OBJECT
  public:
    RailItem(const RailEntry& entry, QWidget* parent = nullptr);
    const RailEntry& entry() const { return entry_; }
    void setHighlighted(bool on);
    bool isHighlighted() const { return highlighted_; }
    void setExpanded(bool expanded);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

  private:
    RailEntry entry_;
    bool highlighted_ = false;
    bool expanded_ = false;
    bool hovered_ = false;
};

// The connection card at the rail's foot; collapsed it shows only the dot, and under it
// a warning mark while the card has a notice (peers not updated): the notice is its
// tooltip, and a click on it opens the rail, where the card says it in words.
class RailFoot : public QWidget {
    Q_OBJECT
  public:
    explicit RailFoot(SectionHost& host, QWidget* parent = nullptr);
    void setExpanded(bool expanded);
    void refresh();
    LiveDot* dot() const { return dot_; }
    VqIcon* noticeMark() const { return noticeMark_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    void placeNoticeMark();

    SectionHost& host_;
    LiveDot* dot_;
    VqIcon* noticeMark_;
    QWidget* texts_;
    VqLabel* device_;
    VqLabel* email_;
    VqLabel* state_;
    VqLabel* notice_;
    bool expanded_ = false;
};

class Rail : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kCollapsed = 54;
    static constexpr int kExpanded = 212;

    explicit Rail(SectionHost& host, QWidget* parent = nullptr);
    void setHighlight(bool landingShown, int section);
    RailItem* item(const QString& key) const;
    RailFoot* foot() const { return foot_; }
    bool isAnimating() const;

  signals:
    void activated(const QString& key);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    app::ShellNav& nav_;
    void applyCollapsed(bool animate);

    QList<RailItem*> items_;
    RailItem* toggle_;
    RailFoot* foot_;
    VqBrandMark* mark_;
    VqBrandLockup* lockup_;
    QVariantAnimation* widthAnim_;
    QRect tintZone_;
};

}  // namespace vq::home
