#include "ui/chat/composer/composer.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTextBlock>
#include <QUrl>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "i18n/composer_texts.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/composer/composer_widgets.h"
#include "ui/chat/composer/find_bar.h"
#include "ui/chat/composer/model_sheet.h"
#include "ui/chat/composer/upload_dialog.h"
#include "ui/chat/composer/voice_dictation.h"
#include "ui/snack_host.h"
#include "ui/vq_dialog.h"
#include "ui/vq_icon.h"
#include "ui/vq_icon_button.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "ui/vq_ui_kit.h"
#include "ui/vq_wrap_layout.h"
#include "util/app_time.h"

namespace vq::chat {

namespace ct = vq::composer_texts;

namespace {

// The local files among dropped or pasted URLs.
QStringList localFiles(const QMimeData* mime) {
    QStringList out;
    if (!mime || !mime->hasUrls()) return out;
    for (const QUrl& u : mime->urls())
        if (u.isLocalFile() && !u.toLocalFile().isEmpty()) out.append(u.toLocalFile());
    return out;
}

// The field's box: the outlined border (1.6 wide while focused) around the badge and
// the field.
class FieldBox : public QWidget {
  public:
    explicit FieldBox(QWidget* parent) : QWidget(parent) {}
    void setField(QWidget* field) { field_ = field; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool focused = field_ && field_->hasFocus();
        const double w = focused ? 1.6 : 1.0;
        p.setPen(QPen(focused ? VqColors::accent() : VqColors::cardBorder(), w));
        p.setBrush(VqColors::background());
        p.drawRoundedRect(QRectF(rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2), 10, 10);
    }

  private:
    QPointer<QWidget> field_;
};

// A tinted bar with an icon, a text and a compact button (the guest-room bars).
class GuestBar : public QWidget {
  public:
    GuestBar(const QString& icon, const QString& text, const QString& button, double tint,
             bool topBorder, QWidget* parent)
        : QWidget(parent), tint_(tint), topBorder_(topBorder) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 10, 10, 10);
        row->setSpacing(8);
        row->addWidget(new VqIcon(icon, 16, VqColors::warning(), this));
        if (!text.isEmpty()) {
            auto* label = new VqLabel(text, &VqColors::textPrimary, composerFont(12), this);
            label->setWordWrap(true);
            row->addWidget(label, 1);
        } else {
            row->addStretch(1);
        }
        button_ = new VqBtn(button, VqBtnKind::secondary, this);
        button_->setSmall(true);
        row->addWidget(button_);
        setAccessibleName(text.isEmpty() ? button : text);
    }
    VqBtn* button() const { return button_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), VqColors::tint(VqColors::warning(), tint_));
        if (topBorder_) {
            QColor line = VqColors::warning();
            line.setAlphaF(0.5);
            p.fillRect(QRect(0, 0, width(), 1), line);
        }
    }

  private:
    double tint_;
    bool topBorder_;
    VqBtn* button_;
};

}  // namespace

// ---- the field

ComposerField::ComposerField(Composer& composer, QWidget* parent)
    : QPlainTextEdit(parent), composer_(composer) {
    setObjectName(QStringLiteral("composerField"));
    setAccessibleName(vq::tr(ct::kTypeMessage));
    setPlaceholderText(vq::tr(ct::kTypeMessage));
    setFrameShape(QFrame::NoFrame);
    setStyleSheet(QStringLiteral("QPlainTextEdit { border: none; background: transparent; }"));
    // One to three lines; a longer text scrolls.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(false);
    setFont(composerFont(14));
    document()->setDocumentMargin(2);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setAttribute(Qt::WA_InputMethodEnabled);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] {
                setVerticalScrollBarPolicy(lineCount() > 3 ? Qt::ScrollBarAsNeeded
                                                           : Qt::ScrollBarAlwaysOff);
                updateGeometry();
            });
}

int ComposerField::lineCount() const {
    int lines = 0;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
        lines += std::max(1, b.layout() ? b.layout()->lineCount() : 1);
    return std::max(1, lines);
}

QSize ComposerField::sizeHint() const {
    // A line as the document lays it out (a fallback font can be taller than ours).
    double lh = QFontMetricsF(font()).lineSpacing();
    const QTextBlock first = document()->begin();
    if (first.isValid() && first.layout() && first.layout()->lineCount() > 0)
        lh = std::max(lh, first.layout()->lineAt(0).height());
    const int lines = std::clamp(lineCount(), 1, 3);
    const QMargins m = contentsMargins();
    return {200, static_cast<int>(std::ceil(lines * lh + 2 * document()->documentMargin())) +
                     m.top() + m.bottom() + 4};
}

QSize ComposerField::minimumSizeHint() const {
    return {60, sizeHint().height()};
}

void ComposerField::keyPressEvent(QKeyEvent* e) {
    if (composer_.onKey(e)) return;
    const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
    if (enter && !(e->modifiers() & Qt::ShiftModifier) && !composing()) {
        // Submitting sends and keeps the focus here.
        composer_.send();
        setFocus();
        return;
    }
    QPlainTextEdit::keyPressEvent(e);
}

void ComposerField::inputMethodEvent(QInputMethodEvent* e) {
    const bool was = composing();
    preedit_ = e->preeditString();
    QPlainTextEdit::inputMethodEvent(e);
    if (was != composing()) emit composingChanged(composing());
    // A commit that leaves the text as it was still ends the composition.
    if (!composing() && was) composer_.onTextChanged();
}

void ComposerField::focusInEvent(QFocusEvent* e) {
    QPlainTextEdit::focusInEvent(e);
    if (parentWidget()) parentWidget()->update();
}

void ComposerField::insertFromMimeData(const QMimeData* source) {
    // Files go in as chips (the paste or the drop took them), not as their addresses.
    if (!localFiles(source).isEmpty()) return;
    QPlainTextEdit::insertFromMimeData(source);
}

void ComposerField::resizeEvent(QResizeEvent* e) {
    QPlainTextEdit::resizeEvent(e);
    // Grown to hold every line: none stays scrolled out above (checked again once the
    // edit has placed its caret after the resize).
    auto top = [f = QPointer<ComposerField>(this)] {
        if (f && f->lineCount() <= 3) f->verticalScrollBar()->setValue(0);
    };
    top();
    QMetaObject::invokeMethod(this, top, Qt::QueuedConnection);
}

// ---- the composer

Composer::Composer(ChatPane& pane, std::shared_ptr<WritingDeps> deps)
    : QWidget(&pane),
      pane_(pane),
      deps_(std::move(deps)),
      port_(deps_->port),
      drafts_(deps_->drafts) {
    setObjectName(QStringLiteral("composer"));
    stack_ = new QStackedLayout(this);
    main_ = buildMainBlock();
    stack_->addWidget(main_);
    removedBar_ = buildBar(true);
    hostDownBar_ = buildBar(false);
    stack_->addWidget(removedBar_);
    stack_->addWidget(hostDownBar_);

    overlay_ = new DropOverlay(&pane_);
    overlay_->hide();
    pane_.setAcceptDrops(true);
    pane_.installEventFilter(this);

    connect(port_.get(), &ComposerPort::changed, this, &Composer::onPortChanged);
    connect(drafts_.get(), &ComposerDrafts::changed, this, &Composer::onPortChanged);
    connect(drafts_.get(), &ComposerDrafts::putBackTo, this, &Composer::takePutBack);
    if (deps_->recorder) {
        connect(deps_->recorder, &MeetingRecorderPort::changed, this, [this] {
            if (recBar_) recBar_->refresh();
            updateBars();
        });
    }
    deps_->partTaker = this;
    if (voice_) voice_->init();
    onPortChanged();
}

Composer::~Composer() {
    // Our own notices no longer reach this half-destroyed pane.
    port_->disconnect(this);
    drafts_->disconnect(this);
    if (deps_->recorder) deps_->recorder->disconnect(this);
    // The draft shown here is kept once more, and the ownership let go.
    if (ownsDrafts()) {
        if (draftThread_) {
            const ComposerDraft d{pending_, field_->toPlainText()};
            if (d.empty())
                drafts_->removeDraft(*draftThread_);
            else
                drafts_->setDraft(*draftThread_, d);
        }
        drafts_->setOwner(nullptr);
    }
}

QWidget* Composer::buildBar(bool removed) {
    auto* bar = removed
                    ? new GuestBar(QStringLiteral("block"), vq::tr(ct::kRemovedFromRoom),
                                   vq::tr(ct::kDeleteRoom), 0.12, true, this)
                    : new GuestBar(QStringLiteral("cloud_warning"), vq::tr(ct::kHostOfflineSend),
                                   vq::tr(ct::kRetry), 0.10, false, this);
    bar->setObjectName(removed ? QStringLiteral("removedBar") : QStringLiteral("hostDownBar"));
    if (removed) {
        connect(bar->button(), &QAbstractButton::clicked, this, &Composer::confirmDeleteRemoved);
    } else {
        connect(bar->button(), &QAbstractButton::clicked, this, [this] {
            if (const auto t = port_->current()) port_->retryGuestRoom(t->id);
        });
    }
    return bar;
}

namespace {
// The composer's block: the panel fill under a 1-pixel top border.
class ComposerBlock : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), VqColors::panel());
        p.fillRect(QRect(0, 0, width(), 1), VqColors::cardBorder());
    }
};
}  // namespace

QWidget* Composer::buildMainBlock() {
    auto* block = new ComposerBlock(this);
    block->setObjectName(QStringLiteral("composerBlock"));
    auto* col = new QVBoxLayout(block);
    col->setContentsMargins(12, 8, 12, 10);
    col->setSpacing(6);

    quoteBox_ = new QWidget(block);
    quoteBox_->setObjectName(QStringLiteral("quoteChips"));
    quoteWrap_ = new VqWrapLayout(6, 6, Qt::AlignLeft, quoteBox_);
    col->addWidget(quoteBox_);
    fileBox_ = new QWidget(block);
    fileBox_->setObjectName(QStringLiteral("fileChips"));
    fileWrap_ = new VqWrapLayout(6, 6, Qt::AlignLeft, fileBox_);
    col->addWidget(fileBox_);
    picker_ = new MentionPicker(block);
    connect(picker_, &MentionPicker::picked, this, &Composer::pickMention);
    col->addWidget(picker_);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    if (deps_->speech && deps_->time) {
        VoiceDictation::Hooks hooks;
        hooks.text = [this] { return field_->toPlainText(); };
        hooks.write = [this](const QString& text) {
            writeComposer(text);
            claimDraft();
        };
        hooks.send = [this] { send(); };
        voice_ = std::make_unique<VoiceDictation>(
            *deps_->speech, *deps_->time, deps_->supportDir + QStringLiteral("/vq_chat_voice_mode"),
            hooks);
        auto* toggle = new IconButton(QStringLiteral("mic"), vq::tr(ct::kVoiceInput), 20, block);
        toggle->setObjectName(QStringLiteral("voiceToggle"));
        toggle->setMinimumSize(40, 40);
        connect(toggle, &QAbstractButton::clicked, this, [this] { voice_->toggle(); });
        voiceToggle_ = toggle;
        row->addWidget(toggle, 0, Qt::AlignBottom);
    }
    auto* inputHost = new QWidget(block);
    inputStack_ = new QStackedLayout(inputHost);
    auto* box = new FieldBox(inputHost);
    fieldBox_ = box;
    auto* boxRow = new QHBoxLayout(fieldBox_);
    boxRow->setContentsMargins(8, 4, 6, 4);
    boxRow->setSpacing(6);
    auto* badge = new AiBadge(fieldBox_);
    badge_ = badge;
    connect(badge, &QAbstractButton::clicked, this, [this] {
        if (!port_->engineOff()) port_->setAiAssist(!port_->aiAssist());
    });
    boxRow->addWidget(badge_, 0, Qt::AlignVCenter);
    field_ = new ComposerField(*this, fieldBox_);
    box->setField(field_);
    box->setFocusProxy(field_);
    boxRow->addWidget(field_, 1);
    field_->installEventFilter(this);
    // The box repaints its border when the field's focus changes.
    inputStack_->addWidget(fieldBox_);
    if (deps_->recorder) {
        recBar_ = new RecordingBar(*deps_->recorder, inputHost);
        connect(recBar_->discardButton(), &QAbstractButton::clicked, this,
                &Composer::confirmDiscardRecording);
        connect(recBar_->doneButton(), &QAbstractButton::clicked, this, &Composer::finishRecording);
        inputStack_->addWidget(recBar_);
    }
    if (voice_) {
        voiceBar_ = new VoiceBar(inputHost);
        connect(voiceBar_, &VoiceBar::pressed, this, [this] { voice_->press(); });
        connect(voiceBar_, &VoiceBar::released, this, [this] { voice_->release(true); });
        connect(voiceBar_, &VoiceBar::cancelled, this, [this] { voice_->release(false); });
        connect(voice_.get(), &VoiceDictation::changed, this, &Composer::rebuildUnlessComposing);
        inputStack_->addWidget(voiceBar_);
    }
    row->addWidget(inputHost, 1);

    auto* right = new QWidget(block);
    right->setFixedWidth(42);
    auto* rightStack = new QStackedLayout(right);
    auto* sendB = new RoundButton(
        QStringLiteral("send"), 20, 42, true, [] { return VqColors::accent(); }, right);
    sendB->setObjectName(QStringLiteral("sendButton"));
    sendB->setToolTip(vq::tr(ct::kSend));
    sendB->setAccessibleName(vq::tr(ct::kSend));
    connect(sendB, &QAbstractButton::clicked, this, [this] {
        send();
        field_->setFocus();
    });
    auto* attachB = new RoundButton(
        QStringLiteral("attach"), 26, 42, false, [] { return VqColors::textSecondary(); }, right);
    attachB->setObjectName(QStringLiteral("attachButton"));
    attachB->setToolTip(vq::tr(ct::kAttach));
    attachB->setAccessibleName(vq::tr(ct::kAttach));
    connect(attachB, &QAbstractButton::clicked, this, &Composer::openAttachSheet);
    rightStack->addWidget(sendB);
    rightStack->addWidget(attachB);
    sendButton_ = sendB;
    attachButton_ = attachB;
    row->addWidget(right, 0, Qt::AlignBottom);
    col->addLayout(row);

    connect(field_, &QPlainTextEdit::textChanged, this, &Composer::onTextChanged);
    connect(field_, &QPlainTextEdit::cursorPositionChanged, this, &Composer::onCaretMoved);
    connect(field_, &ComposerField::composingChanged, this, &Composer::onComposingChanged);
    return block;
}

bool Composer::currentIsRoom() const {
    const auto t = port_->current();
    return t && t->isRoom;
}

QString Composer::currentId() const {
    const auto t = port_->current();
    return t ? t->id : QString();
}

bool Composer::ownsDrafts() const {
    return drafts_->owner() == this;
}

// ---- change notices

void Composer::onPortChanged() {
    syncDraftToThread();
    mirrorDraftIfNotOwner();
    rebuildUnlessComposing();
}

void Composer::onComposingChanged(bool composing) {
    pane_.setComposing(composing);
    if (!composing && deferredRebuild_) {
        deferredRebuild_ = false;
        rebuild();
    }
}

void Composer::rebuildUnlessComposing() {
    if (composing()) {
        deferredRebuild_ = true;
        return;
    }
    deferredRebuild_ = false;
    rebuild();
}

void Composer::rebuild() {
    updateBars();
    rebuildChips();
    rebuildPicker();
    updateRightButton();
    const bool room = currentIsRoom();
    badge_->setVisible(room);
    if (room) static_cast<AiBadge*>(badge_)->set(port_->engineOff(), port_->aiAssist());
    emit rebuilt();
}

void Composer::updateBars() {
    const auto t = port_->current();
    QWidget* show = main_;
    if (t && t->guestRoom && t->guestRemoved)
        show = removedBar_;
    else if (t && t->guestRoom && t->guestHostDown)
        show = hostDownBar_;
    if (stack_->currentWidget() != show) stack_->setCurrentWidget(show);
    const bool recording = recBar_ && deps_->recorder && deps_->recorder->active();
    const bool voiceOn = voice_ && voice_->available() && voice_->voiceMode();
    if (voiceToggle_) {
        voiceToggle_->setVisible(voice_->available());
        const QString tip = vq::tr(voiceOn ? ct::kKeyboard : ct::kVoiceInput);
        static_cast<IconButton*>(voiceToggle_)
            ->setIcon(voiceOn ? QStringLiteral("keyboard") : QStringLiteral("mic"));
        voiceToggle_->setToolTip(tip);
        voiceToggle_->setAccessibleName(tip);
    }
    if (voiceBar_ && voiceOn) {
        const auto t = port_->current();
        const bool aiTone =
            !t || !t->isRoom ||
            aiEffectiveOn(static_cast<int>(drafts_->quotes(t->id).size()), port_->aiAssist());
        QString line;
        if (voice_->listening())
            line = voice_->partial().isEmpty() ? vq::tr(ct::kListening) : voice_->partial();
        else
            line =
                field_->toPlainText().isEmpty() ? vq::tr(ct::kHoldToSpeak) : field_->toPlainText();
        voiceBar_->set(line, aiTone, voice_->listening());
    }
    inputStack_->setCurrentWidget(recording ? static_cast<QWidget*>(recBar_)
                                  : voiceOn ? static_cast<QWidget*>(voiceBar_)
                                            : fieldBox_);
}

void Composer::rebuildChips() {
    const QString id = currentId();
    const QList<app::ChatQuote> quotes =
        currentIsRoom() ? drafts_->quotes(id) : QList<app::ChatQuote>();
    if (quotes != shownQuotes_) {
        shownQuotes_ = quotes;
        while (QLayoutItem* it = quoteWrap_->takeAt(0)) {
            delete it->widget();
            delete it;
        }
        for (qsizetype i = 0; i < quotes.size(); ++i) {
            const app::ChatQuote& q = quotes[i];
            QString text = q.speaker + QStringLiteral(": ") + q.text;
            text.replace(u'\n', u' ');
            auto* chip = new ComposerChip(
                q.fromAi ? QStringLiteral("ai_bot") : QStringLiteral("member"), text, quoteBox_);
            connect(chip, &ComposerChip::removeClicked, this,
                    [this, id, i] { drafts_->removeQuote(id, static_cast<int>(i)); });
            quoteWrap_->addWidget(chip);
        }
    }
    quoteBox_->setVisible(!quotes.isEmpty());
    if (pending_ != shownFiles_) {
        shownFiles_ = pending_;
        while (QLayoutItem* it = fileWrap_->takeAt(0)) {
            delete it->widget();
            delete it;
        }
        for (qsizetype i = 0; i < pending_.size(); ++i) {
            const QString name = fileNameOf(pending_[i]);
            auto* chip = new ComposerChip(
                looksLikeImage(name) ? QStringLiteral("image") : QStringLiteral("document"), name,
                fileBox_);
            connect(chip, &ComposerChip::removeClicked, this,
                    [this, i] { removeFile(static_cast<int>(i)); });
            fileWrap_->addWidget(chip);
        }
    }
    fileBox_->setVisible(!pending_.isEmpty());
}

void Composer::rebuildPicker() {
    picker_->set(candidates_, selected_);
    picker_->setVisible(!candidates_.isEmpty());
}

void Composer::updateRightButton() {
    const bool sendable = hasText_ || !pending_.isEmpty() ||
                          (currentIsRoom() && !drafts_->quotes(currentId()).isEmpty());
    auto* stack = static_cast<QStackedLayout*>(sendButton_->parentWidget()->layout());
    stack->setCurrentWidget(sendable ? sendButton_ : attachButton_);
}

// ---- the text

void Composer::onTextChanged() {
    if (repairGuard_) return;
    const QString text = field_->toPlainText();
    repairUnexpectedTailCaret(text);
    if (!programmatic_) claimDraft();
    if (deferredRebuild_ && !composing()) {
        deferredRebuild_ = false;
        rebuild();
    }
    const bool has = !text.trimmed().isEmpty();
    if (has != hasText_) {
        hasText_ = has;
        if (composing())
            deferredRebuild_ = true;
        else
            updateRightButton();
    }
    refreshMentionPicker();
}

void Composer::onCaretMoved() {
    if (!repairGuard_ && !programmatic_) refreshMentionPicker();
}

void Composer::repairUnexpectedTailCaret(const QString& text) {
    if (composing()) {
        // Qt keeps the preedit outside the text: the snapshot is the text as it stood.
        if (!preSnapshot_) preSnapshot_ = lastText_;
        lastText_ = text;
        return;
    }
    const QString base = preSnapshot_ && !preSnapshot_->isEmpty() ? *preSnapshot_ : lastText_;
    preSnapshot_.reset();
    const QTextCursor c = field_->textCursor();
    if (text.size() > base.size() && text.startsWith(base) && !c.hasSelection() &&
        c.position() < text.size())
        scheduleTailCaretRepair(text);
    lastText_ = text;
}

void Composer::scheduleTailCaretRepair(const QString& text) {
    if (repairScheduled_) return;
    repairScheduled_ = true;
    QPointer<Composer> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, text] {
            if (!self) return;
            self->repairScheduled_ = false;
            ComposerField* f = self->field_;
            QTextCursor c = f->textCursor();
            if (self->composing() || f->toPlainText() != text || c.hasSelection() ||
                c.position() >= text.size())
                return;
            self->repairGuard_ = true;
            c.movePosition(QTextCursor::End);
            f->setTextCursor(c);
            self->repairGuard_ = false;
        },
        Qt::QueuedConnection);
}

void Composer::writeComposer(const QString& text, bool force) {
    if (!force && composing()) return;
    if (field_->toPlainText() == text) return;
    programmatic_ = true;
    field_->setPlainText(text);
    QTextCursor c = field_->textCursor();
    c.movePosition(QTextCursor::End);
    field_->setTextCursor(c);
    lastText_ = text;
    preSnapshot_.reset();
    programmatic_ = false;
}

void Composer::insertLineBreak() {
    QTextCursor c = field_->textCursor();
    c.insertText(QStringLiteral("\n"));
    field_->setTextCursor(c);
}

// ---- drafts

void Composer::claimDraft() {
    drafts_->setOwner(this);
    QPointer<Composer> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self) self->persistDraft();
        },
        Qt::QueuedConnection);
}

void Composer::persistDraft() {
    if (!ownsDrafts() || !draftThread_) return;
    const ComposerDraft d{pending_, field_->toPlainText()};
    if (d.empty())
        drafts_->removeDraft(*draftThread_);
    else
        drafts_->setDraft(*draftThread_, d);
}

void Composer::syncDraftToThread() {
    const auto t = port_->current();
    const std::optional<QString> id = t ? std::optional<QString>(t->id) : std::nullopt;
    if (id == draftThread_) return;
    if (ownsDrafts()) persistDraft();
    const ComposerDraft d = id ? drafts_->draft(*id).value_or(ComposerDraft{}) : ComposerDraft{};
    draftThread_ = id;
    writeComposer(d.text, true);
    hasText_ = !d.text.trimmed().isEmpty();
    pending_ = d.paths;
    closePicker();
}

// A message taken back to edit stands in the field of every composer showing its thread,
// the draft's text with it; the one the user sees takes the drafts.
void Composer::takePutBack(const QString& threadId) {
    if (draftThread_ != threadId) return;
    const ComposerDraft d = drafts_->draft(threadId).value_or(ComposerDraft{});
    writeComposer(d.text, true);
    hasText_ = !d.text.trimmed().isEmpty();
    pending_ = d.paths;
    if (isVisible()) {
        claimDraft();
        field_->setFocus();
    }
    rebuild();
}

void Composer::mirrorDraftIfNotOwner() {
    const Composer* owner = drafts_->owner();
    if (!owner || owner == this || !draftThread_) return;
    if (field_->hasFocus()) {
        claimDraft();
        return;
    }
    if (composing()) return;
    const ComposerDraft d = drafts_->draft(*draftThread_).value_or(ComposerDraft{});
    writeComposer(d.text);
    hasText_ = !field_->toPlainText().trimmed().isEmpty();
    if (d.paths != pending_) pending_ = d.paths;
}

// ---- keys and sending

bool Composer::onKey(QKeyEvent* e) {
    const auto t = port_->current();
    const bool canStop = t && (port_->busy() || port_->aiQueryPending());
    switch (composerKey(e->key(), e->modifiers(), !candidates_.isEmpty(), canStop)) {
        case ComposerKey::pickerNext:
            selected_ = (selected_ + 1) % static_cast<int>(candidates_.size());
            rebuildPicker();
            return true;
        case ComposerKey::pickerPrev:
            selected_ = (selected_ - 1 + static_cast<int>(candidates_.size())) %
                        static_cast<int>(candidates_.size());
            rebuildPicker();
            return true;
        case ComposerKey::pickerPick:
            pickMention(selected_);
            return true;
        case ComposerKey::pickerClose:
            closePicker();
            rebuild();
            return true;
        case ComposerKey::stopAi:
            port_->stop(t->id);
            return true;
        case ComposerKey::pasteToo:
            pasteNonText();
            return false;
        case ComposerKey::lineBreak:
            insertLineBreak();
            return true;
        case ComposerKey::pass:
            break;
    }
    return false;
}

void Composer::send() {
    const QString text = field_->toPlainText();
    const auto t = port_->current();
    const QString id = t ? t->id : QString();
    const QList<app::ChatQuote> quotes =
        t && t->isRoom ? drafts_->quotes(id) : QList<app::ChatQuote>();
    SendInputs in;
    in.text = text;
    in.attachments = static_cast<int>(pending_.size());
    in.quotes = static_cast<int>(quotes.size());
    in.hasThread = t.has_value();
    in.busy = port_->busy();
    in.queryPending = port_->aiQueryPending();
    in.isRoom = t && t->isRoom;
    in.aiEffectiveOn = aiEffectiveOn(in.quotes, t && t->isRoom && port_->aiAssist());
    const SendPlan plan = planSend(in);
    if (!plan.send) return;
    if (plan.stopFirst) port_->stop(id);
    const QStringList paths = pending_;
    if (voice_) voice_->reset();
    writeComposer(QString(), true);
    hasText_ = false;
    pending_.clear();
    closePicker();
    claimDraft();
    if (t) {
        drafts_->removeDraft(id);
        drafts_->clearQuotes(id);
    }
    rebuild();
    port_->send(text, quotes, paths);
    pane_.scrollToBottom();
}

// ---- files

void Composer::addFiles(const QStringList& paths) {
    if (paths.isEmpty()) return;
    pending_.append(paths);
    rebuild();
    claimDraft();
}

void Composer::removeFile(int index) {
    if (index < 0 || index >= pending_.size()) return;
    pending_.removeAt(index);
    rebuild();
    claimDraft();
}

QString writePastedImage(const QString& dir, const QString& stem, const QString& ext,
                         const QByteArray& bytes) {
    const QByteArray d = QFile::encodeName(dir);
    // The cache folder above may not exist yet; the folder itself is made for this user.
    QDir().mkpath(QFileInfo(dir).path());
    if (::mkdir(d.constData(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error(std::string("cannot make ") + d.constData() + ": " +
                                 std::strerror(errno));
    struct stat st {};
    if (::lstat(d.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw std::runtime_error(std::string("not a folder of this user: ") + d.constData());
    if ((st.st_mode & 0777) != 0700) ::chmod(d.constData(), 0700);
    for (int n = 1; n < 1000; ++n) {
        const QString name =
            n == 1 ? stem + u'.' + ext : QStringLiteral("%1-%2.%3").arg(stem).arg(n).arg(ext);
        const QString path = dir + u'/' + name;
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throw std::runtime_error(std::string("cannot write ") + name.toStdString() + ": " +
                                     std::strerror(errno));
        }
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t w =
                ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                const std::string why = std::strerror(errno);
                ::close(fd);
                ::unlink(QFile::encodeName(path).constData());
                throw std::runtime_error("cannot write " + name.toStdString() + ": " + why);
            }
            done += w;
        }
        ::fsync(fd);
        ::close(fd);
        return path;
    }
    throw std::runtime_error("no free name for the pasted image");
}

void Composer::pasteNonText() {
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    if (!mime) return;
    const QStringList files = localFiles(mime);
    if (!files.isEmpty()) {
        addFiles(files);
        return;
    }
    for (const QString& format : mime->formats()) {
        if (!format.startsWith(QStringLiteral("image/"))) continue;
        const QByteArray bytes = mime->data(format);
        if (bytes.isEmpty()) continue;
        try {
            const QString stem = QStringLiteral("xiltalk_paste_") +
                                 QString::number(deps_->time ? deps_->time->nowMs()
                                                             : QDateTime::currentMSecsSinceEpoch());
            addFiles({writePastedImage(deps_->cacheDir + QStringLiteral("/paste"), stem,
                                       sniffImageExt(bytes), bytes)});
        } catch (const std::exception& e) {
            toastError(QString::fromUtf8(e.what()));
        }
        return;
    }
}

// ---- mentions

void Composer::closePicker() {
    candidates_.clear();
    anchor_ = -1;
    selected_ = 0;
}

void Composer::refreshMentionPicker() {
    const bool wasOpen = !candidates_.isEmpty();
    const QTextCursor c = field_->textCursor();
    std::optional<MentionAnchor> a;
    if (currentIsRoom() && !c.hasSelection())
        a = mentionAnchorAt(field_->toPlainText(), c.position());
    if (!a) {
        if (wasOpen || anchor_ >= 0) {
            closePicker();
            rebuildUnlessComposing();
        }
        return;
    }
    candidates_ = mentionCandidates(port_->mentionTargets(), a->query);
    anchor_ = candidates_.isEmpty() ? -1 : a->at;
    if (selected_ >= candidates_.size()) selected_ = 0;
    rebuildUnlessComposing();
}

void Composer::pickMention(int row) {
    if (row < 0 || row >= candidates_.size() || anchor_ < 0) return;
    const TextEdit edit = applyMention(field_->toPlainText(), anchor_,
                                       field_->textCursor().position(), candidates_[row].label);
    closePicker();
    field_->setPlainText(edit.text);
    QTextCursor c = field_->textCursor();
    c.setPosition(std::min(edit.caret, static_cast<int>(edit.text.size())));
    field_->setTextCursor(c);
    closePicker();
    rebuild();
}

// ---- the attach sheet

void Composer::openAttachSheet() {
    field_->clearFocus();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("attachSheet"));
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(20, 10, 20, 22);
    col->setSpacing(14);
    auto* handle = new QWidget(content);
    handle->setFixedSize(38, 4);
    handle->setAutoFillBackground(true);
    QPalette pal = handle->palette();
    pal.setColor(QPalette::Window, VqColors::cardBorder());
    handle->setPalette(pal);
    col->addWidget(handle, 0, Qt::AlignHCenter);
    auto* row = new QHBoxLayout;
    row->setSpacing(18);
    auto tile = [&](const QString& icon, const Texts& label, bool danger, const char* name,
                    std::function<void()> act) {
        auto* t = new AttachTile(icon, vq::tr(label), danger, content);
        t->setObjectName(QLatin1String(name));
        QPointer<Composer> self(this);
        connect(t, &QAbstractButton::clicked, this, [self, act] {
            if (!self) return;
            if (self->pane_.env()->closeSheet) self->pane_.env()->closeSheet();
            act();
        });
        row->addWidget(t);
    };
    tile(QStringLiteral("image"), ct::kGallery, false, "attachGallery", [this] { pickGallery(); });
    tile(QStringLiteral("document"), ct::kFile, false, "attachFile", [this] { pickFiles(); });
    const auto t = port_->current();
    const bool modelAvailable = t && t->isRoom && !t->guestRoom &&
                                !app::modelChoicesOf(port_->modelRoom().engine).isEmpty();
    if (modelAvailable)
        tile(QStringLiteral("spark"), ct::kModel, false, "attachModel",
             [this] { openModelSheet(pane_, *deps_, false); });
    if (deps_->recorder && !deps_->recorder->active())
        tile(QStringLiteral("record"), ct::kRecord, true, "attachRecord",
             [this] { startRecording(); });
    row->addStretch(1);
    col->addLayout(row);
    if (pane_.env()->showSheet) pane_.env()->showSheet(content);
}

void Composer::pickGallery() {
    pickWith(&AttachPicker::pickMedia);
}

void Composer::pickFiles() {
    pickWith(&AttachPicker::pickFiles);
}

void Composer::pickWith(QCoro::Task<QStringList> (AttachPicker::*pick)(QWidget*)) {
    auto picker = deps_->picker;
    if (!picker) return;
    [](QPointer<Composer> self, std::shared_ptr<AttachPicker> picker,
       QCoro::Task<QStringList> (AttachPicker::*pick)(QWidget*)) -> QCoro::Task<> {
        try {
            const QStringList files = co_await ((*picker).*pick)(self);
            if (self) self->addFiles(files);
        } catch (const std::exception& e) {
            if (self) self->toastError(QString::fromUtf8(e.what()));
        }
    }(QPointer<Composer>(this), picker, pick);
}

void Composer::toastError(const QString& text) {
    SnackHost::Options options;
    options.durationMs = 4000;
    options.background = VqColors::danger();
    SnackHost::show(&pane_, text, options);
}

// ---- guest rooms

void Composer::confirmDeleteRemoved() {
    const auto t = port_->current();
    if (!t) return;
    auto* dialog = new VqDialog(&pane_, VqDialogTone::danger);
    dialog->setObjectName(QStringLiteral("deleteRemovedDialog"));
    dialog->setTitle(vq::tr(ct::kDeleteRoom));
    dialog->setText(
        vq::tr(ct::kDeleteRoomBody).arg(t->title.isEmpty() ? vq::tr(ct::kThisRoom) : t->title));
    dialog->addAction(vq::tr(ct::kCancel), QDialog::Rejected);
    dialog->addAction(vq::tr(ct::kDelete), QDialog::Accepted);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    const QString id = t->id;
    QPointer<Composer> self(this);
    connect(dialog, &QDialog::finished, this, [self, id](int result) {
        if (self && result == QDialog::Accepted) self->port_->deleteThread(id);
    });
    dialog->open();
}

// ---- meeting recording

void Composer::startRecording() {
    MeetingRecorderPort* rec = deps_->recorder;
    if (!rec || rec->active()) return;
    QPointer<Composer> self(this);
    QPointer<MeetingRecorderPort> recorder(rec);
    [](QPointer<Composer> self, QPointer<MeetingRecorderPort> recorder) -> QCoro::Task<> {
        auto starting = recorder->start();
        const auto result = co_await std::move(starting);
        if (!self) co_return;
        switch (result) {
            case MeetingRecorderPort::StartResult::ok:
                self->rebuild();
                break;
            case MeetingRecorderPort::StartResult::denied:
                self->offerMicSettings();
                break;
            case MeetingRecorderPort::StartResult::noDevice:
                self->pane_.snack(vq::tr(ct::kNoMic));
                break;
            case MeetingRecorderPort::StartResult::engineError:
                self->pane_.snack(vq::tr(ct::kCannotRecord));
                break;
        }
    }(self, recorder);
}

void Composer::offerMicSettings() {
    auto* dialog = new VqDialog(&pane_);
    dialog->setObjectName(QStringLiteral("micDialog"));
    dialog->setTitle(vq::tr(ct::kMicTitle));
    dialog->setText(vq::tr(ct::kMicText));
    dialog->addAction(vq::tr(ct::kCancel), QDialog::Rejected);
    dialog->addAction(vq::tr(ct::kOpenSettings), QDialog::Accepted);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<Composer> self(this);
    connect(dialog, &QDialog::finished, this, [self](int result) {
        if (!self || result != QDialog::Accepted) return;
        // The microphone's privacy page is the Mac's; here nothing takes the address.
        const QString error = QStringLiteral("no settings page for the microphone here");
        self->port_->log(QStringLiteral("open mic settings failed: ") + error);
        self->pane_.snack(vq::tr(ct::kMicText));
    });
    dialog->open();
}

void Composer::confirmDiscardRecording() {
    MeetingRecorderPort* rec = deps_->recorder;
    if (!rec) return;
    auto* dialog = new VqDialog(&pane_, VqDialogTone::danger);
    dialog->setObjectName(QStringLiteral("discardRecordingDialog"));
    dialog->setTitle(vq::tr(ct::kDiscardTitle));
    dialog->setText(vq::tr(ct::kDiscardBody).arg(recordingClock(rec->elapsedSecs())));
    dialog->addAction(vq::tr(ct::kKeepRecording), QDialog::Rejected);
    dialog->addAction(vq::tr(ct::kDiscardYes), QDialog::Accepted);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<MeetingRecorderPort> recorder(rec);
    connect(dialog, &QDialog::finished, this, [recorder](int result) {
        if (recorder && result == QDialog::Accepted) recorder->cancel();
    });
    dialog->open();
}

void Composer::finishRecording() {
    MeetingRecorderPort* rec = deps_->recorder;
    if (!rec) return;
    const qint64 elapsed = rec->elapsedSecs();
    const int parts = rec->parts();
    QPointer<Composer> self(this);
    QPointer<MeetingRecorderPort> recorder(rec);
    [](QPointer<Composer> self, QPointer<MeetingRecorderPort> recorder, qint64 elapsed,
       int parts) -> QCoro::Task<> {
        const std::optional<QString> file = co_await recorder->stop();
        if (!self) co_return;
        if (!file) {
            self->pane_.snack(vq::tr(ct::kTooShort), 4000);
            self->rebuild();
            co_return;
        }
        if (self->port_->busy()) {
            self->addFiles({*file});
            self->pane_.snack(vq::tr(ct::kStaged));
            co_return;
        }
        self->port_->send(meetingFinalText(parts, elapsed), {}, {*file});
        self->rebuild();
        self->pane_.scrollToBottom();
    }(self, recorder, elapsed, parts);
}

void Composer::takeMeetingPart(const QString& path, int part) {
    if (port_->busy()) {
        addFiles({path});
        return;
    }
    port_->send(meetingPartText(part), {}, {path});
    pane_.scrollToBottom();
}

// ---- dropping files

void Composer::setHover(bool hover) {
    if (hover_ == hover) return;
    hover_ = hover;
    if (hover) {
        overlay_->setGeometry(pane_.rect());
        overlay_->raise();
        overlay_->show();
    } else {
        overlay_->hide();
    }
}

bool Composer::eventFilter(QObject* watched, QEvent* e) {
    if (watched == field_ && (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut)) {
        fieldBox_->update();
        return false;
    }
    if (watched != &pane_) return QWidget::eventFilter(watched, e);
    switch (e->type()) {
        case QEvent::DragEnter: {
            auto* d = static_cast<QDragEnterEvent*>(e);
            if (localFiles(d->mimeData()).isEmpty()) return false;
            d->acceptProposedAction();
            setHover(true);
            return true;
        }
        case QEvent::DragMove: {
            auto* d = static_cast<QDragMoveEvent*>(e);
            if (localFiles(d->mimeData()).isEmpty()) return false;
            d->acceptProposedAction();
            return true;
        }
        case QEvent::DragLeave:
            setHover(false);
            return false;
        case QEvent::Drop: {
            auto* d = static_cast<QDropEvent*>(e);
            setHover(false);
            const QStringList files = localFiles(d->mimeData());
            if (files.isEmpty()) return false;
            d->acceptProposedAction();
            addFiles(files);
            return true;
        }
        case QEvent::Resize:
            if (hover_) overlay_->setGeometry(pane_.rect());
            return false;
        default:
            return false;
    }
}

// ---- the pane's writing parts

void addWriting(PaneBuilders& builders, std::shared_ptr<WritingDeps> deps) {
    if (deps->recorder) {
        QObject::connect(deps->recorder, &MeetingRecorderPort::partReady, deps->recorder,
                         [d = std::weak_ptr<WritingDeps>(deps)](const QString& path, int part) {
                             if (auto deps = d.lock(); deps && deps->partTaker)
                                 deps->partTaker->takeMeetingPart(path, part);
                         });
    }
    builders.set(PaneSlot::composer, [deps](ChatPane& pane) -> QWidget* {
        new UploadApprovals(&pane, deps->gate);
        return new Composer(pane, deps);
    });
    builders.set(PaneSlot::findBar,
                 [deps](ChatPane& pane) -> QWidget* { return new FindBar(pane, *deps->time); });
    builders.modelSheet = [deps](ChatPane& pane, bool running) {
        openModelSheet(pane, *deps, running);
    };
    builders.typingTrailing = [deps](ChatPane& pane) -> QWidget* {
        return typingModelWidget(pane, *deps);
    };
    builders.quote = [drafts = deps->drafts](const QString& roomId, const app::ChatQuote& quote) {
        drafts->addQuote(roomId, quote);
    };
    builders.putBack = [deps](const QString& threadId, const app::ChatMessage& message) {
        const auto shown = deps->port->current();
        const bool room = shown && shown->id == threadId && shown->isRoom;
        deps->drafts->putBack(threadId, message.text, message.quotes, room);
    };
}

}  // namespace vq::chat
