#include "gallery.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include <array>

#include "i18n/tr.h"
#include "ui/brand_mark.h"
#include "ui/chat_font_prefs.h"
#include "ui/kit_texts.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "ui/theme_prefs.h"
#include "ui/vq_dialog.h"
#include "ui/vq_field_label.h"
#include "ui/vq_icon.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "ui/vq_toast.h"
#include "ui/vq_ui_kit.h"

using namespace vq;

namespace gallery {
namespace {

// A page section: a heading and its content, stacked.
QWidget* section(const QString& title, const QString& secondary, QWidget* content) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new VqSectionLabel(title, secondary));
    column->addWidget(content);
    return box;
}

QWidget* caption(const QString& text) {
    auto* label = new VqLabel(text, &VqColors::textMuted, vqFont(kVqBodyFamily, 11));
    return label;
}

VqBtn* button(const QString& text, VqBtnKind kind, bool small, bool enabled, const QString& icon) {
    auto* b = new VqBtn(text, kind);
    b->setSmall(small);
    b->setEnabled(enabled);
    if (!icon.isEmpty()) b->setAssetIcon(icon);
    return b;
}

QWidget* buttonsGrid() {
    auto* grid = new QWidget;
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 4, 0, 8);
    layout->setHorizontalSpacing(14);
    layout->setVerticalSpacing(14);
    const std::array<std::pair<VqBtnKind, QString>, 4> kinds{
        {{VqBtnKind::primary, QStringLiteral("primary")},
         {VqBtnKind::secondary, QStringLiteral("secondary")},
         {VqBtnKind::danger, QStringLiteral("danger")},
         {VqBtnKind::ai, QStringLiteral("ai")}}};
    const QStringList columns{QStringLiteral("32"),      QStringLiteral("32 off"),
                              QStringLiteral("32 icon"), QStringLiteral("26"),
                              QStringLiteral("26 off"),  QStringLiteral("26 icon"),
                              QStringLiteral("Korean")};
    for (int c = 0; c < columns.size(); ++c) layout->addWidget(caption(columns[c]), 0, c + 1);
    const QStringList korean{QStringLiteral("연결"), QStringLiteral("취소"), QStringLiteral("삭제"),
                             QStringLiteral("AI에게 묻기")};
    for (int r = 0; r < 4; ++r) {
        const auto& [kind, name] = kinds[r];
        layout->addWidget(caption(name), r + 1, 0);
        const QString icon =
            kind == VqBtnKind::ai ? QStringLiteral("spark") : QStringLiteral("upload");
        const QString label = QStringLiteral("Share folder");
        layout->addWidget(button(label, kind, false, true, {}), r + 1, 1, Qt::AlignLeft);
        layout->addWidget(button(label, kind, false, false, {}), r + 1, 2, Qt::AlignLeft);
        layout->addWidget(button(label, kind, false, true, icon), r + 1, 3, Qt::AlignLeft);
        layout->addWidget(button(label, kind, true, true, {}), r + 1, 4, Qt::AlignLeft);
        layout->addWidget(button(label, kind, true, false, {}), r + 1, 5, Qt::AlignLeft);
        layout->addWidget(button(label, kind, true, true, icon), r + 1, 6, Qt::AlignLeft);
        layout->addWidget(button(korean[r], kind, false, true, {}), r + 1, 7, Qt::AlignLeft);
    }
    layout->setColumnStretch(8, 1);
    return grid;
}

VqSummaryTile* tile(const QString& label, const QString& value, const QString& unit,
                    const QString& icon, qreal progress) {
    auto* t = new VqSummaryTile(label, value, unit, icon);
    t->setValueSize(22);
    t->setProgress(progress);
    return t;
}

QWidget* tilesBlock() {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 8);
    column->setSpacing(10);
    column->addWidget(
        caption(QStringLiteral("one line · progress 0.35, 1.7 (full), -0.2 (empty)")));
    auto* devices = tile(QStringLiteral("Devices online"), QStringLiteral("3"),
                         QStringLiteral("of 4"), QStringLiteral("devices"), 0.35);
    auto* storage = tile(QStringLiteral("Backed up"), QStringLiteral("128.4"), QStringLiteral("GB"),
                         QStringLiteral("folder"), 1.7);
    auto* latency = tile(QStringLiteral("Relay latency"), QStringLiteral("42"),
                         QStringLiteral("ms"), QStringLiteral("clock"), -0.2);
    latency->setMonospaceValue(true);
    latency->setValueColor(VqColors::success());
    latency->setTrailing(new VqIcon(QStringLiteral("shield"), 14, VqColors::success()));
    column->addWidget(new VqSummaryRow({devices, storage, latency}, true));
    column->addWidget(
        caption(QStringLiteral("two per line · three tiles, the last on half the width")));
    auto* rooms = tile(QStringLiteral("대화방"), QStringLiteral("12"), QStringLiteral("개"),
                       QStringLiteral("chat"), 0.6);
    auto* shares =
        tile(QStringLiteral("공유 폴더"), QStringLiteral("5"), {}, QStringLiteral("folder"), 0.2);
    shares->setBarColor(VqColors::warning());
    auto* ai = tile(QStringLiteral("AI answers today"), QStringLiteral("27"), {},
                    QStringLiteral("spark"), 0.9);
    ai->setBarColor(QColor::fromRgba(0xFFFF9801));
    column->addWidget(new VqSummaryRow({rooms, shares, ai}, false));
    return box;
}

QWidget* labelsAndCards() {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 8);
    row->setSpacing(24);

    auto* labels = new QWidget;
    auto* column = new QVBoxLayout(labels);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(new VqSectionLabel(QStringLiteral("Rooms")));
    column->addWidget(new VqSectionLabel(QStringLiteral("Devices"), QStringLiteral("3 online")));
    auto* add = new VqBtn(QStringLiteral("Add"), VqBtnKind::secondary);
    add->setSmall(true);
    column->addWidget(
        new VqSectionLabel(QStringLiteral("내 기기"), QStringLiteral("3대 연결됨"), add));
    column->addWidget(
        caption(QStringLiteral("Icons: textMuted by default, any colour on request")));
    auto* icons = new QWidget;
    auto* iconRow = new QHBoxLayout(icons);
    iconRow->setContentsMargins(0, 4, 0, 0);
    iconRow->setSpacing(12);
    for (const char* name : {"devices", "folder", "chat", "upload", "spark", "shield", "clock"}) {
        iconRow->addWidget(new VqIcon(QString::fromLatin1(name), 16));
        iconRow->addWidget(new VqIcon(QString::fromLatin1(name), 24, VqColors::accent()));
    }
    iconRow->addStretch(1);
    column->addWidget(icons);
    column->addStretch(1);
    row->addWidget(labels, 1);

    auto* form = new QWidget;
    auto* formColumn = new QVBoxLayout(form);
    formColumn->setContentsMargins(0, 0, 0, 0);
    formColumn->setSpacing(10);
    formColumn->addWidget(new VqBrandRow, 0, Qt::AlignHCenter);
    auto* text =
        new VqLabel(QStringLiteral("A card keeps to 360 wide, padded 28, and stays centred "
                                   "in whatever space it is given."),
                    &VqColors::textSecondary, vqFont(kVqBodyFamily, 13));
    text->setWordWrap(true);
    formColumn->addWidget(text);
    auto* go = new VqBtn(QStringLiteral("Sign in with the browser"));
    formColumn->addWidget(go);
    form->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* card = new VqCard(form);
    card->setMinimumWidth(440);
    row->addWidget(card, 0);
    return box;
}

QWidget* brandBlock() {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 4, 0, 8);
    row->setSpacing(26);
    auto cell = [](QWidget* w, const QString& text) {
        auto* c = new QWidget;
        auto* column = new QVBoxLayout(c);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        column->addWidget(w, 0, Qt::AlignLeft | Qt::AlignBottom);
        column->addWidget(caption(text));
        return c;
    };
    row->addWidget(cell(new VqBrandMark(40), QStringLiteral("mark 40 (35.64 × 40)")));
    row->addWidget(cell(new VqWordmark(20), QStringLiteral("word mark 20")));
    auto* slot = new VqWordmark(20);
    slot->setFixedWidth(30);
    row->addWidget(cell(slot, QStringLiteral("20 in a 30 slot")));
    row->addWidget(cell(new VqBrandRow, QStringLiteral("row (30.06)")));
    auto* onHeader = new QWidget;
    onHeader->setAutoFillBackground(true);
    QPalette pal = onHeader->palette();
    QLinearGradient gradient(0, 0, 120, 0);
    gradient.setColorAt(0, VqDialog::headerStartColor(VqDialogTone::normal));
    gradient.setColorAt(1, VqDialog::headerEndColor(VqDialogTone::normal));
    pal.setBrush(QPalette::Window, gradient);
    onHeader->setPalette(pal);
    auto* headerRow = new QHBoxLayout(onHeader);
    headerRow->setContentsMargins(12, 10, 12, 10);
    headerRow->addWidget(new VqBrandLockup(14, Qt::white));
    row->addWidget(cell(onHeader, QStringLiteral("white lock-up 14")));
    for (qreal phase : {0.15, 0.6}) {
        auto* live = new VqBrandMark(64);
        live->setLive(true);
        live->setPhase(phase);
        row->addWidget(cell(live, QStringLiteral("live, t = %1").arg(phase)));
    }
    row->addStretch(1);
    return box;
}

// A field with a floating label: empty it shows the label inside, filled (or focused)
// the label rides the outline's top edge.
QLineEdit* labelledField(const QString& label, const QString& hint, const QString& text) {
    auto* field = new QLineEdit(text);
    field->setPlaceholderText(hint);
    VqFieldLabel::attach(field, label);
    field->setMinimumWidth(190);
    return field;
}

QWidget* themedControls() {
    auto* box = new QWidget;
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(0, 4, 0, 8);
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(10);
    auto* email = new QLineEdit;
    email->setPlaceholderText(QStringLiteral("you@example.com"));
    auto* focused = new QLineEdit(QStringLiteral("filled field"));
    auto* disabled = new QLineEdit(QStringLiteral("disabled"));
    disabled->setEnabled(false);
    auto* korean = new QLineEdit(QStringLiteral("한글 입력 필드"));
    for (QLineEdit* e : {email, focused, disabled, korean}) e->setMinimumWidth(190);
    grid->addWidget(caption(QStringLiteral("no label · hint only · filled · disabled · Korean")), 0,
                    0, 1, 4);
    grid->addWidget(email, 1, 0);
    grid->addWidget(focused, 1, 1);
    grid->addWidget(disabled, 1, 2);
    grid->addWidget(korean, 1, 3);

    grid->addWidget(
        caption(QStringLiteral("floating label · empty · filled · empty, focused · 이름")), 2, 0, 1,
        4);
    grid->addWidget(
        labelledField(QStringLiteral("Name"), QStringLiteral("Leave blank to settle it later"), {}),
        3, 0);
    grid->addWidget(
        labelledField(QStringLiteral("Name"), QStringLiteral("Leave blank to settle it later"),
                      QStringLiteral("Quarterly planning")),
        3, 1);
    auto* labelFocused = labelledField(QStringLiteral("Command to run (prompt is piped to stdin)"),
                                       QStringLiteral("my-ai --flag"), {});
    labelFocused->setObjectName(QStringLiteral("focusedLabelField"));
    grid->addWidget(labelFocused, 3, 2);
    grid->addWidget(
        labelledField(QStringLiteral("이름"), QStringLiteral("비워 두면 나중에 AI와 정합니다"),
                      QStringLiteral("분기 계획")),
        3, 3);

    grid->addWidget(
        caption(QStringLiteral(
            "elevated (filled) · at rest 0 · hovered 2 · pressed 6 · disabled · outlined")),
        4, 0, 1, 4);
    const auto filledButton = [](const QString& name) {
        auto* b = new QPushButton(QStringLiteral("Continue"));
        b->setObjectName(name);
        setVqButtonKind(b, VqButtonKind::filled);
        return b;
    };
    grid->addWidget(filledButton(QStringLiteral("restButton")), 5, 0);
    grid->addWidget(filledButton(QStringLiteral("hoverButton")), 5, 1);
    grid->addWidget(filledButton(QStringLiteral("pressedButton")), 5, 2);
    auto* filledOff = filledButton(QStringLiteral("offButton"));
    filledOff->setEnabled(false);
    grid->addWidget(filledOff, 5, 3);
    auto* outlined = new QPushButton(QStringLiteral("다른 방법으로 로그인"));
    setVqButtonKind(outlined, VqButtonKind::outlined);
    grid->addWidget(outlined, 6, 0);
    // Room under the buttons for the pressed one's shadow.
    grid->setRowMinimumHeight(6, 56);
    grid->setColumnStretch(4, 1);
    return box;
}

// Puts the page's sample buttons into the states their captions name: the pointer over
// one, another held down.
void stageButtons(QWidget* page) {
    if (auto* hover = page->findChild<QPushButton*>(QStringLiteral("hoverButton"))) {
        hover->setAttribute(Qt::WA_UnderMouse);
        QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), hover->mapToGlobal(QPointF(10, 10)));
        QApplication::sendEvent(hover, &enter);
    }
    if (auto* pressed = page->findChild<QPushButton*>(QStringLiteral("pressedButton"))) {
        const QPointF at(10, 10);
        QMouseEvent press(QEvent::MouseButtonPress, at, pressed->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(pressed, &press);
    }
}

// The screens' snackbars, one of each tone, as they float over a window.
QWidget* toastsBlock() {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 4, 0, 8);
    row->setSpacing(14);
    const struct {
        const char* text;
        bool error;
    } toasts[] = {{"Folder sharing started · reachable from all my devices", false},
                  {"Could not open the remote desktop client.", true}};
    for (const auto& t : toasts) {
        auto* window = new QWidget;
        window->setObjectName(QStringLiteral("toastWindow"));
        window->setProperty("toastText", QString::fromUtf8(t.text));
        window->setProperty("toastError", t.error);
        window->setAutoFillBackground(true);
        window->setFixedSize(520, 110);
        auto* inside = new QVBoxLayout(window);
        inside->setContentsMargins(16, 12, 16, 12);
        inside->addWidget(new VqLabel(t.error ? QStringLiteral("error tone: the palette's danger")
                                              : QStringLiteral("success tone"),
                                      &VqColors::textMuted, vqFont(kVqBodyFamily, 11)));
        inside->addStretch(1);
        SnackHost::install(window);
        row->addWidget(window);
    }
    row->addStretch(1);
    return box;
}

void showToasts(QWidget* page) {
    for (QWidget* window : page->findChildren<QWidget*>(QStringLiteral("toastWindow")))
        vqToast(window, window->property("toastText").toString(),
                window->property("toastError").toBool());
}

QWidget* textsBlock() {
    auto* box = new QWidget;
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(0, 4, 0, 8);
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(4);
    const AppLang before = currentLang();
    int column = 0;
    for (AppLang lang : {AppLang::en, AppLang::ko}) {
        setCurrentLang(lang);
        int r = 0;
        for (VqThemeChoice choice :
             {VqThemeChoice::light, VqThemeChoice::dark, VqThemeChoice::midnight}) {
            grid->addWidget(new VqLabel(vqThemeLabel(choice), &VqColors::textPrimary,
                                        vqFont(kVqTitleFamily, 13, 700)),
                            r, column);
            grid->addWidget(new VqLabel(vqThemeDescription(choice), &VqColors::textSecondary,
                                        vqFont(kVqBodyFamily, 12)),
                            r, column + 1);
            ++r;
        }
        QStringList steps;
        for (const Texts& step : kit_texts::kChatFontSteps) steps << vq::tr(step);
        grid->addWidget(new VqLabel(steps.join(QStringLiteral(" · ")), &VqColors::textMuted,
                                    vqFont(kVqBodyFamily, 12)),
                        r, column, 1, 2);
        column += 2;
    }
    setCurrentLang(before);
    grid->setColumnStretch(4, 1);
    return box;
}

struct DialogTexts {
    QString title, body;
};

const DialogTexts& dialogTexts(VqDialogTone tone, bool korean) {
    static const DialogTexts texts[3][2] = {
        {{QStringLiteral("Join “Design review”?"),
          QStringLiteral("You were invited by mina@example.com. Joining shares this device's "
                         "name with the room.")},
         {QStringLiteral("「디자인 리뷰」에 참여할까요?"),
          QStringLiteral("mina@example.com 님이 초대했습니다. 참여하면 이 기기의 이름이 방에 "
                         "공유됩니다.")}},
        {{QStringLiteral("Delete “Design review”?"),
          QStringLiteral("Its messages and files leave this device. This cannot be undone.")},
         {QStringLiteral("「디자인 리뷰」 방을 삭제할까요?"),
          QStringLiteral("이 작업은 되돌릴 수 없습니다. 방의 대화와 파일이 이 기기에서 "
                         "지워집니다.")}},
        {{QStringLiteral("Let the AI run this task?"),
          QStringLiteral("It edits files in the room's folder and reports back in the thread.")},
         {QStringLiteral("AI가 이 작업을 실행할까요?"),
          QStringLiteral("AI가 방 폴더의 파일을 고치고 결과를 스레드에 알려 줍니다.")}},
    };
    return texts[static_cast<int>(tone)][korean ? 1 : 0];
}

}  // namespace

QWidget* buildKitPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("kitPage"));
    page->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(28, 24, 28, 24);
    column->setSpacing(14);
    auto* heading = new VqLabel(
        QStringLiteral("Corvane widget kit — %1")
            .arg(VqPalette::active().isDark()
                     ? (&VqPalette::active() == &VqPalette::midnight() ? QStringLiteral("midnight")
                                                                       : QStringLiteral("dark"))
                     : QStringLiteral("light")),
        &VqColors::textPrimary, vqFont(kVqTitleFamily, 18, 800));
    column->addWidget(heading);
    column->addWidget(section(QStringLiteral("Buttons"),
                              QStringLiteral("VqBtn · four kinds, 32 and 26"), buttonsGrid()));
    column->addWidget(section(QStringLiteral("Summary tiles"),
                              QStringLiteral("VqSummaryTile · VqSummaryRow"), tilesBlock()));
    column->addWidget(section(QStringLiteral("Section labels, icons and cards"),
                              QStringLiteral("섹션 제목 · 아이콘 · 카드"), labelsAndCards()));
    column->addWidget(section(QStringLiteral("Brand"),
                              QStringLiteral("mark · word mark · lock-up · live"), brandBlock()));
    column->addWidget(section(QStringLiteral("Themed controls"),
                              QStringLiteral("QLineEdit · QPushButton (filled, outlined)"),
                              themedControls()));
    column->addWidget(section(QStringLiteral("Toasts"),
                              QStringLiteral("floating · 4 s · success and danger"),
                              toastsBlock()));
    column->addWidget(
        section(QStringLiteral("Texts"), QStringLiteral("English · 한국어"), textsBlock()));
    column->addStretch(1);
    page->resize(1180, page->sizeHint().height());
    page->show();
    if (auto* focused = page->findChild<QLineEdit*>(QStringLiteral("focusedLabelField"))) {
        page->activateWindow();
        QApplication::setActiveWindow(page);
        focused->setFocus(Qt::OtherFocusReason);
    }
    stageButtons(page);
    showToasts(page);
    return page;
}

QImage renderDialogSheet(VqDialogTone tone) {
    const QSize cell(500, 330);
    const int labelHeight = 26, gap = 16;
    QImage sheet(3 * cell.width() + 4 * gap, 2 * (cell.height() + labelHeight) + 3 * gap,
                 QImage::Format_ARGB32_Premultiplied);
    sheet.fill(VqColors::background());
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    const bool korean[] = {false, true};
    for (int row = 0; row < 2; ++row) {
        const bool dismissible = row == 0;
        for (int count : {0, 1, 3}) {
            const int col = count == 0 ? 0 : count == 1 ? 1 : 2;
            auto* host = new QWidget;
            host->setAutoFillBackground(true);
            auto* hostColumn = new QVBoxLayout(host);
            hostColumn->setContentsMargins(20, 16, 20, 16);
            hostColumn->addWidget(new VqSectionLabel(QStringLiteral("Rooms"), QStringLiteral("4")));
            for (const char* line : {"Design review", "Family photos", "Backup of laptop"})
                hostColumn->addWidget(new VqLabel(QString::fromLatin1(line), &VqColors::textPrimary,
                                                  vqFont(kVqBodyFamily, 14)));
            hostColumn->addStretch(1);
            host->resize(cell);
            shot(host, QString());

            auto* dialog = new VqDialog(host, tone);
            dialog->setDismissible(dismissible);
            const DialogTexts& texts = dialogTexts(tone, korean[row]);
            dialog->setTitle(texts.title);
            dialog->setText(texts.body);
            const QStringList names =
                korean[row] ? QStringList{QStringLiteral("나중에"), QStringLiteral("취소"),
                                          QStringLiteral("확인")}
                            : QStringList{QStringLiteral("Later"), QStringLiteral("Cancel"),
                                          QStringLiteral("Confirm")};
            for (int i = 3 - count; i < 3; ++i) dialog->addAction(names[i], i);
            dialog->open();
            const QImage image = shot(host, QString());

            const int x = gap + col * (cell.width() + gap);
            const int y = gap + row * (cell.height() + labelHeight + gap);
            painter.setPen(VqColors::textSecondary());
            painter.setFont(vqFont(kVqBodyFamily, 13, 600));
            painter.drawText(QRect(x, y, cell.width(), labelHeight),
                             Qt::AlignLeft | Qt::AlignVCenter,
                             QStringLiteral("%1 · %2 action%3")
                                 .arg(dismissible ? QStringLiteral("dismissible")
                                                  : QStringLiteral("not dismissible"))
                                 .arg(count)
                                 .arg(count == 1 ? "" : "s"));
            painter.drawImage(x, y + labelHeight, image);
            dialog->close();
            delete dialog;
            delete host;
        }
    }
    painter.end();
    return sheet;
}

}  // namespace gallery
