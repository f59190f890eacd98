#pragma once
// The kit's small animated marks: the connection dot of the home shell's rail foot, the
// room bubble and busy spinner of the room list (the chat screens' loading views spin the
// same), and the rings and emblem of the connect landing. Each owns its animation and
// runs it only while it is shown and on (or busy); hiding a mark stops its animation,
// showing it again resumes.
//
//   auto* dot = new LiveDot;  dot->setOn(state.tunnelActive);
//   auto* bubble = new RoomBubbleTile(freshness, /*sub=*/depth > 0, room.projectRoom);
//   bubble->setBusy(room.busy);  bubble->setDone(room.unseenDone);
//   auto* emblem = new LiveMark(AppTime::system());   // 5 s play, 5 s pause, again
//
// Stills for tests and the gallery: setPhase() holds a mark at a phase of its cycle.
// The painters are free functions too, so the room list draws the same marks per row.

#include <QColor>
#include <QWidget>

#include <memory>
#include <optional>

class QVariantAnimation;

namespace vq::app {
class AppTime;
class AppTimer;
}  // namespace vq::app

namespace vq::marks {
struct EmblemLayers;
}

namespace vq {

// ---- painters (angles grow clockwise on screen, from the positive x axis)

// The dot of radius 4.5 centred in `center`, and with a phase its two fading arcs.
void paintLiveDot(QPainter& p, QPointF center, const QColor& color, std::optional<double> phase);
// A room bubble of side × side at `topLeft`: fill, dots or project glyph, and the orbit
// (busy: the comet at `spin`; done: the steady ring).
struct BubbleState {
    QColor color;
    bool sub = false;
    bool project = false;
    bool busy = false;
    bool done = false;
    double spin = 0;  // 0..1
    double wave = 0;  // 0..1
};
void paintRoomBubble(QPainter& p, QPointF topLeft, const BubbleState& s);
// The 13 × 13 busy spinner at `topLeft`, arc starting at t·2π.
void paintBusySpinner(QPainter& p, QPointF topLeft, double t);

// ---- widgets

// The rail foot's connection dot: a 9 × 9 box, arcs overflowing it up to 30 × 30.
class LiveDot : public QWidget {
    Q_OBJECT
  public:
    explicit LiveDot(QWidget* parent = nullptr);
    void setOn(bool on);
    bool isOn() const { return on_; }
    // The arcs' animation exists only while on (and runs only while shown).
    bool hasController() const { return anim_ != nullptr; }
    bool isAnimating() const;
    void setPhase(double phase);
    std::optional<double> phase() const;
    QColor color() const;

    // The 30 × 30 area the dot and its arcs are drawn in, centred on the 9 × 9 box; it
    // lies in the parent, over the dot's neighbours.
    QWidget* paintArea() const;

  protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void moveEvent(QMoveEvent*) override;
    bool event(QEvent* e) override;

  private:
    class Area;
    void sync();
    void placeArea();
    bool on_ = false;
    QVariantAnimation* anim_ = nullptr;
    Area* area_ = nullptr;
};

class RoomBubbleTile : public QWidget {
    Q_OBJECT
  public:
    RoomBubbleTile(const QColor& color, bool sub, bool project, QWidget* parent = nullptr);
    void setColor(const QColor& color);
    void setBusy(bool busy);
    void setDone(bool done);
    bool isBusy() const { return state_.busy; }
    bool isAnimating() const;
    // Holds both controllers at the given phases.
    void setPhase(double spin, double wave);
    const BubbleState& state() const { return state_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    void sync();
    BubbleState state_;
    QVariantAnimation* spin_;
    QVariantAnimation* wave_;
};

class ChatBusySpinner : public QWidget {
    Q_OBJECT
  public:
    explicit ChatBusySpinner(QWidget* parent = nullptr);
    bool isAnimating() const;
    void setPhase(double t);

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    QVariantAnimation* spin_;
};

class DashedRing : public QWidget {
    Q_OBJECT
  public:
    explicit DashedRing(int size = 180, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
};

class SweepRing : public QWidget {
    Q_OBJECT
  public:
    explicit SweepRing(int size = 180, double stroke = 2, QWidget* parent = nullptr);
    bool isAnimating() const;
    void setPhase(double t);

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    double stroke_;
    QVariantAnimation* turn_;
};

// The connect landing's emblem: the brand mark's parts as layers (cloud, three bands as
// legs, two eyes), breathing inside a violet halo; plays 5 s, rests 5 s, plays again.
class LiveMark : public QWidget {
    Q_OBJECT
  public:
    explicit LiveMark(app::AppTime& time, double markHeight = 118, int box = 208,
                      QWidget* parent = nullptr);
    ~LiveMark() override;
    bool isAnimating() const;
    bool isPausing() const;
    // Holds the emblem at t seconds (0..5).
    void setSeconds(double t);
    double seconds() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    void play();
    void onFinished();
    app::AppTime& time_;
    double markHeight_;
    // Laid out once: the emblem's size never changes.
    std::shared_ptr<const marks::EmblemLayers> layers_;
    QVariantAnimation* c_;
    std::unique_ptr<app::AppTimer> pause_;
    bool held_ = false;
};

}  // namespace vq
