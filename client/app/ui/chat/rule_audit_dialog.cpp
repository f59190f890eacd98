#include "ui/chat/rule_audit_dialog.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPainter>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "chat/host_calls.h"
#include "i18n/chat_texts.h"
#include "ui/chat/chat_pane_backend.h"
#include "ui/live_marks.h"
#include "ui/vq_icon.h"
#include "ui/vq_icon_button.h"
#include "ui/vq_label.h"

namespace vq::chat {

using namespace vq::chat_texts;

namespace {

QString glyphIcon(int glyph) {
    switch (glyph) {
        case 1:
            return QStringLiteral("hourglass");
        case 2:
            return QStringLiteral("check");
        case 3:
            return QStringLiteral("block");
        case 5:
            return QStringLiteral("shield_pass");
        default:
            break;
    }
    return QStringLiteral("shield");
}

VqColorRole rowInk(RuleRowLook::Ink ink) {
    switch (ink) {
        case RuleRowLook::Ink::noticeInk:
            return &VqColors::noticeInk;
        case RuleRowLook::Ink::successInk:
            return &VqColors::successInk;
        case RuleRowLook::Ink::dangerInk:
            return &VqColors::dangerInk;
        case RuleRowLook::Ink::textSecondary:
            break;
    }
    return &VqColors::textSecondary;
}

class Divider : public QWidget {
  public:
    explicit Divider(int height, QWidget* parent) : QWidget(parent) { setFixedHeight(height); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(0, height() / 2, width(), 1), VqColors::cardBorder());
    }
};

// A radio row: the choice in 13 and a line under it in 11.5.
QRadioButton* radioRow(QVBoxLayout* into, QWidget* parent, const QString& title, const QString& sub,
                       VqLabel** titleOut) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(4, 2, 4, 2);
    h->setSpacing(6);
    auto* radio = new QRadioButton(row);
    radio->setAccessibleName(title);
    h->addWidget(radio, 0, Qt::AlignTop);
    auto* col = new QVBoxLayout;
    col->setSpacing(1);
    auto* t = new VqLabel(title, &VqColors::textPrimary, vqFont(kVqBodyFamily, 13), row);
    t->setWordWrap(true);
    auto* s = new VqLabel(sub, &VqColors::textSecondary, vqFont(kVqBodyFamily, 11.5), row);
    s->setWordWrap(true);
    col->addWidget(t);
    col->addWidget(s);
    h->addLayout(col, 1);
    into->addWidget(row);
    if (titleOut) *titleOut = t;
    return radio;
}

}  // namespace

RuleAuditDialog::RuleAuditDialog(QWidget* parent, ChatPaneBackend& backend)
    : VqDialog(parent, VqDialogTone::normal, 400), backend_(backend) {
    setObjectName(QStringLiteral("ruleAuditDialog"));
    shown_ = backend_.ruleEnforceMode();

    auto* content = new QWidget;
    content->setFixedHeight(520);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    // The title: the mode's glyph, "Rule log", refresh.
    auto* title = new QWidget(content);
    auto* th = new QHBoxLayout(title);
    th->setContentsMargins(0, 0, 0, 8);
    th->setSpacing(8);
    titleIcon_ = new VqIcon(QStringLiteral("shield"), 18, VqColors::textSecondary(), title);
    th->addWidget(titleIcon_, 0, Qt::AlignVCenter);
    titlePassIcon_ = new VqIcon(QStringLiteral("shield_pass"), 18, VqColors::warning(), title);
    th->addWidget(titlePassIcon_, 0, Qt::AlignVCenter);
    auto* titleText = new VqLabel(vq::tr(kRuleLog), &VqColors::textPrimary,
                                  vqFont(kVqTitleFamily, 16, 700), title);
    th->addWidget(titleText, 1, Qt::AlignVCenter);
    auto* reload = new IconButton(QStringLiteral("refresh"), vq::tr(kRuleLogRefresh), 18, title);
    reload->setObjectName(QStringLiteral("ruleLogRefresh"));
    connect(reload, &QAbstractButton::clicked, this, [this] { load(); });
    th->addWidget(reload, 0, Qt::AlignVCenter);
    col->addWidget(title);

    // The mode section.
    auto* header = new QWidget(content);
    auto* hh = new QHBoxLayout(header);
    hh->setContentsMargins(4, 0, 4, 2);
    hh->addWidget(new VqLabel(vq::tr(kEnforcementMode), &VqColors::textSecondary,
                              vqFont(kVqTitleFamily, 12, 700), header));
    hh->addStretch(1);
    note_ = new VqLabel(vq::tr(kChangeOnHostOnly), &VqColors::textSecondary,
                        vqFont(kVqBodyFamily, 11), header);
    note_->setObjectName(QStringLiteral("hostOnlyNote"));
    hh->addWidget(note_);
    col->addWidget(header);
    auto* radios = new QVBoxLayout;
    radios->setSpacing(0);
    askRadio_ = radioRow(radios, content, vq::tr(kModeAsk), vq::tr(kModeAskSub), nullptr);
    askRadio_->setObjectName(QStringLiteral("modeAsk"));
    passRadio_ =
        radioRow(radios, content, vq::tr(kModePassAll), vq::tr(kModePassAllSub), &passTitle_);
    passRadio_->setObjectName(QStringLiteral("modePassAll"));
    col->addLayout(radios);
    auto* group = new QButtonGroup(this);
    group->addButton(askRadio_);
    group->addButton(passRadio_);
    connect(askRadio_, &QAbstractButton::clicked, this, [this] { pick(RuleEnforceMode::ask); });
    connect(passRadio_, &QAbstractButton::clicked, this,
            [this] { pick(RuleEnforceMode::passAll); });
    col->addWidget(new Divider(12, content));

    // The body.
    auto* bodyHost = new QWidget(content);
    body_ = new QStackedLayout(bodyHost);
    errorText_ =
        new VqLabel(QString(), &VqColors::textSecondary, vqFont(kVqBodyFamily, 12.5), bodyHost);
    errorText_->setObjectName(QStringLiteral("ruleLogError"));
    errorText_->setWordWrap(true);
    errorText_->setAlignment(Qt::AlignCenter);
    body_->addWidget(errorText_);
    auto* loadingHost = new QWidget(bodyHost);
    auto* lh = new QVBoxLayout(loadingHost);
    lh->addWidget(new ChatBusySpinner(loadingHost), 0, Qt::AlignCenter);
    body_->addWidget(loadingHost);
    auto* empty = new VqLabel(vq::tr(kLogEmpty), &VqColors::textSecondary,
                              vqFont(kVqBodyFamily, 12.5), bodyHost);
    empty->setObjectName(QStringLiteral("ruleLogEmpty"));
    empty->setWordWrap(true);
    empty->setContentsMargins(24, 24, 24, 24);
    empty->setAlignment(Qt::AlignCenter);
    body_->addWidget(empty);
    auto* scroll = new QScrollArea(bodyHost);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listHost_ = new QWidget;
    listHost_->setObjectName(QStringLiteral("ruleLogList"));
    list_ = new QVBoxLayout(listHost_);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(0);
    scroll->setWidget(listHost_);
    body_->addWidget(scroll);
    col->addWidget(bodyHost, 1);

    setContent(content);
    addAction(vq::tr(kClose), QDialog::Accepted);
    refresh();
    load();
}

bool RuleAuditDialog::canSwitch() const {
    return !backend_.hasRemoteHost();
}

QRadioButton* RuleAuditDialog::radio(RuleEnforceMode mode) const {
    return mode == RuleEnforceMode::ask ? askRadio_ : passRadio_;
}

QWidget* RuleAuditDialog::hostOnlyNote() const {
    return note_;
}

QList<QWidget*> RuleAuditDialog::rows() const {
    return rows_;
}

QCoro::Task<> RuleAuditDialog::load() {
    QPointer<RuleAuditDialog> self(this);
    ChatPaneBackend& backend = backend_;
    events_.reset();
    error_.reset();
    refresh();
    try {
        const QList<RuleAuditEvent> events = co_await backend.ruleAuditRecent();
        if (!self) co_return;
        events_ = QList<RuleAuditEvent>(events.crbegin(), events.crend());
        shown_ = canSwitch() ? ruleEnforceModeFromAudit(events) : backend.ruleEnforceMode();
    } catch (const std::exception& e) {
        if (!self) co_return;
        error_ = app::hostErrorText(e, vq::currentLang());
    }
    refresh();
}

void RuleAuditDialog::pick(RuleEnforceMode mode) {
    if (mode == shown_ || switching_ || !canSwitch()) {
        refresh();
        return;
    }
    if (mode != RuleEnforceMode::passAll) {
        switchTo(mode);
        return;
    }
    auto* confirm = new VqDialog(this, VqDialogTone::danger, 400);
    confirm->setObjectName(QStringLiteral("passAllConfirm"));
    confirm->setTitle(vq::tr(kModePassAll));
    confirm->setText(vq::tr(kPassAllConfirmText));
    confirm->addAction(vq::tr(kCancel), QDialog::Rejected);
    confirm->addAction(vq::tr(kSwitchToPassAll), QDialog::Accepted);
    confirm->setAttribute(Qt::WA_DeleteOnClose);
    confirm_ = confirm;
    connect(confirm, &QDialog::finished, this, [this](int result) {
        if (result == QDialog::Accepted)
            switchTo(RuleEnforceMode::passAll);
        else
            refresh();
    });
    refresh();
    confirm->open();
}

QCoro::Task<> RuleAuditDialog::switchTo(RuleEnforceMode mode) {
    QPointer<RuleAuditDialog> self(this);
    ChatPaneBackend& backend = backend_;
    switching_ = true;
    refresh();
    std::optional<QString> failure;
    std::optional<QString> logged;
    try {
        co_await backend.setRuleEnforceMode(mode);
    } catch (const std::exception& e) {
        failure = app::hostErrorText(e, vq::currentLang());
        logged = QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    switching_ = false;
    if (failure) {
        error_ = failure;
        backend.log(QStringLiteral("rule log: mode switch failed: ") + logged.value_or(*failure));
    }
    co_await load();
}

void RuleAuditDialog::refresh() {
    const bool pass = shown_ == RuleEnforceMode::passAll;
    titleIcon_->setVisible(!pass);
    titlePassIcon_->setVisible(pass);

    note_->setVisible(!canSwitch());
    const bool enabled = canSwitch() && !switching_;
    for (QRadioButton* r : {askRadio_, passRadio_}) r->setEnabled(enabled);
    askRadio_->setChecked(!pass);
    passRadio_->setChecked(pass);
    passTitle_->setColorRole(pass ? &VqColors::warning : &VqColors::textPrimary);
    // Radio marks in the palette's colours; the pass-all one in the warning colour.
    const auto radioStyle = [](const QColor& on) {
        return QStringLiteral(
                   "QRadioButton::indicator { width: 12px; height: 12px; border-radius: 8px;"
                   " border: 2px solid %1; background: transparent; }"
                   "QRadioButton::indicator:checked { border: 2px solid %2; background:"
                   " qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5, stop:0 %2,"
                   " stop:0.5 %2, stop:0.55 transparent); }"
                   "QRadioButton::indicator:disabled { border-color: %3; }"
                   "QRadioButton::indicator:checked:disabled { border-color: %3; background:"
                   " qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5, stop:0 %3,"
                   " stop:0.5 %3, stop:0.55 transparent); }")
            .arg(VqColors::textMuted().name(), on.name(), VqColors::line2().name());
    };
    askRadio_->setStyleSheet(radioStyle(VqColors::accent()));
    passRadio_->setStyleSheet(radioStyle(VqColors::warning()));

    if (error_) {
        errorText_->setText(trArg(kLogReadFailed, *error_));
        body_->setCurrentIndex(0);
        return;
    }
    if (!events_) {
        body_->setCurrentIndex(1);
        return;
    }
    if (events_->isEmpty()) {
        body_->setCurrentIndex(2);
        return;
    }
    rows_.clear();
    while (QLayoutItem* item = list_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (qsizetype i = 0; i < events_->size(); ++i) {
        if (i > 0) list_->addWidget(new Divider(1, listHost_));
        QWidget* row = makeRow(events_->at(i));
        rows_.append(row);
        list_->addWidget(row);
    }
    list_->addStretch(1);
    body_->setCurrentIndex(3);
}

QWidget* RuleAuditDialog::makeRow(const RuleAuditEvent& e) {
    const RuleRowLook look = ruleRowLook(e);
    const VqColorRole ink = rowInk(look.ink);
    auto* row = new QWidget(listHost_);
    row->setObjectName(QStringLiteral("ruleLogRow"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(4, 8, 4, 8);
    h->setSpacing(8);
    h->addWidget(new VqIcon(glyphIcon(look.glyph), 16, ink(), row), 0, Qt::AlignTop);
    auto* col = new QVBoxLayout;
    col->setSpacing(3);
    auto* top = new QHBoxLayout;
    auto* headline = new VqLabel(e.headline(), ink, vqFont(kVqBodyFamily, 12.5, 600), row);
    headline->setObjectName(QStringLiteral("ruleLogHeadline"));
    headline->setWordWrap(true);
    top->addWidget(headline, 1);
    auto* when = new VqLabel(stamp(e.at), &VqColors::textSecondary, vqFont(kVqBodyFamily, 11), row);
    when->setObjectName(QStringLiteral("ruleLogTime"));
    top->addWidget(when, 0, Qt::AlignVCenter);
    col->addLayout(top);
    if (!e.subject.isEmpty()) {
        auto* subject = new VqLabel(e.tool + QStringLiteral(": ") + e.subject,
                                    &VqColors::textSecondary, vqFont(kVqMonoFamily, 11.5), row);
        subject->setObjectName(QStringLiteral("ruleLogSubject"));
        subject->setWordWrap(true);
        col->addWidget(subject);
    }
    h->addLayout(col, 1);
    row->setProperty("inkRole", static_cast<int>(look.ink));
    return row;
}

RuleAuditDialog* showRuleAuditDialog(QWidget* parent, ChatPaneBackend& backend) {
    auto* dialog = new RuleAuditDialog(parent, backend);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    return dialog;
}

}  // namespace vq::chat
