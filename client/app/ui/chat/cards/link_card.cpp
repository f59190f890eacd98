#include "ui/chat/cards/link_card.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/chat/cards/link_fetch.h"
#include "ui/vq_theme.h"

namespace vq::chat::cards {

namespace {
constexpr int kMaxWidth = 330;
constexpr int kImageW = 92;
constexpr int kImageH = 64;
constexpr int kTop = 6;
}  // namespace

LinkPreviewCard::LinkPreviewCard(const QString& url, LinkPreviewCache& cache,
                                 std::function<void(const QUrl&)> open, QWidget* parent)
    : QWidget(parent), url_(url), cache_(cache), open_(std::move(open)) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(&cache_, &LinkPreviewCache::changed, this, [this](const QString& changed) {
        if (changed == url_) refresh();
    });
    cache_.request(url_);
    refresh();
}

void LinkPreviewCard::refresh() {
    const LinkPreviewEntry* e = cache_.find(url_);
    if (e && e->done && e->meta) {
        title_ = e->meta->title.isNull() ? QStringLiteral("") : e->meta->title;
        host_ = e->meta->host;
        image_ = e->image;
        setAccessibleName(title_.isEmpty() ? host_ : title_);
    } else {
        title_ = QString();
    }
    setVisible(hasPreview());
    updateGeometry();
    update();
}

QSize LinkPreviewCard::sizeHint() const {
    if (!hasPreview()) return {0, 0};
    return {kMaxWidth, heightForWidth(kMaxWidth)};
}

QSize LinkPreviewCard::minimumSizeHint() const {
    return hasPreview() ? QSize(120, 40) : QSize(0, 0);
}

int LinkPreviewCard::heightForWidth(int) const {
    if (!hasPreview()) return 0;
    const QFontMetrics title(vqFont(kVqBodyFamily, 12.5, 600));
    const QFontMetrics host(vqFont(kVqBodyFamily, 11));
    const int text = 8 + (title_.isEmpty() ? 0 : title.lineSpacing() * 2) + 3 + host.height() + 8;
    return kTop + std::max(image_.isNull() ? 0 : kImageH, text);
}

void LinkPreviewCard::paintEvent(QPaintEvent*) {
    if (!hasPreview()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0.5, kTop + 0.5, std::min(width(), kMaxWidth) - 1.0, height() - kTop - 1.0);
    QPainterPath clip;
    clip.addRoundedRect(box, 10, 10);
    p.fillPath(clip, VqColors::panelAlt());
    p.save();
    p.setClipPath(clip);
    int x = 0;
    if (!image_.isNull()) {
        const QRect target(0, kTop, kImageW, static_cast<int>(box.height()) + 1);
        const QImage scaled =
            image_.scaled(target.size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        const QRect src((scaled.width() - target.width()) / 2,
                        (scaled.height() - target.height()) / 2, target.width(), target.height());
        p.drawImage(target, scaled, src);
        x = kImageW;
    }
    p.restore();
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.drawPath(clip);
    const int textW = static_cast<int>(box.width()) - x - 20;
    int y = kTop + 8;
    if (!title_.isEmpty()) {
        const QFont f = vqFont(kVqBodyFamily, 12.5, 600);
        const QFontMetrics fm(f);
        p.setFont(f);
        p.setPen(VqColors::textPrimary());
        // Two lines at most, the second cut with "…".
        QString rest = title_;
        for (int line = 0; line < 2 && !rest.isEmpty(); ++line) {
            QString text = rest;
            if (line == 1 || fm.horizontalAdvance(rest) <= textW) {
                text = fm.elidedText(rest, Qt::ElideRight, textW);
                rest.clear();
            } else {
                int cut = static_cast<int>(rest.size());
                while (cut > 1 && fm.horizontalAdvance(rest.left(cut)) > textW) --cut;
                const qsizetype space = rest.left(cut).lastIndexOf(QLatin1Char(' '));
                if (space > 0) cut = static_cast<int>(space);
                text = rest.left(cut);
                rest = rest.mid(cut).trimmed();
            }
            p.drawText(QPoint(x + 10, y + fm.ascent()), text);
            y += fm.lineSpacing();
        }
        y += 3;
    }
    const QFont hf = vqFont(kVqBodyFamily, 11);
    const QFontMetrics hm(hf);
    p.setFont(hf);
    p.setPen(VqColors::textMuted());
    p.drawText(QPoint(x + 10, y + hm.ascent()), hm.elidedText(host_, Qt::ElideRight, textW));
}

void LinkPreviewCard::mouseReleaseEvent(QMouseEvent* e) {
    if (hasPreview() && e->button() == Qt::LeftButton && rect().contains(e->pos()) && open_) {
        open_(QUrl(url_));
    }
}

}  // namespace vq::chat::cards
