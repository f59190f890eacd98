#include "ui/chat/rich_text.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "i18n/chat_texts.h"
#include "ui/chat/chat_pane_backend.h"
#include "util/app_time.h"

namespace vq::chat {

namespace {

constexpr double kClickSlop = 4;
constexpr qint64 kClickHoldMs = 500;
constexpr qint64 kOpenGuardMs = 800;
constexpr double kCaretReachY = 6;
constexpr double kCaretReachX = 24;

const QColor kFindFill{0xFF, 0xB0, 0x20, 102};      // amber at 0.4
const QColor kHighlightFill{0xFF, 0x4D, 0x4D, 85};  // red at 1/3
const QColor kMentionMeFill{0xFF, 0x98, 0x01, 41};  // orange at 0.16

// Line breaks as the document takes them: one per break, whatever the sender wrote.
QString normalizeBreaks(QString s) {
    s.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    s.replace(u'\r', u'\n');
    return s;
}

}  // namespace

RichText::RichText(PaneEnvPtr env, QWidget* parent) : QWidget(parent), env_(std::move(env)) {
    doc_.setDocumentMargin(0);
    doc_.setUndoRedoEnabled(false);
    setFocusPolicy(Qt::ClickFocus);
    setMouseTracking(true);
    setCursor(Qt::IBeamCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

RichText::~RichText() = default;

QList<DocumentLink> fillDocument(QTextDocument& doc, const QList<StyledRun>& runs,
                                 const DocumentLook& look) {
    QList<DocumentLink> links;
    doc.clear();
    doc.setDefaultFont(look.base);
    QTextCursor c(&doc);
    // One change for the layout to follow: run by run, every insertion into a long
    // paragraph would have it start over (seconds for a text of many marks).
    c.beginEditBlock();
    if (look.lineHeightPx > 0) {
        // A line is as high as the look says, whatever the font's own spacing.
        QTextBlockFormat block;
        block.setLineHeight(look.lineHeightPx, QTextBlockFormat::FixedHeight);
        c.setBlockFormat(block);
    }
    int at = 0;
    for (const StyledRun& run : runs) {
        QTextCharFormat f;
        f.setForeground(look.ink);
        switch (run.kind) {
            case StyledRun::Kind::plain:
                switch (run.mark) {
                    case Mark::find:
                        f.setBackground(kFindFill);
                        break;
                    case Mark::highlight:
                        f.setBackground(kHighlightFill);
                        break;
                    case Mark::mentionMe:
                        f.setBackground(kMentionMeFill);
                        [[fallthrough]];
                    case Mark::mention:
                        f.setForeground(kAiOrange);
                        f.setFont(look.mention, QTextCharFormat::FontPropertiesSpecifiedOnly);
                        break;
                    case Mark::none:
                        break;
                }
                break;
            case StyledRun::Kind::code:
                f.setFont(look.code, QTextCharFormat::FontPropertiesSpecifiedOnly);
                f.setBackground(QColor(0, 0, 0, 0x14));
                break;
            case StyledRun::Kind::bold:
                f.setFontWeight(QFont::Bold);
                break;
            case StyledRun::Kind::link:
                f.setForeground(look.link);
                f.setFontUnderline(true);
                break;
        }
        const QString text = normalizeBreaks(run.text);
        c.insertText(text, f);
        const int end = at + static_cast<int>(text.size());
        if (run.kind == StyledRun::Kind::link) links.append({at, end, run.url});
        at = end;
    }
    c.endEditBlock();
    return links;
}

void RichText::setRuns(const QList<StyledRun>& runs, const TextLook& look) {
    look_ = look;
    DocumentLook d;
    d.base = look.mono ? env_->mono(look.size) : env_->body(look.size, look.weight);
    d.code = env_->mono(look.size - 1);
    d.mention = env_->title(look.size, QFont::Bold);
    d.lineHeightPx = look.lineHeight * look.size * env_->textScale;
    d.ink = look.color();
    d.link = VqColors::accent();
    links_ = fillDocument(doc_, runs, d);
    afterContentChange();
}

void RichText::setPlain(const QString& text, const TextLook& look) {
    StyledRun run;
    run.end = static_cast<int>(text.size());
    run.text = text;
    setRuns({run}, look);
}

void RichText::afterContentChange() {
    laidOutWidth_ = -1;
    naturalWidth_ = -1;
    wrapsAt_ = 0;
    anchor_ = cursor_ = 0;
    setAccessibleName(plainText());
    updateGeometry();
    update();
}

QString RichText::plainText() const {
    return doc_.toPlainText();
}

QString RichText::selectedText() const {
    if (!hasSelection()) return {};
    QTextCursor c(&doc_);
    c.setPosition(anchor_);
    c.setPosition(cursor_, QTextCursor::KeepAnchor);
    return c.selectedText().replace(QChar::ParagraphSeparator, u'\n');
}

void RichText::clearSelection() {
    if (!hasSelection()) return;
    anchor_ = cursor_;
    update();
}

void RichText::selectWordAt(int position) {
    QTextCursor c(&doc_);
    c.setPosition(position);
    c.select(QTextCursor::WordUnderCursor);
    anchor_ = c.anchor();
    cursor_ = c.position();
    update();
}

void RichText::layoutFor(int width) const {
    if (laidOutWidth_ == width) return;
    doc_.setTextWidth(width);
    laidOutWidth_ = width;
}

int RichText::naturalWidth() const {
    if (naturalWidth_ < 0) {
        doc_.setTextWidth(-1);
        naturalWidth_ = static_cast<int>(std::ceil(doc_.idealWidth()));
        laidOutWidth_ = -1;
    }
    return naturalWidth_;
}

int RichText::widthWithin(int limit) const {
    limit = std::max(1, limit);
    if (naturalWidth_ >= 0) return std::min(limit, naturalWidth_);
    if (limit <= wrapsAt_) return limit;
    layoutFor(limit);
    doc_.size();
    bool forcedBreaks = false;
    qreal widest = 0;
    for (QTextBlock b = doc_.begin(); b.isValid(); b = b.next()) {
        const QTextLayout* l = b.layout();
        if (!l) continue;
        if (l->lineCount() > 1) {
            // A line that ends other than at a line separator was wrapped: wider than
            // the limit.
            const QString text = b.text();
            for (int i = 0; i + 1 < l->lineCount(); ++i) {
                const QTextLine line = l->lineAt(i);
                const int end = line.textStart() + line.textLength();
                if (end <= 0 || end > text.size() || text.at(end - 1) != QChar::LineSeparator) {
                    wrapsAt_ = limit;
                    return limit;
                }
            }
            forcedBreaks = true;
        }
        // A paragraph on one line: its whole width, spaces at its end included.
        widest = std::max(widest, l->maximumWidth());
    }
    // Lines a separator breaks: measured without a limit (rare).
    if (forcedBreaks) return std::min(limit, naturalWidth());
    naturalWidth_ = static_cast<int>(std::ceil(widest));
    return std::min(limit, naturalWidth_);
}

int RichText::heightForWidth(int width) const {
    layoutFor(std::max(1, width));
    return static_cast<int>(std::ceil(doc_.size().height()));
}

QSize RichText::sizeHint() const {
    const int w = naturalWidth();
    return {w, heightForWidth(w)};
}

QSize RichText::minimumSizeHint() const {
    return {1, 1};
}

void RichText::resizeEvent(QResizeEvent*) {
    // Laid out when measured or painted: a size passed through on the way to the real
    // one costs nothing.
    update();
}

void RichText::paintEvent(QPaintEvent* e) {
    layoutFor(width());
    QPainter p(this);
    QAbstractTextDocumentLayout::PaintContext ctx;
    ctx.clip = e->rect();
    ctx.palette.setColor(QPalette::Text, look_.color());
    if (hasSelection()) {
        QAbstractTextDocumentLayout::Selection sel;
        sel.cursor = QTextCursor(&doc_);
        sel.cursor.setPosition(anchor_);
        sel.cursor.setPosition(cursor_, QTextCursor::KeepAnchor);
        QColor fill = VqColors::accent();
        fill.setAlphaF(0.3);
        sel.format.setBackground(fill);
        ctx.selections.append(sel);
    }
    doc_.documentLayout()->draw(&p, ctx);
}

int RichText::positionAt(QPointF point) const {
    layoutFor(width());
    const int pos = doc_.documentLayout()->hitTest(point, Qt::FuzzyHit);
    return pos < 0 ? 0 : pos;
}

QRectF RichText::caretRect(int position) const {
    layoutFor(width());
    const QTextBlock block = doc_.findBlock(position);
    if (!block.isValid() || !block.layout()) return {};
    const QPointF origin = doc_.documentLayout()->blockBoundingRect(block).topLeft();
    const int inBlock = position - block.position();
    const QTextLine line = block.layout()->lineForTextPosition(inBlock);
    if (!line.isValid()) return {};
    const double x = line.cursorToX(inBlock);
    return {origin.x() + x, origin.y() + line.y(), 1, line.height()};
}

QRectF RichText::rangeRect(int start) const {
    const QRectF a = caretRect(start);
    const QRectF b = caretRect(start + 1);
    if (b.top() != a.top() || b.left() <= a.left()) return a.adjusted(0, 0, 4, 0);
    return {a.left(), a.top(), b.left() - a.left(), a.height()};
}

QTextCharFormat RichText::formatAt(int position) const {
    QTextCursor c(&doc_);
    c.setPosition(std::clamp(position + 1, 0, doc_.characterCount() - 1));
    return c.charFormat();
}

QString RichText::linkAt(QPointF point) const {
    if (links_.isEmpty()) return {};
    const int pos = positionAt(point);
    const QRectF caret = caretRect(pos);
    if (caret.isNull()) return {};
    if (point.y() < caret.top() - kCaretReachY || point.y() > caret.bottom() + kCaretReachY ||
        std::abs(point.x() - caret.left()) > kCaretReachX)
        return {};
    // The character under the pointer: the one after the caret when the pointer is right
    // of it, else the one before.
    const int ch = point.x() >= caret.left() ? pos : pos - 1;
    for (const LinkRange& l : links_)
        if (ch >= l.start && ch < l.end) return l.url;
    return {};
}

void RichText::openOnce(const QString& url) {
    const qint64 now = env_->time->monotonicMs();
    if (lastOpenAt_ >= 0 && now - lastOpenAt_ < kOpenGuardMs) return;
    lastOpenAt_ = now;
    const QString target = linkTarget(url);
    const QUrl parsed(target, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty()) return;
    if (!env_->backend->openUrl(parsed) && env_->snack)
        env_->snack(chat_texts::trArg(chat_texts::kLinkFailed, target), 4000);
}

void RichText::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::RightButton) {
        // The bubble's menu comes with the context menu event that follows; the
        // selection stays as it was.
        longPress_.reset();
        e->accept();
        return;
    }
    if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
    const int pos = positionAt(e->position());
    downPos_ = e->position();
    downAt_ = env_->time->monotonicMs();
    anchor_ = cursor_ = pos;
    selecting_ = true;
    // Held still, the press becomes the bubble's menu instead of a selection (a drag
    // past the click slop ends the wait); a text outside a bubble just selects.
    if (isSignalConnected(QMetaMethod::fromSignal(&RichText::bubbleMenuRequested))) {
        const QPoint at = e->globalPosition().toPoint();
        longPress_ = env_->time->after(kClickHoldMs, this, [this, at] {
            longPress_.reset();
            selecting_ = false;
            clearSelection();
            emit bubbleMenuRequested(at);
        });
    }
    update();
    e->accept();
}

void RichText::mouseMoveEvent(QMouseEvent* e) {
    if (selecting_) {
        const QPointF d = e->position() - downPos_;
        if (std::hypot(d.x(), d.y()) > kClickSlop) longPress_.reset();
        cursor_ = positionAt(e->position());
        update();
        return;
    }
    setCursor(linkAt(e->position()).isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
}

void RichText::mouseReleaseEvent(QMouseEvent* e) {
    longPress_.reset();
    if (e->button() != Qt::LeftButton || !selecting_) return QWidget::mouseReleaseEvent(e);
    selecting_ = false;
    const QPointF d = e->position() - downPos_;
    const bool still = std::hypot(d.x(), d.y()) <= kClickSlop;
    const bool quick = env_->time->monotonicMs() - downAt_ <= kClickHoldMs;
    if (still && quick) {
        const QString url = linkAt(e->position());
        if (!url.isEmpty()) {
            clearSelection();
            openOnce(url);
        }
    }
    e->accept();
    if (hasSelection()) emit menuRequested(e->globalPosition().toPoint());
}

void RichText::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    longPress_.reset();
    selectWordAt(positionAt(e->position()));
    selecting_ = false;
    if (hasSelection()) emit menuRequested(e->globalPosition().toPoint());
}

void RichText::contextMenuEvent(QContextMenuEvent* e) {
    // Taken here: the bubble under the text would open its menu a second time. The menu
    // key over a selection is the keyboard's way to the selection menu.
    e->accept();
    if (e->reason() == QContextMenuEvent::Mouse || !hasSelection())
        emit bubbleMenuRequested(e->globalPos());
    else
        emit menuRequested(e->globalPos());
}

void RichText::keyPressEvent(QKeyEvent* e) {
    if (e->matches(QKeySequence::Copy) && hasSelection()) {
        QGuiApplication::clipboard()->setText(selectedText());
        return;
    }
    if (e->matches(QKeySequence::SelectAll)) {
        anchor_ = 0;
        cursor_ = doc_.characterCount() - 1;
        update();
        return;
    }
    QWidget::keyPressEvent(e);
}

void RichText::focusOutEvent(QFocusEvent* e) {
    // The selection menu takes the focus while it acts on the selection.
    if (e->reason() != Qt::PopupFocusReason) clearSelection();
    QWidget::focusOutEvent(e);
}

bool RichText::event(QEvent* e) {
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::StyleChange) update();
    return QWidget::event(e);
}

}  // namespace vq::chat
