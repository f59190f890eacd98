#include "ui/home/settings_section.h"

#include <QAbstractItemView>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

#include "i18n/locale_controller.h"
#include "ui/chat_font_prefs.h"
#include "ui/home/devices_texts.h"
#include "ui/home/devices_widgets.h"
#include "ui/home/home_async.h"
#include "ui/home/home_pieces.h"
#include "ui/home/home_texts.h"
#include "ui/home/settings_rules.h"
#include "ui/vq_dialog.h"
#include "ui/vq_icon.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "ui/vq_toast.h"
#include "ui/vq_ui_kit.h"

namespace vq::home {

namespace dt = devices_texts;
using home_texts::trArg;

namespace {

constexpr int kColumnGap = 14;

VqLabel* makeLabel(const QString& s, VqColorRole role, double size, int weight = 400,
                   bool wrap = false, const QString& family = kVqBodyFamily) {
    auto* l = new VqLabel(s, role, vqFont(family, size, weight));
    l->setWordWrap(wrap);
    return l;
}

QWidget* divider(int height) {
    auto* holder = new QWidget;
    holder->setFixedHeight(height);
    auto* line = new QWidget(holder);
    line->setAutoFillBackground(true);
    QPalette pal = line->palette();
    pal.setColor(QPalette::Window, VqColors::cardBorder());
    line->setPalette(pal);
    auto* col = new QVBoxLayout(holder);
    col->setContentsMargins(0, height / 2, 0, height - height / 2 - 1);
    line->setFixedHeight(1);
    col->addWidget(line);
    return holder;
}

// A setting: its title, description and control.
void addSetting(QVBoxLayout* body, const QString& title, const QString& description,
                QWidget* control) {
    body->addWidget(makeLabel(title, &VqColors::textPrimary, 12.5, 700, false, kVqTitleFamily));
    body->addSpacing(2);
    body->addWidget(makeLabel(description, &VqColors::textMuted, 11.5, 400, true));
    body->addSpacing(10);
    if (control) body->addWidget(control);
}

Card* settingsCard(const QString& icon, const QString& title, const QString& name) {
    auto* card = new Card(20);
    card->setObjectName(name);
    card->body()->addWidget(new CardTitle(icon, title));
    card->body()->addSpacing(12);
    return card;
}

QWidget* stack(const QList<QWidget*>& items, int gap) {
    auto* w = new QWidget;
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(gap);
    for (QWidget* item : items) col->addWidget(item);
    col->addStretch(1);
    return w;
}

const VqPalette& paletteOf(VqThemeChoice choice) {
    switch (choice) {
        case VqThemeChoice::dark:
            return VqPalette::dark();
        case VqThemeChoice::light:
            return VqPalette::light();
        case VqThemeChoice::midnight:
            return VqPalette::midnight();
    }
    return VqPalette::light();
}

// A 46 × 46 font step button: "가" or "A" at the step's glyph size.
class StepButton : public QAbstractButton {
  public:
    StepButton(const QString& label, double glyph) : glyph_(glyph) {
        setFixedSize(46, 46);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(trArg(dt::kFontStep, label));
        setObjectName(QStringLiteral("FontStep-") + label);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor ink = isEnabled() ? VqColors::accent() : VqColors::textMuted();
        p.setPen(QPen(isEnabled() ? VqColors::accent() : VqColors::cardBorder(), 1));
        if (isDown()) p.setBrush(VqColors::tint(VqColors::accent()));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        p.setPen(ink);
        p.setFont(vqFont(kVqTitleFamily, glyph_, 700));
        p.drawText(rect(), Qt::AlignCenter,
                   useKorean() ? QStringLiteral("가") : QStringLiteral("A"));
    }

  private:
    double glyph_;
};

// One of the six steps: its scale in percent, filled when selected.
class TickButton : public QAbstractButton {
  public:
    TickButton(int percent, bool selected) : selected_(selected) {
        setText(QString::number(percent));
        setAccessibleName(text());
        setFixedHeight(30);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(selected_ ? VqColors::accent() : VqColors::cardBorder(), 1));
        p.setBrush(selected_ ? VqColors::accent() : QColor(Qt::transparent));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        p.setPen(selected_ ? QColor(Qt::white) : VqColors::textSecondary());
        p.setFont(vqFont(kVqTitleFamily, 11.5, 700));
        p.drawText(rect(), Qt::AlignCenter, text());
    }

  private:
    bool selected_;
};

// The row that opens and closes the font controls; all of it is the button.
class FontSummaryRow : public QAbstractButton {
  public:
    FontSummaryRow(const QString& summary, bool open) : open_(open) {
        setText(summary);
        setAccessibleName(summary);
        setObjectName(QStringLiteral("FontSummary"));
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(10 + 24 + 10);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QString action = vq::tr(open_ ? dt::kCollapse : dt::kAdjust);
        const QFont actionFont = vqFont(kVqBodyFamily, 13, 600);
        const double actionWidth = QFontMetricsF(actionFont).horizontalAdvance(action);
        const QRectF arrow(width() - 20, (height() - 20) / 2.0, 20, 20);
        p.drawPixmap(arrow.topLeft(), VqIcon::pixmap(open_ ? QStringLiteral("chevron_down")
                                                           : QStringLiteral("chevron_right"),
                                                     20, VqColors::accent(), devicePixelRatioF()));
        p.setPen(VqColors::accent());
        p.setFont(actionFont);
        const QRectF actionBox(arrow.left() - 2 - actionWidth, 0, actionWidth, height());
        p.drawText(actionBox, Qt::AlignVCenter | Qt::AlignRight, action);
        p.setPen(VqColors::textPrimary());
        p.setFont(vqFont(kVqBodyFamily, 14, 600));
        p.drawText(QRectF(0, 0, actionBox.left() - 8, height()), Qt::AlignVCenter | Qt::AlignLeft,
                   text());
    }

  private:
    bool open_;
};

// The chat preview: a bubble in the user's own colours at the chosen scale.
QWidget* fontPreview(double scale) {
    auto* bubble = new QWidget;
    bubble->setObjectName(QStringLiteral("FontPreview"));
    bubble->setAutoFillBackground(false);
    auto* col = new QVBoxLayout(bubble);
    col->setContentsMargins(12, 9, 12, 9);
    col->setSpacing(3);
    auto* line = makeLabel(vq::tr(dt::kPreview), &VqColors::textPrimary, 14 * scale, 400, true);
    col->addWidget(line);
    auto* time = makeLabel(vq::tr(dt::kPreviewTime), &VqColors::myBubbleTime, 10 * scale);
    time->setAlignment(Qt::AlignRight);
    col->addWidget(time);
    class Fill : public QObject {
      public:
        using QObject::QObject;
        bool eventFilter(QObject* o, QEvent* e) override {
            if (e->type() == QEvent::Paint) {
                auto* w = static_cast<QWidget*>(o);
                QPainter p(w);
                p.setRenderHint(QPainter::Antialiasing);
                QPainterPath path;
                path.addRoundedRect(QRectF(w->rect()), 12, 12);
                p.fillPath(path, VqColors::myBubble());
            }
            return false;
        }
    };
    bubble->installEventFilter(new Fill(bubble));
    return bubble;
}

// The account's avatar: the initial on the brand gradient.
class Avatar : public QWidget {
  public:
    explicit Avatar(const QString& initial) : initial_(initial) {
        setFixedSize(44, 44);
        setAccessibleName(initial);
        setObjectName(QStringLiteral("AccountAvatar"));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(QPointF(0, 0), QPointF(width(), height()));
        g.setColorAt(0, QColor(0x83, 0x59, 0xE5));
        g.setColorAt(1, QColor(0xF0, 0x8A, 0x3C));
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 14, 14);
        p.fillPath(path, g);
        p.setPen(Qt::white);
        p.setFont(vqFont(kVqTitleFamily, 16, 800));
        p.drawText(rect(), Qt::AlignCenter, initial_);
    }

  private:
    QString initial_;
};

// The bordered box of the account card.
class AccountBox : public QWidget {
  public:
    AccountBox() { setObjectName(QStringLiteral("AccountCard")); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
        p.fillPath(path, VqColors::panel());
        p.setPen(QPen(VqColors::cardBorder(), 1));
        p.drawPath(path);
    }
};

// The theme card's radio mark.
class ThemeRadio : public QWidget {
  public:
    explicit ThemeRadio(bool on) : on_(on) { setFixedSize(16, 16); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(on_ ? VqColors::accent() : VqColors::textMuted(), 1.6));
        p.drawEllipse(QRectF(1, 1, 14, 14));
        if (on_) {
            p.setPen(Qt::NoPen);
            p.setBrush(VqColors::accent());
            p.drawEllipse(QPointF(8, 8), 4, 4);
        }
    }

  private:
    bool on_;
};

}  // namespace

// ---- theme miniature and choice

ThemeMiniShell::ThemeMiniShell(const VqPalette& palette, QWidget* parent)
    : QWidget(parent), palette_(palette) {
    setFixedHeight(62);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize ThemeMiniShell::sizeHint() const {
    return QSize(120, 62);
}

void ThemeMiniShell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    auto c = [](QRgb rgb) { return QColor::fromRgba(rgb); };
    auto bar = [&](double x, double y, double w, QRgb color) {
        QPainterPath path;
        path.addRoundedRect(QRectF(x, y, w, 4), 2, 2);
        p.fillPath(path, c(color));
    };
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(frame, 6, 6);
    p.fillPath(outline, c(palette_.background));
    p.setPen(QPen(c(palette_.cardBorder), 1));
    p.drawPath(outline);
    // Rail.
    const double railW = 18;
    QPainterPath rail;
    rail.addRoundedRect(QRectF(4, 4, railW, height() - 8), 4, 4);
    p.fillPath(rail, c(palette_.panel));
    for (int i = 0; i < 3; ++i) bar(8, 10 + i * 9, 10, i == 0 ? palette_.accent : palette_.line2);
    // List.
    const double listX = 4 + railW + 4, listW = std::max(30.0, width() * 0.28);
    QPainterPath list;
    list.addRoundedRect(QRectF(listX, 4, listW, height() - 8), 4, 4);
    p.fillPath(list, c(palette_.panel));
    for (int i = 0; i < 4; ++i) {
        bar(listX + 5, 10 + i * 11, 16, palette_.textMuted);
        bar(listX + 5, 15 + i * 11, 12, palette_.line2);
    }
    // Content with messages and an accent mark.
    const double contentX = listX + listW + 4;
    QPainterPath content;
    content.addRoundedRect(QRectF(contentX, 4, width() - contentX - 4, height() - 8), 4, 4);
    p.fillPath(content, c(palette_.chatBg));
    bar(contentX + 6, 12, 26, palette_.textSecondary);
    bar(contentX + 6, 20, 18, palette_.textMuted);
    bar(width() - 4 - 6 - 26, 32, 26, palette_.myBubble);
    bar(width() - 4 - 6 - 18, 40, 18, palette_.myBubbleTime);
    p.setPen(Qt::NoPen);
    p.setBrush(c(palette_.accent));
    p.drawEllipse(QRectF(contentX + 6, height() - 4 - 12, 7, 7));
}

ThemeChoiceCard::ThemeChoiceCard(VqThemeChoice choice, bool selected, QWidget* parent)
    : QAbstractButton(parent), choice_(choice), selected_(selected) {
    setObjectName(QStringLiteral("ThemeCard-") + vqThemeChoiceName(choice));
    setText(vqThemeLabel(choice));
    setAccessibleName(vqThemeLabel(choice));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(8, 8, 8, 8);
    col->setSpacing(0);
    col->addWidget(new ThemeMiniShell(paletteOf(choice)));
    col->addSpacing(10);
    auto* head = new QHBoxLayout;
    head->setSpacing(6);
    head->addWidget(new ThemeRadio(selected), 0, Qt::AlignVCenter);
    auto* label = makeLabel(vqThemeLabel(choice),
                            selected ? &VqColors::accent : &VqColors::textPrimary, 13, 600);
    label->setElide(true);
    head->addWidget(label, 1);
    col->addLayout(head);
    col->addSpacing(4);
    col->addWidget(makeLabel(vqThemeDescription(choice), &VqColors::textMuted, 11, 400, true));
    for (QWidget* w : findChildren<QWidget*>()) {
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Inside a button, labels would take the button's text role instead of their own.
        w->setForegroundRole(QPalette::WindowText);
    }
}

void ThemeChoiceCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = selected_ ? 2 : 1;
    if (underMouse() || isDown()) {
        QPainterPath fill;
        fill.addRoundedRect(QRectF(rect()), 10, 10);
        p.fillPath(fill, VqColors::tint(VqColors::accent(), 0.06));
    }
    p.setPen(QPen(selected_ ? VqColors::accent() : VqColors::cardBorder(), w));
    p.drawRoundedRect(QRectF(rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2), 10, 10);
}

// ---- the section

SettingsSection::SettingsSection(std::shared_ptr<DevicesBackend> backend, ThemePrefs& theme,
                                 ChatFontPrefs& font, LocaleController& locales, QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)), theme_(theme), font_(font), locales_(locales) {
    setObjectName(QStringLiteral("SettingsSection"));
    font_.load();
    theme_.load();
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    col->addWidget(scroll_);
    connect(backend_.get(), &DevicesBackend::changed, this, &SettingsSection::scheduleRebuild);
    connect(&theme_, &ThemePrefs::changed, this, &SettingsSection::scheduleRebuild);
    connect(&font_, &ChatFontPrefs::changed, this, &SettingsSection::scheduleRebuild);
    connect(&locales_, &LocaleController::changed, this, &SettingsSection::scheduleRebuild);
    wide_ = twoColumns(width());
    rebuildNow();
}

void SettingsSection::scheduleRebuild() {
    if (rebuildQueued_) return;
    rebuildQueued_ = true;
    // Not from inside a tap: the tapped control is among what a rebuild replaces.
    // Nor while the language list is open: the app's state changes every few seconds, and
    // each rebuild would close the list under the pointer. It runs once the list closes.
    // Nor under a held button: its click lands first.
    QTimer::singleShot(0, this, [this] { runQueuedRebuild(); });
}

void SettingsSection::runQueuedRebuild() {
    if (!rebuildQueued_ || languageListOpen()) return;
    if (vqButtonHeld(scroll_->widget())) {
        QTimer::singleShot(kHeldButtonRetryMs, this, [this] { runQueuedRebuild(); });
        return;
    }
    rebuildNow();
}

bool SettingsSection::languageListOpen() const {
    return languages_ && languages_->view()->isVisible();
}

bool SettingsSection::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Hide && languages_ && watched == languages_->view() &&
        rebuildQueued_) {
        rebuildQueued_ = false;
        scheduleRebuild();
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsSection::rebuildNow() {
    rebuildQueued_ = false;
    const int scrolled = scroll_->verticalScrollBar()->value();
    scroll_->setWidget(buildContent());
    scroll_->verticalScrollBar()->setValue(scrolled);
}

void SettingsSection::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    if (twoColumns(width()) != wide_) {
        wide_ = twoColumns(width());
        scheduleRebuild();
    }
}

void SettingsSection::setFontControlsOpen(bool open) {
    fontOpen_ = open;
    scheduleRebuild();
}

void SettingsSection::toast(const QString& t, bool error) {
    vqToast(this, t, error);
}

QWidget* SettingsSection::buildContent() {
    const DevicesSnapshot s = backend_->snapshot();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("SettingsContent"));
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(24, 16, 24, 24);
    col->setSpacing(0);

    QWidget* display = buildDisplayCard();
    QList<QWidget*> right;
    if (projectsCardShown(s)) right << buildProjectsCard(s);
    right << buildInfoCard() << buildAccountCard(s);
    if (wide_) {
        auto* columns = new QHBoxLayout;
        columns->setSpacing(kColumnGap);
        columns->addWidget(stack({display}, 0), 1, Qt::AlignTop);
        columns->addWidget(stack(right, kColumnGap), 1, Qt::AlignTop);
        col->addLayout(columns);
    } else {
        col->addWidget(display);
        col->addSpacing(kColumnGap);
        col->addWidget(stack(right, kColumnGap));
    }
    col->addSpacing(18);
    auto* footer = makeLabel(settingsFooter(), &VqColors::textMuted, 12);
    footer->setAlignment(Qt::AlignHCenter);
    footer->setObjectName(QStringLiteral("SettingsFooter"));
    col->addWidget(footer);
    col->addStretch(1);
    return content;
}

QWidget* SettingsSection::buildDisplayCard() {
    Card* card = settingsCard(QStringLiteral("palette"), vq::tr(dt::kDisplay),
                              QStringLiteral("DisplayCard"));
    QVBoxLayout* body = card->body();

    // Theme.
    auto* themes = new QWidget;
    auto* themeRow = new QHBoxLayout(themes);
    themeRow->setContentsMargins(0, 0, 0, 0);
    themeRow->setSpacing(10);
    for (VqThemeChoice choice :
         {VqThemeChoice::dark, VqThemeChoice::light, VqThemeChoice::midnight}) {
        auto* c = new ThemeChoiceCard(choice, theme_.value() == choice);
        connect(c, &ThemeChoiceCard::clicked, this, [this, choice] { theme_.set(choice); });
        themeRow->addWidget(c, 1);
    }
    addSetting(body, vq::tr(dt::kTheme), vq::tr(dt::kThemeDesc), themes);
    body->addWidget(divider(22));

    // Font size.
    auto* summary = new FontSummaryRow(font_.summary(), fontOpen_);
    connect(summary, &QAbstractButton::clicked, this, [this] { setFontControlsOpen(!fontOpen_); });
    addSetting(body, vq::tr(dt::kFontSize), vq::tr(dt::kFontSizeDesc), summary);
    if (fontOpen_) body->addWidget(buildFontControls());
    body->addWidget(divider(22));

    // Language.
    auto* languages = new QComboBox;
    languages->setObjectName(QStringLiteral("LanguageChoice"));
    languages->view()->installEventFilter(this);
    languages_ = languages;
    languages->setFont(vqFont(kVqBodyFamily, 14));
    languages->setMinimumHeight(34);
    // The list and its field in the card's colours rather than the desktop's.
    QPalette pal = languages->palette();
    const QColor field = VqPalette::active().isDark() ? VqColors::panelAlt() : QColor(Qt::white);
    for (auto role : {QPalette::Button, QPalette::Base, QPalette::Window})
        pal.setColor(role, field);
    for (auto role : {QPalette::ButtonText, QPalette::Text, QPalette::WindowText})
        pal.setColor(role, VqColors::textPrimary());
    pal.setColor(QPalette::Highlight, VqColors::accent());
    pal.setColor(QPalette::HighlightedText, Qt::white);
    languages->setPalette(pal);
    languages->addItem(vq::tr(dt::kSystemDefault), QString());
    for (const AppLocale& l : LocaleController::available()) {
        const QString key = LocaleController::encode(l);
        languages->addItem(localeLabel(key), key);
    }
    const std::optional<AppLocale> chosen = locales_.value();
    const int current = languages->findData(chosen ? LocaleController::encode(*chosen) : QString());
    languages->setCurrentIndex(std::max(0, current));
    connect(languages, &QComboBox::activated, this, [this, languages](int index) {
        chooseLanguage(languages->itemData(index).toString());
    });
    addSetting(body, vq::tr(dt::kLanguage), vq::tr(dt::kLanguageDesc), languages);
    return card;
}

QWidget* SettingsSection::buildFontControls() {
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("FontControls"));
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(divider(18));
    auto* r = new QHBoxLayout;
    r->setSpacing(10);
    auto* smaller = new StepButton(vq::tr(dt::kSmall), 13);
    smaller->setEnabled(font_.canDecrease());
    connect(smaller, &QAbstractButton::clicked, &font_, &ChatFontPrefs::decrease);
    r->addWidget(smaller, 0, Qt::AlignVCenter);
    r->addWidget(fontPreview(font_.value()), 1, Qt::AlignVCenter);
    auto* larger = new StepButton(vq::tr(dt::kLarge), 21);
    larger->setEnabled(font_.canIncrease());
    connect(larger, &QAbstractButton::clicked, &font_, &ChatFontPrefs::increase);
    r->addWidget(larger, 0, Qt::AlignVCenter);
    col->addLayout(r);
    col->addSpacing(12);
    auto* ticks = new QHBoxLayout;
    ticks->setSpacing(6);
    const int current = font_.stepIndex();
    for (int k = 0; k < int(ChatFontPrefs::kSteps.size()); ++k) {
        auto* tick = new TickButton(qRound(ChatFontPrefs::kSteps[k] * 100), k == current);
        tick->setObjectName(QStringLiteral("FontTick-%1").arg(k));
        connect(tick, &QAbstractButton::clicked, &font_, [this, k] { font_.setStep(k); });
        ticks->addWidget(tick, 1);
    }
    col->addLayout(ticks);
    col->addSpacing(8);
    auto* note = makeLabel(vq::tr(dt::kFontNote), &VqColors::textMuted, 11.5, 400, true);
    col->addWidget(note);
    return w;
}

QWidget* SettingsSection::buildProjectsCard(const DevicesSnapshot& s) {
    Card* card = settingsCard(QStringLiteral("project"), vq::tr(dt::kProjectsChats),
                              QStringLiteral("ProjectsCard"));
    QVBoxLayout* body = card->body();
    auto* root = new QWidget;
    auto* r = new QHBoxLayout(root);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(0);
    r->addWidget(new VqIcon(QStringLiteral("folder"), 16), 0, Qt::AlignVCenter);
    r->addSpacing(10);
    auto* path = s.projectsRoot ? makeLabel(*s.projectsRoot, &VqColors::textPrimary, 12.5)
                                : makeLabel(vq::tr(dt::kNoRootNote), &VqColors::textMuted, 12.5);
    path->setElide(true);
    path->setObjectName(QStringLiteral("ProjectsRoot"));
    r->addWidget(path, 1, Qt::AlignVCenter);
    r->addSpacing(8);
    auto* change = new VqBtn(vq::tr(dt::kChange), VqBtnKind::secondary);
    change->setSmall(true);
    change->setObjectName(QStringLiteral("ChangeRoot"));
    connect(change, &VqBtn::clicked, this, [this] { changeRoot(); });
    r->addWidget(change, 0, Qt::AlignVCenter);
    addSetting(body, vq::tr(dt::kProjectsFolder), vq::tr(dt::kProjectsFolderDesc), root);
    body->addWidget(divider(22));

    auto* guides = new QWidget;
    auto* g = new QHBoxLayout(guides);
    g->setContentsMargins(0, 0, 0, 0);
    auto* recreate = new VqBtn(vq::tr(dt::kRecreateGuides), VqBtnKind::secondary);
    recreate->setSmall(true);
    recreate->setAssetIcon(QStringLiteral("chat"));
    recreate->setObjectName(QStringLiteral("RecreateGuides"));
    connect(recreate, &VqBtn::clicked, this, [this] { recreateGuides(); });
    g->addWidget(recreate);
    g->addStretch(1);
    addSetting(body, vq::tr(dt::kGuideChats), vq::tr(dt::kGuideChatsDesc), guides);
    return card;
}

QWidget* SettingsSection::buildInfoCard() {
    Card* card =
        settingsCard(QStringLiteral("info"), vq::tr(dt::kAppInfo), QStringLiteral("InfoCard"));
    QVBoxLayout* body = card->body();
    auto* build = new QHBoxLayout;
    build->setSpacing(0);
    auto* label = makeLabel(vq::tr(dt::kAppBuild), &VqColors::textMuted, 12.5);
    label->setFixedWidth(76);
    build->addWidget(label, 0, Qt::AlignVCenter);
    QFont idFont = vqFont(kVqTitleFamily, 15, 700);
    idFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    auto* id = new VqLabel(kBuildId, &VqColors::textPrimary, idFont);
    id->setTextInteractionFlags(Qt::TextSelectableByMouse);
    id->setObjectName(QStringLiteral("BuildId"));
    build->addWidget(id, 1, Qt::AlignVCenter);
    auto* copy = new IconButton(QStringLiteral("copy"), vq::tr(dt::kCopy), 16);
    copy->setObjectName(QStringLiteral("CopyBuild"));
    connect(copy, &IconButton::clicked, this, &SettingsSection::copyBuildInfo);
    build->addWidget(copy, 0, Qt::AlignVCenter);
    body->addLayout(build);
    body->addSpacing(4);
    auto* version = new QHBoxLayout;
    version->setSpacing(0);
    auto* vlabel = makeLabel(vq::tr(dt::kVersion), &VqColors::textMuted, 12.5);
    vlabel->setFixedWidth(76);
    version->addWidget(vlabel, 0, Qt::AlignVCenter);
    auto* vtext = makeLabel(versionLine(), &VqColors::textSecondary, 13);
    vtext->setObjectName(QStringLiteral("VersionLine"));
    version->addWidget(vtext, 1, Qt::AlignVCenter);
    body->addLayout(version);
    return card;
}

QWidget* SettingsSection::buildAccountCard(const DevicesSnapshot& s) {
    auto* box = new AccountBox;
    auto* r = new QHBoxLayout(box);
    r->setContentsMargins(15, 13, 15, 13);
    r->setSpacing(0);
    r->addWidget(new Avatar(accountInitial(s.email)), 0, Qt::AlignVCenter);
    r->addSpacing(12);
    auto* who = new QVBoxLayout;
    who->setSpacing(2);
    HomeSnapshot account;
    account.email = s.email;
    auto* email =
        makeLabel(accountEmail(account), &VqColors::textPrimary, 14, 800, false, kVqTitleFamily);
    email->setElide(true);
    email->setObjectName(QStringLiteral("AccountEmail"));
    who->addWidget(email);
    auto* device = makeLabel(s.deviceName, &VqColors::textMuted, 11.5);
    device->setElide(true);
    device->setObjectName(QStringLiteral("AccountDevice"));
    who->addWidget(device);
    r->addLayout(who, 1);
    r->addSpacing(8);
    auto* logout = new VqBtn(vq::tr(dt::kLogOut), VqBtnKind::danger);
    logout->setAssetIcon(QStringLiteral("logout"));
    logout->setObjectName(QStringLiteral("LogOut"));
    connect(logout, &VqBtn::clicked, this, [this] { logOut(); });
    r->addWidget(logout, 0, Qt::AlignVCenter);
    return box;
}

// ---- actions

void SettingsSection::chooseLanguage(const QString& key) {
    locales_.set(key.isEmpty() ? std::nullopt : LocaleController::parse(key));
}

void SettingsSection::copyBuildInfo() {
    QGuiApplication::clipboard()->setText(buildInfoText());
    toast(vq::tr(dt::kCopiedBuild), false);
}

QCoro::Task<> SettingsSection::recreateGuides() {
    QPointer<SettingsSection> self(this);
    auto backend = backend_;
    try {
        const int created = co_await backend->reseedGuides();
        if (self) self->toast(guidesToast(created), false);
    } catch (const std::exception& e) {
        if (self) self->toast(QString::fromUtf8(e.what()), true);
    }
}

QCoro::Task<> SettingsSection::changeRoot() {
    QPointer<SettingsSection> self(this);
    auto backend = backend_;
    RootChange steps;
    steps.pick = [self, backend](const QString& start) {
        return backend->pickFolder(self, start, vq::tr(dt::kUseAsProjectsFolder));
    };
    steps.askMove = [self](int count) -> QCoro::Task<bool> {
        if (!self) co_return false;
        auto* dialog = new VqDialog(self->window(), VqDialogTone::normal, 400);
        dialog->setObjectName(QStringLiteral("MoveRoomsDialog"));
        dialog->setTitle(vq::tr(dt::kMoveTitle));
        dialog->setText(trArg(dt::kMoveBody, QString::number(count)));
        dialog->addAction(vq::tr(dt::kDontMove), QDialog::Rejected);
        dialog->addAction(vq::tr(dt::kMove), QDialog::Accepted);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
        co_return co_await dialogResult(dialog) == QDialog::Accepted;
    };
    steps.toast = [self](const QString& t, bool error) {
        if (self) self->toast(t, error);
    };
    steps.shown = [self] { return bool(self); };
    steps.rebuild = [self] {
        if (self) self->scheduleRebuild();
    };
    auto changeProjectsRootTask = changeProjectsRoot(backend, std::move(steps));
    co_await std::move(changeProjectsRootTask);
}

QCoro::Task<> SettingsSection::logOut() {
    // The log-out ends on the login page, which replaces this view: nothing here is
    // touched after it.
    auto backend = backend_;
    co_await backend->logOut();
}

}  // namespace vq::home
