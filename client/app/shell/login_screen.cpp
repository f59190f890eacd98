#include "shell/login_screen.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <stdexcept>

#include "auth/login_texts.h"
#include "auth/oidc_deep_link.h"
#include "ui/brand_mark.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "ui/vq_ui_kit.h"

namespace vq {
namespace login_texts {
TextSet signInWith(const QString& l) {
    return {l + QStringLiteral("로 로그인"), QStringLiteral("Sign in with ") + l,
            l + QStringLiteral(" でログイン"),
            QStringLiteral("使用 ") + l + QStringLiteral(" 登录"),
            QStringLiteral("使用 ") + l + QStringLiteral(" 登入")};
}
}  // namespace login_texts

namespace app {
namespace {

using namespace login_texts;

// A 22 by 22 spinner: an arc that turns while shown.
class Spinner : public QWidget {
  public:
    explicit Spinner(QWidget* parent = nullptr) : QWidget(parent) {
        setFixedSize(22, 22);
        timer_.setInterval(16);
        connect(&timer_, &QTimer::timeout, this, [this] {
            angle_ = (angle_ + 6) % 360;
            update();
        });
    }

  protected:
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(VqColors::accent(), 2.5, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(QRectF(2, 2, 18, 18), -angle_ * 16, 270 * 16);
    }

  private:
    QTimer timer_;
    int angle_ = 90;
};

void drawGoogle(QPainter& p, qreal s) {
    const qreal stroke = 0.26 * s;
    const QRectF circle(stroke / 2, stroke / 2, s - stroke, s - stroke);
    const struct {
        QRgb color;
        qreal start, sweep;
    } arcs[] = {{0xFF4285F4, -0.55, 1.15},
                {0xFF34A853, 0.6, 1.5},
                {0xFFFBBC05, 2.1, 1.5},
                {0xFFEA4335, 3.6, 1.5}};
    for (const auto& a : arcs) {
        p.setPen(QPen(QColor::fromRgba(a.color), stroke, Qt::SolidLine, Qt::FlatCap));
        // Radians clockwise from three o'clock; Qt counts sixteenths of a degree anticlockwise.
        p.drawArc(circle, int(-a.start * 180 / M_PI * 16), int(-a.sweep * 180 / M_PI * 16));
    }
    p.setPen(QPen(QColor::fromRgba(0xFF4285F4), stroke, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(s / 2, s / 2), QPointF(s - stroke / 2, s / 2));
}

void drawMicrosoft(QPainter& p, qreal s) {
    const qreal gap = 0.08 * s;
    const qreal cell = (s - gap) / 2;
    p.setPen(Qt::NoPen);
    const QRgb colors[] = {0xFFF25022, 0xFF7FBA00, 0xFF00A4EF, 0xFFFFB900};
    for (int i = 0; i < 4; ++i) {
        p.setBrush(QColor::fromRgba(colors[i]));
        p.drawRect(QRectF((i % 2) * (cell + gap), (i / 2) * (cell + gap), cell, cell));
    }
}

// Plain marks in the providers' colours and sizes: a cat's head for GitHub, an apple
// with a leaf for Apple.
void drawGitHub(QPainter& p, qreal s) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(0xFF181717));
    p.drawEllipse(QRectF(0, 0, s, s));
    p.setBrush(Qt::white);
    QPainterPath head;
    head.moveTo(0.28 * s, 0.72 * s);
    head.lineTo(0.28 * s, 0.3 * s);
    head.lineTo(0.4 * s, 0.4 * s);
    head.lineTo(0.6 * s, 0.4 * s);
    head.lineTo(0.72 * s, 0.3 * s);
    head.lineTo(0.72 * s, 0.72 * s);
    head.closeSubpath();
    p.drawPath(head);
}

void drawApple(QPainter& p, qreal s) {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(QRectF(0.12 * s, 0.28 * s, 0.76 * s, 0.7 * s));
    p.drawEllipse(QRectF(0.5 * s, 0.02 * s, 0.2 * s, 0.26 * s));
}

// The kit's outlined button with the provider's mark in its own colours (the kit tints
// icons in the text colour).
class ProviderButton : public VqBtn {
  public:
    ProviderButton(const QString& label, const QIcon& mark)
        : VqBtn(label, VqBtnKind::secondary), mark_(mark) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(0, 0, width(), height());
        const qreal radius = box.height() / 2;
        p.setPen(QPen(VqColors::line2(), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
        const QColor fg = foregroundColor();
        if (isEnabled() && (isDown() || underMouse())) {
            QColor overlay = fg;
            overlay.setAlphaF(isDown() ? 0.10 : 0.08);
            p.setPen(Qt::NoPen);
            p.setBrush(overlay);
            p.drawRoundedRect(box, radius, radius);
        }
        const QFont font = vqFont(kVqTitleFamily, 12.5, 600);
        const qreal textWidth = QFontMetricsF(font).horizontalAdvance(text());
        constexpr qreal kMark = 18, kGap = 7, kPadding = 15;
        const qreal x = std::max(kPadding, (box.width() - textWidth - kMark - kGap) / 2);
        mark_.paint(&p, QRect(int(x), int((box.height() - kMark) / 2), int(kMark), int(kMark)));
        p.setFont(font);
        p.setPen(fg);
        p.drawText(QRectF(x + kMark + kGap, 0, box.width() - x - kMark - kGap, box.height()),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
    }

  private:
    QIcon mark_;
};

}  // namespace

LoginWaiting::LoginWaiting(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 28, 0, 28);
    column->setSpacing(0);
    column->addWidget(new Spinner, 0, Qt::AlignHCenter);
    column->addSpacing(14);
    status_ =
        new VqLabel(vq::tr(kSigningIn), &VqColors::textSecondary, vqFont(kVqBodyFamily, 13.5));
    status_->setAlignment(Qt::AlignHCenter);
    status_->setWordWrap(true);
    column->addWidget(status_);
    column->addSpacing(12);
    auto* cancel = new QPushButton(vq::tr(login_texts::kCancel));
    cancel->setFlat(true);
    cancel->setCursor(Qt::PointingHandCursor);
    cancel->setFont(vqFont(kVqBodyFamily, 13, 600));
    cancel->setStyleSheet(QStringLiteral("QPushButton { padding: 4px 10px; border-radius: 6px; "
                                         "border: none; color: %1; }")
                              .arg(VqColors::accent().name()));
    connect(cancel, &QPushButton::clicked, this, &LoginWaiting::cancelRequested);
    column->addWidget(cancel, 0, Qt::AlignHCenter);
}

void LoginWaiting::setStatus(const QString& status) {
    status_->setText(status.isEmpty() ? vq::tr(kSigningIn) : status);
}

LoginScreen::LoginScreen(SignIn signIn, std::function<void()> cancel, QWidget* parent)
    : QWidget(parent), signIn_(std::move(signIn)), cancel_(std::move(cancel)) {
    auto* column = new QWidget;
    // The card keeps its width (360 at most) between the buttons and the waiting view.
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new VqBrandRow);
    layout->addSpacing(24);

    body_ = new QStackedWidget;
    auto* buttons = new QWidget;
    auto* buttonColumn = new QVBoxLayout(buttons);
    buttonColumn->setContentsMargins(0, 0, 0, 0);
    buttonColumn->setSpacing(8);
    for (const LoginProvider& p : kLoginProviders) {
        auto* button = new ProviderButton(vq::tr(signInWith(QString::fromLatin1(p.label))),
                                          providerIcon(QString::fromLatin1(p.id)));
        button->setObjectName(QString::fromLatin1(p.id));
        const QString id = QString::fromLatin1(p.id);
        connect(button, &VqBtn::clicked, this, [this, id] { start(id); });
        buttonColumn->addWidget(button);
    }
    body_->addWidget(buttons);
    waiting_ = new LoginWaiting;
    connect(waiting_, &LoginWaiting::cancelRequested, this, [this] {
        if (cancel_) cancel_();
        adopted_ = false;
        setBusy(false);
    });
    body_->addWidget(waiting_);
    layout->addWidget(body_);

    errorLabel_ = new VqLabel(QString(), &VqColors::danger, vqFont(kVqBodyFamily, 13));
    errorLabel_->setWordWrap(true);
    errorLabel_->setContentsMargins(0, 10, 0, 0);
    errorLabel_->hide();
    layout->addWidget(errorLabel_);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new VqCard(column));
}

void LoginScreen::setStatus(const QString& status) {
    waiting_->setStatus(status);
}

void LoginScreen::start(const QString& provider) {
    if (busy_) return;
    run(provider);
}

void LoginScreen::adoptSignIn() {
    if (busy_) return;
    adopted_ = true;
    setError(QString());
    setBusy(true);
}

void LoginScreen::adoptedSignInEnded(const QString& failure) {
    if (!adopted_) return;
    adopted_ = false;
    if (!failure.isEmpty())
        setError(vq::tr(kFailedPrefix) + failureText(std::runtime_error(failure.toStdString())));
    setBusy(false);
}

QCoro::Task<> LoginScreen::run(QString provider) {
    QPointer<LoginScreen> self(this);
    setBusy(true);
    setError(QString());
    QString failure;
    bool ok = false;
    try {
        co_await signIn_(provider);
        ok = true;
    } catch (const OidcLoginCancelled&) {
        // The user's own cancel: back to the buttons with no error line.
        failure.clear();
    } catch (const std::exception& e) {
        failure = failureText(e);
    }
    if (!self) co_return;
    if (!failure.isEmpty()) setError(vq::tr(kFailedPrefix) + failure);
    setBusy(false);
    if (ok) emit signedIn();
}

void LoginScreen::setBusy(bool busy) {
    busy_ = busy;
    if (busy) waiting_->setStatus(QString());
    body_->setCurrentWidget(busy ? static_cast<QWidget*>(waiting_) : body_->widget(0));
    body_->setFixedHeight(body_->currentWidget()->sizeHint().height());
}

void LoginScreen::setError(const QString& error) {
    error_ = error;
    errorLabel_->setText(error);
    errorLabel_->setVisible(!error.isEmpty());
}

QIcon LoginScreen::providerIcon(const QString& provider) {
    const qreal size = provider == u"microsoft" ? 15 : provider == u"apple" ? 18 : 16;
    QPixmap pixmap(QSize(int(size * 2), int(size * 2)));
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    if (provider == u"google")
        drawGoogle(p, size);
    else if (provider == u"microsoft")
        drawMicrosoft(p, size);
    else if (provider == u"github")
        drawGitHub(p, size);
    else
        drawApple(p, size);
    p.end();
    return QIcon(pixmap);
}

}  // namespace app
}  // namespace vq
