#pragma once
// The message list: items stacked from the bottom (index 0 lowest), built lazily — as
// many of the newest as fill the view at once, then older ones a few at a time, turn by
// turn of the event loop, until a screen and a half is ready above the view (again as
// the view nears the top) — and kept by key, so that a change updates the items that
// changed in place and builds nothing else. A list that is not shown builds and
// measures nothing until it is. Positions are offsets from the bottom: offset 0 shows
// the newest item, and a change keeps the offset the user is at.
//
//   list->setSource(&items);        // count, key, create and update of item i
//   list->sync();                   // after every change of the items
//   list->animateTo(0, 180);        // back to the bottom, ease-out
//   list->revealItem(i, 0.3, 220);  // item i's top at 0.3 of the view
//
// Motion runs on the injected clock.

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>

#include <functional>
#include <memory>
#include <optional>

namespace vq::app {
class AppTime;
class AppTimer;
}  // namespace vq::app

namespace vq::chat {

class MessageList : public QAbstractScrollArea {
    Q_OBJECT
  public:
    class Source {
      public:
        virtual ~Source() = default;
        virtual int count() const = 0;
        // Items with equal keys are the same item (updated in place).
        virtual QString key(int i) const = 0;
        virtual QWidget* create(int i, QWidget* parent) = 0;
        // Brings an existing item up to date; true when it changed.
        virtual bool update(int i, QWidget* item) = 0;
        // The characters of text item i lays out (what makes one item cost more than
        // another to build and measure).
        virtual qsizetype weight(int i) const {
            Q_UNUSED(i);
            return 0;
        }
    };

    // Once the view is filled, at most this many items are built in one turn of the
    // event loop, and no more than this weight: an item's widgets count as much as a
    // couple of thousand characters of text (at least one item a turn).
    static constexpr int kPage = 30;
    static constexpr qsizetype kItemWeight = 2000;
    static constexpr qsizetype kTurnWeight = 16000;
    static constexpr int kPadTop = 14, kPadBottom = 8, kPadSide = 7;

    explicit MessageList(app::AppTime& time, QWidget* parent = nullptr);
    ~MessageList() override;

    void setSource(Source* source) { source_ = source; }
    // The items changed: keys already built are updated in place, others built or
    // dropped; the offset from the bottom stays.
    void sync();
    // Everything built anew (palette or text size changed).
    void reset();

    double offset() const;
    double maxExtent() const;
    void jumpTo(double offset);
    void animateTo(double offset, int ms);
    bool animating() const { return animation_ != nullptr; }
    // Scrolls so that item i's top sits at `fraction` of the view, once the items down to
    // it are built (a turn's weight at a time; at once when they are).
    void revealItem(int i, double fraction, int ms);

    int builtCount() const { return static_cast<int>(built_.size()); }
    QWidget* itemWidget(int i) const;
    int indexOfItem(const QWidget* w) const;
    // Item widgets made since the list was created (tests: nothing rebuilt needlessly).
    int created() const { return created_; }
    // The item holding `w` changed its height.
    void relayoutFrom(QWidget* w);
    // Builds older items until the view's top is covered again (what scrolling does).
    void pageIn();

  signals:
    void offsetChanged(double offset);
    // The extent changed outside sync(): a new width or older items paged in.
    void extentChangedQuietly();

  protected:
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    bool viewportEvent(QEvent*) override;

  private:
    struct Entry {
        QString key;
        QWidget* w = nullptr;
        int h = -1;          // measured at width_, -1: to measure
        bool stale = false;  // h was measured at another width
    };
    class Content;
    // Builds older items until `above` pixels stand above the view (or none is left);
    // with `oneTurn`, at most a turn's worth of them.
    void buildAbove(double above, bool oneTurn);
    // Builds older items until `enough` (of the built height and count) holds.
    void buildOlder(const std::function<bool(int total, int built)>& enough, bool oneTurn);
    void continueReveal();
    void queueReveal();
    // Builds what the view shows at once, then asks for the rest turn by turn.
    void fillView();
    int measure(QWidget* item) const;
    void queuePageIn();
    // Measures again, a turn's worth at a time, items whose height is the old width's.
    void remeasure();
    // An item and where its top stands from the view's top.
    struct Anchor {
        int index = 0;
        int top = 0;
    };
    std::optional<Anchor> anchorAtTop() const;
    // Sets every item's place and the scroll position: the anchor's place on screen, or
    // else the offset from the bottom.
    void placeItems(const std::optional<Anchor>& anchor, double keep);
    // Measures the items in or near the view whose height is the old width's; true when
    // there were any.
    bool measureNearView();
    bool shown() const;
    void layoutItems();
    void setOffset(double offset);
    // Only items near the view are shown: painting walks shown widgets only.
    void updateVisibility();
    bool needsMore() const;

    app::AppTime& time_;
    Source* source_ = nullptr;
    Content* content_;
    QList<Entry> built_;  // index 0 is the bottom
    int lastCount_ = 0;
    int width_ = -1;
    int builtHeight_ = kPadTop + kPadBottom;  // of the built items, as last laid out
    int created_ = 0;
    bool syncing_ = false;
    bool pageInQueued_ = false;
    bool remeasureQueued_ = false;
    // Where revealItem is still to take the view.
    struct Reveal {
        int index = 0;
        double fraction = 0;
        int ms = 0;
    };
    std::optional<Reveal> reveal_;
    bool revealQueued_ = false;
    bool placing_ = false;
    bool stale_ = false;  // some item's height is the old width's
    std::unique_ptr<app::AppTimer> animation_;
};

}  // namespace vq::chat
