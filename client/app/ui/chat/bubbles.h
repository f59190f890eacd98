#pragma once
// One chat message as the list draws it, and what lives inside: the bubble with its
// headers, marks, sender, attachments, text, code blocks, action log, guide button, the
// not-sent mark of a message its host did not take, and time; the centred notice of a system
// message; the folded block of a process message; the day chip. MessageItem is the list's row: the
// day chip, the message, Regenerate.
//
//   BubbleSpec spec{message, index};  spec.findTerms = {"word"};
//   auto* item = new MessageItem(env, {spec, /*dateChip=*/true, /*regenerate=*/false});
//   item->setSpec(next);          // in place: only what changed is rebuilt
//
// Which widget a message becomes, first match: system → notice; process message →
// folded block; a redo request or an empty answer → nothing; else a bubble.

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>

#include "chat/chat_records.h"
#include "chat/mentions.h"
#include "ui/chat/action_log.h"
#include "ui/chat/pane_env.h"

namespace vq {
class VqLabel;
}

namespace vq::app {
class AppTimer;
}

namespace vq::chat {

class CodeBlock;
class RichText;
class TextButton;

struct BubbleSpec {
    app::ChatMessage message;
    int index = 0;  // in the thread
    QStringList findTerms;
    bool highlighted = false;  // holds the current find hit
    bool judgeAction = false;
    bool modelAction = false;
    QList<app::ModelChoice> ladder;
    // Who the room's "@" names are: a member or bot that joins or leaves repaints them.
    app::rooms::MentionPaint mentions;
};
// Whether two specs draw the same (so an update can be skipped).
bool sameLook(const BubbleSpec& a, const BubbleSpec& b);

enum class MessageForm { notice, folded, none, bubble };
MessageForm formOf(const app::ChatMessage& m);

class MessageBubble : public QWidget {
    Q_OBJECT
  public:
    MessageBubble(PaneEnvPtr env, const BubbleSpec& spec, QWidget* parent = nullptr);
    ~MessageBubble() override;
    void setSpec(const BubbleSpec& spec);
    const BubbleSpec& spec() const { return spec_; }

    bool mine() const { return mine_; }
    // The width it takes when at most `maxWidth` is free.
    int widthFor(int maxWidth) const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    QList<RichText*> texts() const;
    QList<CodeBlock*> codeBlocks() const;
    ActionLog* actionLog() const { return log_; }
    // The border drawn now (none: no border).
    QColor borderColor() const;
    double borderWidth() const;

    // The right-click menu's items as they would show ("copy", "links").
    QStringList menuItems() const;
    void openMenu(QPoint globalPos);
    // The selection menu of one of its texts.
    void openSelectionMenu(RichText* text, QPoint globalPos);

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void contextMenuEvent(QContextMenuEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

  private:
    void rebuild(const BubbleSpec& old, bool first);
    // The phases of a rebuild, in the order their parts stand.
    void addHead(QWidget* w, int gap);
    void addHeader(const QString& name);
    void addRerunChip();
    void addMarks();
    void addSender(const QString& name);
    void addAttachments();
    void rebuildBody();
    void rebuildLinkPreview();
    void rebuildActionLog();
    void rebuildGuideButton();
    void rebuildNotSent();
    void clearHead();
    int place(int width, bool apply) const;
    int contentNatural(int inner) const;
    void runMenuChoice(const QString& choice);

    PaneEnvPtr env_;
    BubbleSpec spec_;
    bool mine_ = false;
    bool coop_ = false;
    QString cleaned_;
    // The parts, top to bottom, and the gap after each.
    struct Part {
        QWidget* w;
        int gapAfter;
        bool fill;  // takes the whole width
    };
    QList<Part> parts_;
    QList<QWidget*> head_;  // headers, chips, marks, sender, attachments: rebuilt each time
    QList<QWidget*> body_;  // texts and code blocks, reused by place
    ActionLog* log_ = nullptr;
    TextButton* guide_ = nullptr;
    QWidget* notSent_ = nullptr;  // why its host did not take it, and what to do
    QWidget* link_ = nullptr;     // the first link's preview card, once it has one
    QString previewUrl_;
    QMetaObject::Connection previewWatch_;
    std::unique_ptr<app::AppTimer> longPress_;
};

// A system message: a centred pill, red for a failure notice, orange otherwise.
class NoticePill : public QWidget {
    Q_OBJECT
  public:
    NoticePill(PaneEnvPtr env, const QString& text, QWidget* parent = nullptr);
    void setText(const QString& text);
    bool failure() const { return failure_; }
    QColor fill() const;
    int widthFor(int maxWidth) const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    PaneEnvPtr env_;
    VqLabel* label_;
    bool failure_ = false;
};

// A process message folded to one line; a tap unfolds the whole text.
class FoldedProcess : public QWidget {
    Q_OBJECT
  public:
    FoldedProcess(PaneEnvPtr env, const app::ChatMessage& m, QWidget* parent = nullptr);
    void setMessage(const app::ChatMessage& m);
    bool expanded() const { return expanded_; }
    void setExpanded(bool expanded);
    QString summary() const;
    bool failed() const { return failed_; }
    bool automatic() const { return auto_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

  private:
    QColor accent() const;
    PaneEnvPtr env_;
    app::ChatMessage m_;
    bool expanded_ = false;
    bool failed_ = false;
    bool auto_ = false;
    VqLabel* line_;
    RichText* full_ = nullptr;
};

// The list's row of one message.
class MessageItem : public QWidget {
    Q_OBJECT
  public:
    struct Spec {
        BubbleSpec bubble;
        bool dateChip = false;
        bool regenerate = false;
    };
    MessageItem(PaneEnvPtr env, const Spec& spec, QWidget* parent = nullptr);
    void setSpec(const Spec& spec);
    const Spec& spec() const { return spec_; }
    bool sameAs(const Spec& spec) const;

    MessageForm form() const { return form_; }
    MessageBubble* bubble() const { return bubble_; }
    NoticePill* notice() const { return notice_; }
    FoldedProcess* folded() const { return folded_; }
    QWidget* dateChip() const { return chip_; }
    TextButton* regenerateButton() const { return regen_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  signals:
    void regenerateClicked();

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    void build(const Spec& old, bool first);
    int place(int width, bool apply) const;

    PaneEnvPtr env_;
    Spec spec_;
    MessageForm form_ = MessageForm::none;
    QWidget* chip_ = nullptr;
    MessageBubble* bubble_ = nullptr;
    NoticePill* notice_ = nullptr;
    FoldedProcess* folded_ = nullptr;
    TextButton* regen_ = nullptr;
};

// The day between messages: "Today", "Yesterday" or the date, centred.
QWidget* makeDateChip(const PaneEnv& env, qint64 secs, QWidget* parent);

}  // namespace vq::chat
