#include "ui/home/join_dialog.h"

#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

#include "chat/host_calls.h"
#include "i18n/tr.h"
#include "ui/home/home_texts.h"
#include "ui/snack_host.h"
#include "ui/vq_icon.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

namespace vq::home {

using namespace home_texts;

QString joinStageLabel(JoinStage stage, bool current, const std::optional<QString>& retry) {
    if (current && retry) {
        if (stage == JoinStage::host) return trArg(kWaitAccess, *retry);
        return trArg(kOpeningPath, *retry);
    }
    return vq::tr(kJoinStages[static_cast<int>(stage)]);
}

QString secondsText(qint64 ms) {
    return trArg(kSeconds, QString::number(static_cast<double>(ms) / 1000.0, 'f', 1));
}

// ---- the rows, painted from the flow's state

class JoinDialog::Stages : public QWidget {
  public:
    explicit Stages(JoinFlow* flow) : flow_(flow) {}
    QSize sizeHint() const override { return {380, heightFor()}; }
    QSize minimumSizeHint() const override { return {200, heightFor()}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        int y = 0;
        for (const JoinFlow::StageView& s : flow_->stages()) {
            const int h = rowHeight(s);
            const QRect icon(0, y + 3, 16, 16);
            switch (s.state) {
                case JoinFlow::StageView::failed:
                    p.drawPixmap(icon.topLeft(), VqIcon::pixmap(QStringLiteral("error"), 16,
                                                                VqColors::dangerInk()));
                    break;
                case JoinFlow::StageView::finished:
                    p.drawPixmap(icon.topLeft(),
                                 VqIcon::pixmap(QStringLiteral("check"), 16, VqColors::success()));
                    break;
                case JoinFlow::StageView::current: {
                    // A small spinner: a quarter arc that turns with the running time.
                    const QRectF ring = QRectF(icon).adjusted(2, 2, -2, -2);
                    p.setPen(QPen(VqColors::accent(), 2, Qt::SolidLine, Qt::RoundCap));
                    const int start = static_cast<int>((s.ms / 4) % 360);
                    p.drawArc(ring, -start * 16, -100 * 16);
                    break;
                }
                case JoinFlow::StageView::pending:
                    p.setPen(QPen(VqColors::textMuted(), 1.4));
                    p.setBrush(Qt::NoBrush);
                    p.drawEllipse(QRectF(icon).adjusted(2, 2, -2, -2));
                    break;
            }
            const int textLeft = 24;
            const int timeWidth = 50;
            p.setFont(
                vqFont(kVqBodyFamily, 12.5, s.state == JoinFlow::StageView::current ? 600 : 400));
            p.setPen(s.state == JoinFlow::StageView::pending ? VqColors::textMuted()
                                                             : VqColors::textPrimary());
            p.drawText(QRect(textLeft, y, width() - textLeft - timeWidth, 22),
                       Qt::AlignVCenter | Qt::AlignLeft, s.label);
            if (s.ms >= 0) {
                p.setFont(vqFont(kVqBodyFamily, 11.5));
                p.setPen(VqColors::textMuted());
                p.drawText(QRect(width() - timeWidth, y, timeWidth, 22),
                           Qt::AlignVCenter | Qt::AlignRight, secondsText(s.ms));
            }
            if (!s.detail.isEmpty()) {
                p.setFont(vqFont(kVqBodyFamily, 11));
                p.setPen(VqColors::textSecondary());
                p.drawText(QRect(textLeft, y + 21, width() - textLeft - timeWidth, h - 21),
                           Qt::AlignTop | Qt::AlignLeft | Qt::TextWordWrap, s.detail);
            }
            y += h;
        }
    }

  private:
    static int rowHeight(const JoinFlow::StageView& s) { return s.detail.isEmpty() ? 26 : 42; }
    int heightFor() const {
        int h = 0;
        for (const JoinFlow::StageView& s : flow_->stages()) h += rowHeight(s);
        return h;
    }
    JoinFlow* flow_;
};

// ---- dialog

JoinDialog::JoinDialog(QWidget* parent, JoinFlow* flow)
    : VqDialog(parent, VqDialogTone::normal, 460), flow_(flow) {
    setObjectName(QStringLiteral("JoinDialog"));
    setDismissible(false);
    auto* body = new QWidget;
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    prompt_ = new VqLabel(vq::tr(kJoinPrompt), &VqColors::textSecondary, vqFont(kVqBodyFamily, 13));
    col->addWidget(prompt_);
    code_ = new QLineEdit;
    code_->setObjectName(QStringLiteral("InviteCode"));
    code_->setFont(vqFont(kVqMonoFamily, 16));
    col->addWidget(code_);
    stages_ = new Stages(flow);
    col->addWidget(stages_);
    hint_ = new VqLabel(vq::tr(kJoinSlowHint), &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5));
    hint_->setWordWrap(true);
    col->addWidget(hint_);
    error_ = new VqLabel({}, &VqColors::dangerInk, vqFont(kVqBodyFamily, 12));
    error_->setWordWrap(true);
    col->addWidget(error_);
    body->setMinimumWidth(360);
    setContent(body);

    hide_ = addAction(vq::tr(kHide), QDialog::Rejected);
    hide_->setObjectName(QStringLiteral("HideButton"));
    cancel_ = addAction(vq::tr(kCancel), QDialog::Rejected);
    cancel_->setObjectName(QStringLiteral("CancelButton"));
    join_ = addAction(vq::tr(kJoin));
    join_->setObjectName(QStringLiteral("JoinButton"));
    connect(join_, &QPushButton::clicked, flow_, [this] { flow_->run(); });
    connect(code_, &QLineEdit::returnPressed, flow_, [this] { flow_->run(); });
    sync();
    code_->setFocus();
}

void JoinDialog::sync() {
    const bool running = flow_->running();
    const bool failed = flow_->error().has_value();
    setTitle(vq::tr(running ? kJoiningTitle : kJoinTitle));
    const bool idle = !running && !failed;
    prompt_->setVisible(idle);
    code_->setVisible(idle);
    stages_->setVisible(!idle);
    hint_->setVisible(flow_->slowHint());
    error_->setVisible(failed);
    if (failed) error_->setText(*flow_->error());
    hide_->setVisible(running);
    cancel_->setVisible(!running);
    join_->setVisible(!running);
    cancel_->setText(vq::tr(failed ? kClose : kCancel));
    join_->setText(vq::tr(failed ? kTryAgain : kJoin));
    stages_->updateGeometry();
    stages_->update();
}

QString JoinDialog::errorText() const {
    return error_->isVisibleTo(this) ? error_->text() : QString();
}

bool JoinDialog::showsSlowHint() const {
    return hint_->isVisibleTo(this);
}

// ---- flow

JoinFlow::JoinFlow(QWidget* host, std::shared_ptr<HomeBackend> backend, app::AppTime& time,
                   std::function<void()> showProjects)
    : QObject(host),
      host_(host),
      backend_(std::move(backend)),
      time_(time),
      showProjects_(std::move(showProjects)) {}

JoinFlow::~JoinFlow() {
    if (dialog_) dialog_->deleteLater();
}

void JoinFlow::open() {
    dialog_ = new JoinDialog(host_, this);
    dialog_->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog_, &QDialog::finished, this, [this] { closed(); });
    dialog_->open();
    dialog_->codeEdit()->setFocus();
}

void JoinFlow::closed() {
    dialogClosed_ = true;
    repaint_.reset();
    maybeDelete();
}

void JoinFlow::maybeDelete() {
    if (dialogClosed_ && !running_) deleteLater();
}

QList<JoinFlow::StageView> JoinFlow::stages() const {
    QList<StageView> out;
    const qint64 now = time_.monotonicMs();
    for (int i = 0; i < kJoinStageCount; ++i) {
        const auto stage = static_cast<JoinStage>(i);
        StageView v{stage, StageView::pending, {}, details_.value(stage), -1};
        const bool isCurrent = current_ == stage;
        if (failed_ == stage)
            v.state = StageView::failed;
        else if (finished_.contains(stage))
            v.state = StageView::finished;
        else if (isCurrent && running_)
            v.state = StageView::current;
        v.label = joinStageLabel(stage, v.state == StageView::current, retry_);
        if (finished_.contains(stage))
            v.ms = durations_.value(stage, -1);
        else if (v.state == StageView::current)
            v.ms = now - currentStartMs_;
        out.append(v);
    }
    return out;
}

bool JoinFlow::slowHint() const {
    return running_ && time_.monotonicMs() - startedMs_ >= 5000;
}

void JoinFlow::onStep(const JoinStep& step) {
    if (dialogClosed_) return;
    const qint64 now = time_.monotonicMs();
    if (step.done) {
        finished_.insert(step.stage);
        if (current_ == step.stage) durations_[step.stage] = now - currentStartMs_;
    }
    if (step.detail) details_[step.stage] = *step.detail;
    if (current_ != step.stage) {
        if (!step.done) {
            current_ = step.stage;
            currentStartMs_ = now;
            retry_ = step.retry;
        }
    } else if (step.retry) {
        retry_ = step.retry;
    }
    if (dialog_) dialog_->sync();
}

std::function<void(JoinStep)> JoinFlow::stepSink() {
    QPointer<JoinFlow> self(this);
    return [self](JoinStep step) {
        if (self) self->onStep(step);
    };
}

QCoro::Task<> JoinFlow::run() {
    if (!dialog_ || running_) co_return;
    const QString code = dialog_->codeEdit()->text().trimmed();
    if (code.isEmpty()) co_return;
    QPointer<JoinFlow> self(this);
    finished_.clear();
    details_.clear();
    durations_.clear();
    current_.reset();
    failed_.reset();
    retry_.reset();
    error_.reset();
    startedMs_ = time_.monotonicMs();
    running_ = true;
    if (!repaint_)
        repaint_ = time_.every(200, this, [this] {
            if (dialog_) dialog_->sync();
        });
    dialog_->sync();
    std::optional<QString> failure;
    QString joinedTitle;
    try {
        auto task = backend_->redeemInvite(code, stepSink());
        joinedTitle = co_await std::move(task);
    } catch (const std::exception& e) {
        failure = app::hostErrorText(e, vq::currentLang());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    if (!self) co_return;
    running_ = false;
    repaint_.reset();
    if (failure) {
        if (!dialogClosed_) {
            error_ = failure;
            failed_ = current_;
            if (dialog_) dialog_->sync();
        }
        emit finished(false);
        maybeDelete();
        co_return;
    }
    const qint64 elapsed = time_.monotonicMs() - startedMs_;
    const std::optional<QString> warning = backend_->takeJoinMemberWarning();
    if (dialog_ && !dialogClosed_) dialog_->done(QDialog::Accepted);
    if (showProjects_) showProjects_();
    if (host_) {
        if (warning) {
            SnackHost::show(host_, *warning, {4000, QColor(0xFFF57C00), true});
        } else {
            // The title the join answered: the room's record may not have arrived yet.
            const QString title = joinedTitle.trimmed().isEmpty() ? vq::tr(kRoomWord) : joinedTitle;
            const QString time = QStringLiteral(" · ") + secondsText(elapsed);
            SnackHost::show(host_, trArg(kJoined, title, time), {4000, QColor(), true});
        }
    }
    emit finished(true);
    dialogClosed_ = true;
    maybeDelete();
}

}  // namespace vq::home
