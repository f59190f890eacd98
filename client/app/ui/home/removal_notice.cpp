#include "ui/home/removal_notice.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QVBoxLayout>

#include <exception>

#include "ui/home/home_async.h"
#include "ui/home/home_rules.h"
#include "ui/home/home_texts.h"
#include "ui/home/room_tree.h"
#include "ui/snack_host.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

namespace vq::home {

using namespace home_texts;

namespace {

// A rounded card on a soft shade of the text colour.
class NoticeCard : public QWidget {
  public:
    NoticeCard() {
        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(13, 11, 13, 11);
        col->setSpacing(0);
    }
    QVBoxLayout* column() const { return static_cast<QVBoxLayout*>(layout()); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor shade = VqColors::panelAlt();
        shade.setAlphaF(0.55);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 12, 12);
        p.fillPath(path, compositeOver(shade, VqColors::background()));
    }
};

VqLabel* label(const QString& text, VqColorRole role, const QFont& font) {
    auto* l = new VqLabel(text, role, font);
    l->setWordWrap(true);
    return l;
}

QFont smallFont() {
    return vqFont(kVqBodyFamily, 12);
}

// "Room   Design", the value wrapping, with an optional small tail.
QWidget* keyValue(const QString& key, const QString& value, const QString& tail = {}) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 2, 0, 2);
    h->setSpacing(0);
    auto* k = new VqLabel(key, &VqColors::textSecondary, vqFont(kVqBodyFamily, 13));
    k->setFixedWidth(52);
    k->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    h->addWidget(k, 0, Qt::AlignTop);
    auto* v = new QWidget;
    auto* vl = new QHBoxLayout(v);
    vl->setContentsMargins(0, 0, 0, 0);
    vl->setSpacing(0);
    vl->addWidget(label(value, &VqColors::textPrimary, vqFont(kVqBodyFamily, 13, 600)));
    if (!tail.isEmpty()) {
        vl->addSpacing(8);
        vl->addWidget(new VqLabel(tail, &VqColors::textSecondary, smallFont()), 0, Qt::AlignBottom);
    }
    vl->addStretch();
    h->addWidget(v, 1);
    return row;
}

}  // namespace

RemovalNoticeDialog::RemovalNoticeDialog(QWidget* parent, const QList<HomeThread>& rooms,
                                         const std::optional<QString>& otherRoomTitle, qint64 nowMs)
    : VqDialog(parent, VqDialogTone::danger, 440) {
    setObjectName(QStringLiteral("RemovalNotice"));
    setDismissible(false);
    const RemovalNoticeText text = removalNoticeText(rooms, otherRoomTitle);
    setTitle(text.title);

    auto* body = new QWidget;
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    if (rooms.size() == 1) {
        const HomeThread& room = rooms.first();
        auto* card = new NoticeCard;
        card->column()->addWidget(keyValue(vq::tr(kRowRoom), cleanText(room.title)));
        const QString host = removalHostText(room);
        if (!host.isEmpty()) card->column()->addWidget(keyValue(vq::tr(kRowHost), host));
        const QString when = hostDownSinceText(room.guestRemovedAt, nowMs);
        if (!when.isEmpty())
            card->column()->addWidget(keyValue(vq::tr(kRowTime), when, vq::tr(kNoticedTail)));
        col->addWidget(card);
    } else {
        auto* cards = new QWidget;
        auto* list = new QVBoxLayout(cards);
        list->setContentsMargins(0, 0, 0, 0);
        list->setSpacing(0);
        for (const HomeThread& room : rooms) {
            auto* card = new NoticeCard;
            card->column()->addWidget(label(cleanText(room.title), &VqColors::textPrimary,
                                            vqFont(kVqBodyFamily, 13, 600)));
            const QString line = removalCardLine(room, nowMs);
            if (!line.isEmpty())
                card->column()->addWidget(label(line, &VqColors::textSecondary, smallFont()));
            list->addWidget(card);
            list->addSpacing(6);
        }
        // Many rooms scroll; the texts below stay in view.
        auto* scroll = new QScrollArea;
        scroll->setWidget(cards);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        cards->setAttribute(Qt::WA_TranslucentBackground);
        scroll->viewport()->setAutoFillBackground(false);
        scroll->setMaximumHeight(260);
        scroll->setMinimumHeight(std::min(260, cards->sizeHint().height()));
        col->addWidget(scroll);
    }
    col->addSpacing(10);
    auto* explanation =
        label(text.explanation, &VqColors::textPrimary, vqFont(kVqBodyFamily, 13.5));
    col->addWidget(explanation);
    col->addSpacing(6);
    col->addWidget(label(text.footer, &VqColors::textSecondary, smallFont()));
    body->setMinimumWidth(340);
    setContent(body);
    addAction(vq::tr(kOk), QDialog::Accepted)->setObjectName(QStringLiteral("OkButton"));
}

QStringList RemovalNoticeDialog::texts() const {
    QStringList out;
    for (const VqLabel* l : findChildren<VqLabel*>())
        if (!l->text().isEmpty()) out << l->text();
    return out;
}

RemovalAnnouncer::RemovalAnnouncer(QWidget* host, std::shared_ptr<HomeBackend> backend,
                                   app::AppTime& time, std::function<bool()> blankPaneShown)
    : QObject(host),
      host_(host),
      backend_(std::move(backend)),
      time_(time),
      blankPaneShown_(std::move(blankPaneShown)) {}

void RemovalAnnouncer::maybeAnnounce() {
    if (announcing_) return;
    if (removedRooms(backend_->snapshot()).isEmpty()) return;
    announcing_ = true;
    // After the frame being drawn: the notice goes over a settled window.
    QPointer<RemovalAnnouncer> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self) self->announce();
        },
        Qt::QueuedConnection);
}

QCoro::Task<> RemovalAnnouncer::announce() {
    QPointer<RemovalAnnouncer> self(this);
    if (!host_) {
        announcing_ = false;
        co_return;
    }
    const HomeSnapshot snapshot = backend_->snapshot();
    const QList<HomeThread> rooms = removedRooms(snapshot);
    if (rooms.isEmpty()) {
        announcing_ = false;
        co_return;
    }
    QSet<QString> ids;
    for (const HomeThread& r : rooms) ids.insert(r.id);
    const HomeThread* current = snapshot.current();
    std::optional<QString> currentId;
    if (!snapshot.currentId.isEmpty()) currentId = snapshot.currentId;
    const std::optional<QString> other =
        removalOtherRoomTitle(blankPaneShown_ && blankPaneShown_(), ids, currentId,
                              current && current->isRoom, current ? current->title : QString());
    auto* dialog = new RemovalNoticeDialog(host_, rooms, other, time_.nowMs());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    co_await dialogResult(dialog);
    if (!self) co_return;
    // The only way out is OK: the rooms are dropped in order, each drop on its own, so one
    // that fails neither keeps the others nor blocks later notices.
    for (const HomeThread& room : rooms) {
        std::optional<QString> failure;
        try {
            co_await backend_->deleteThread(room.id);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (!self) co_return;
        if (failure)
            backend_->log(QStringLiteral("§6bz-84 removed room ") + room.id +
                          QStringLiteral(" 「") + room.title +
                          QStringLiteral("」 — could not drop it: ") + *failure);
        else
            backend_->log(removalLogLine(room));
    }
    announcing_ = false;
    emit announced();
    if (!host_) co_return;
    SnackHost::show(host_, removalSnack(rooms), {4000, QColor(), true});
}

}  // namespace vq::home
