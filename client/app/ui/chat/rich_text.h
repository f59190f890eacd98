#pragma once
// Selectable message text: the styled runs of one chunk in a document of its own,
// laid out for any width, painted with the selection and opened links.
//
//   auto* text = new RichText(env);
//   text->setRuns(styleRuns(chunk, findTerms, highlights, mentions),
//                 {.size = 14, .lineHeight = 1.45, .color = &VqColors::textPrimary});
//   connect(text, &RichText::menuRequested, this, &Bubble::openSelectionMenu);
//   connect(text, &RichText::bubbleMenuRequested, this, &Bubble::openMenu);
//
// Pointer gestures: a left drag or a double click selects, and a selection made so asks
// for the selection menu where it ended; a right click, or a left press held still for
// 500 ms, asks for the menu of the bubble the text sits in (on a link too).
//
// The text goes in as text with formats, never through a markup reader. A click opens a
// link only when the pointer moved at most 4 px and was held at most 500 ms over the
// link's text (within 6 px above or below and 24 px beside the caret there); openings of
// one text closer than 800 ms apart open only the first.

#include <QList>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QWidget>

#include <memory>

#include "ui/chat/chat_text.h"
#include "ui/chat/pane_env.h"

namespace vq::app {
class AppTimer;
}

namespace vq::chat {

// How a document shows its runs: fonts, line height in pixels and inks.
struct DocumentLook {
    QFont base;
    QFont code;               // inline code
    QFont mention;            // mentions
    double lineHeightPx = 0;  // 0: the font's own
    QColor ink;
    QColor link;
};
struct DocumentLink {
    int start = 0;
    int end = 0;
    QString url;
};
// Puts the runs into `doc` as text with formats (never through a markup reader) and
// gives the links' document ranges.
QList<DocumentLink> fillDocument(QTextDocument& doc, const QList<StyledRun>& runs,
                                 const DocumentLook& look);

struct TextLook {
    double size = 14;
    double lineHeight = 1.45;
    VqColorRole color = &VqColors::textPrimary;
    bool mono = false;
    int weight = 400;
};

class RichText : public QWidget {
    Q_OBJECT
  public:
    explicit RichText(PaneEnvPtr env, QWidget* parent = nullptr);
    ~RichText() override;

    void setRuns(const QList<StyledRun>& runs, const TextLook& look);
    // Plain text without marks (a code block's body).
    void setPlain(const QString& text, const TextLook& look);
    QString plainText() const;
    QString selectedText() const;
    bool hasSelection() const { return anchor_ != cursor_; }
    void clearSelection();
    // Selects the word at a document position (what a right click on no selection does).
    void selectWordAt(int position);

    // The widest line without wrapping (a layout of its own: for what has no limit).
    int naturalWidth() const;
    // The width the text takes when at most `limit` is free: its widest line, or `limit`
    // when a line does not fit. Laid out at `limit`, the width a text that does not fit
    // is then given, so a long text is laid out once.
    int widthWithin(int limit) const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The document position under a point, and the caret's rectangle there.
    int positionAt(QPointF point) const;
    QRectF caretRect(int position) const;
    // The link under a point (its URL), applying the caret distance rule; empty for none.
    QString linkAt(QPointF point) const;
    // The rectangle of a document range's first character (tests click there).
    QRectF rangeRect(int start) const;
    // The format of the character at a document position: its marks as drawn.
    QTextCharFormat formatAt(int position) const;
    using LinkRange = DocumentLink;
    const QList<LinkRange>& links() const { return links_; }

    // Opens a link unless another of this text opened less than 800 ms ago.
    void openOnce(const QString& url);

  signals:
    // A selection was made with the pointer (or the menu key was pressed over one): the
    // selection menu at that global point.
    void menuRequested(QPoint globalPos);
    // A right click or the start of a long press: the menu of the message the text
    // belongs to, at that global point.
    void bubbleMenuRequested(QPoint globalPos);

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void contextMenuEvent(QContextMenuEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    bool event(QEvent*) override;

  private:
    void layoutFor(int width) const;
    void afterContentChange();

    PaneEnvPtr env_;
    TextLook look_;
    mutable QTextDocument doc_;
    mutable int laidOutWidth_ = -1;
    mutable int naturalWidth_ = -1;  // -1: not known yet
    mutable int wrapsAt_ = 0;        // the widest limit seen too narrow for a line
    QList<LinkRange> links_;
    int anchor_ = 0;
    int cursor_ = 0;
    bool selecting_ = false;
    QPointF downPos_;
    qint64 downAt_ = 0;
    qint64 lastOpenAt_ = -1;
    std::unique_ptr<app::AppTimer> longPress_;
};

}  // namespace vq::chat
