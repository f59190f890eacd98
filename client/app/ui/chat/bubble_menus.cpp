#include "ui/chat/bubble_menus.h"

#include <QPainter>
#include <QVBoxLayout>

#include "i18n/chat_texts.h"
#include "ui/chat/chat_pane_backend.h"
#include "ui/chat/chat_widgets.h"

namespace vq::chat {

using namespace vq::chat_texts;

QStringList selectionMenuKeys(const SelectionFacts& f) {
    QStringList keys;
    const bool selected = !f.selection.isEmpty();
    const bool whole = !f.wholeText.trimmed().isEmpty();
    if (selected) keys << QStringLiteral("copy") << QStringLiteral("highlight");
    if (whole) keys << QStringLiteral("copyAll");
    if (f.roomCurrent && whole) keys << QStringLiteral("quote");
    if (selected && !f.roomCurrent) keys << QStringLiteral("askAi");
    if (selected) keys << QStringLiteral("otherAi");
    return keys;
}

SelectionMenu::SelectionMenu(PaneEnvPtr env, QList<MenuItem> items, QWidget* parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint), items_(std::move(items)) {
    setObjectName(QStringLiteral("selectionMenu"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(4, 4, 4, 4);
    col->setSpacing(0);
    for (const MenuItem& item : items_) {
        TextButton::Look look;
        look.font = env->body(13.5);
        look.ink = [] { return VqColors::textPrimary(); };
        look.padding = {10, 5, 10, 5};
        look.radius = 6;
        auto* b = new TextButton(item.text, look, this);
        b->setObjectName(item.key);
        connect(b, &QAbstractButton::clicked, this, [this, run = item.run] {
            close();
            if (run) run();
        });
        col->addWidget(b);
    }
}

void SelectionMenu::popupAt(QPoint globalPos) {
    adjustSize();
    move(globalPos);
    show();
}

QStringList SelectionMenu::keys() const {
    QStringList keys;
    for (const MenuItem& i : items_) keys << i.key;
    return keys;
}

bool SelectionMenu::trigger(const QString& key) {
    for (const MenuItem& i : items_)
        if (i.key == key) {
            close();
            if (i.run) i.run();
            return true;
        }
    return false;
}

void SelectionMenu::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.setBrush(VqColors::floatBg());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

QList<OtherAiSite> otherAiSites(const QString& selection) {
    const QString q = QString::fromLatin1(QUrl::toPercentEncoding(selection));
    auto url = [](const QString& s) { return QUrl(s, QUrl::StrictMode); };
    return {
        {QStringLiteral("ChatGPT"), QStringLiteral("chat"),
         url(QStringLiteral("https://chatgpt.com/?q=") + q)},
        {QStringLiteral("Claude"), QStringLiteral("spark"),
         url(QStringLiteral("https://claude.ai/new?q=") + q)},
        {QStringLiteral("Copilot"), QStringLiteral("ai_bot"),
         url(QStringLiteral("https://copilot.microsoft.com/?q=") + q)},
        {QStringLiteral("DeepSeek"), QStringLiteral("search"),
         url(QStringLiteral("https://chat.deepseek.com/"))},
        {QStringLiteral("Grok"), QStringLiteral("query"),
         url(QStringLiteral("https://grok.com/?q=") + q)},
        {vq::tr(kNaverSearch), QStringLiteral("web"),
         url(QStringLiteral("https://search.naver.com/search.naver?query=") + q)},
        {vq::tr(kGoogleTranslate), QStringLiteral("translate"),
         url(QStringLiteral("https://translate.google.com/?sl=auto&tl=ko&op=translate&text=") + q)},
    };
}

namespace {

class SheetHandle : public QWidget {
  public:
    using QWidget::QWidget;
    QSize sizeHint() const override { return {38, 4}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(VqColors::line2());
        p.drawRoundedRect(QRectF(rect()), 2, 2);
    }
};

}  // namespace

QWidget* makeOtherAiSheet(PaneEnvPtr env, const QString& selection) {
    auto* sheet = new QWidget;
    sheet->setObjectName(QStringLiteral("otherAiSheet"));
    auto* col = new QVBoxLayout(sheet);
    col->setContentsMargins(8, 10, 8, 12);
    col->setSpacing(2);
    auto* handle = new SheetHandle(sheet);
    handle->setFixedSize(38, 4);
    col->addWidget(handle, 0, Qt::AlignHCenter);
    col->addSpacing(8);
    for (const OtherAiSite& site : otherAiSites(selection)) {
        TextButton::Look look;
        look.font = env->body(14);
        look.ink = [] { return VqColors::textPrimary(); };
        look.icon = site.icon;
        look.iconSize = 18;
        look.gap = 14;
        look.padding = {16, 10, 16, 10};
        auto* entry = new TextButton(site.label, look, sheet);
        entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        QObject::connect(entry, &QAbstractButton::clicked, sheet, [env, url = site.url] {
            if (env->closeSheet) env->closeSheet();
            env->backend->openUrl(url);
        });
        col->addWidget(entry);
    }
    return sheet;
}

}  // namespace vq::chat
