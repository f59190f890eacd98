#include "ui/chat/cards/attachment_rules.h"

#include <QFile>
#include <QFileInfo>

#include <cmath>

namespace vq::chat::cards {

bool isShareRef(const QString& att) {
    return att.startsWith(QLatin1String(kShareRefScheme));
}

QString attachmentName(const QString& att) {
    QString s = att;
    s.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return s.section(QLatin1Char('/'), -1);
}

bool looksLikeImage(const QString& name) {
    const QString n = name.toLower();
    for (const char* ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}) {
        if (n.endsWith(QLatin1String(ext))) return true;
    }
    return false;
}

std::optional<QString> resolveNow(const QString& att, AttachmentSource& source) {
    if (!isShareRef(att) && QFileInfo(att).isFile()) return att;
    if (isShareRef(att)) {
        if (auto p = source.localPathForShareRef(att); p && QFileInfo(*p).isFile()) return p;
    }
    if (auto p = source.cachedAttachment(att); p && !p->isEmpty()) return p;
    return std::nullopt;
}

DownloadStep downloadStep(const QString& att, const QString& threadId, AttachmentSource& source) {
    if (!isShareRef(att) && !source.isClient() && !source.isGuestRoom(threadId)) {
        return DownloadStep::ignore;
    }
    if (!threadId.isEmpty() && source.guestHostDownFor(threadId)) return DownloadStep::hostDown;
    return DownloadStep::fetch;
}

bool isLauncher(const QString& path) {
    static const char* const kExts[] = {
        ".desktop", ".sh",  ".bash",    ".zsh",  ".run",        ".appimage", ".jar", ".exe",
        ".bat",     ".cmd", ".com",     ".msi",  ".ps1",        ".vbs",      ".py",  ".pl",
        ".rb",      ".php", ".command", ".tool", ".app",        ".pkg",      ".deb", ".rpm",
        ".bin",     ".elf", ".scr",     ".lnk",  ".js",         ".jse",      ".wsf", ".hta",
        ".reg",     ".cpl", ".apk",     ".dmg",  ".flatpakref", ".snap"};
    const QString n = path.toLower();
    for (const char* ext : kExts) {
        if (n.endsWith(QString::fromLatin1(ext).toLower())) return true;
    }
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

QUrl openTarget(const QString& path) {
    if (isLauncher(path)) return QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    return QUrl::fromLocalFile(path);
}

void dropExecuteBits(const QString& path) {
    QFile f(path);
    const auto perms = f.permissions();
    f.setPermissions(perms & ~(QFileDevice::ExeOwner | QFileDevice::ExeUser |
                               QFileDevice::ExeGroup | QFileDevice::ExeOther));
}

QString transferTitle(const TransferView& t) {
    if (t.count <= 1) return t.fileName;
    return t.fileName + QStringLiteral("  (%1개 중 %2번째)").arg(t.count).arg(t.index);
}

QString transferStatusLine(const TransferView& t) {
    const QString done = formatGateBytes(t.done);
    const QString total = formatGateBytes(t.total);
    switch (t.state) {
        case TransferView::State::failed: {
            QString e = t.error;
            if (e.startsWith(QLatin1String("Exception: "))) e = e.mid(11);
            e = e.trimmed();
            if (!e.isEmpty()) return e;
            if (t.total > 0)
                return done + QStringLiteral(" / ") + total + QStringLiteral(" 에서 멈춤");
            return QStringLiteral("전송이 멈췄습니다");
        }
        case TransferView::State::waitingApproval:
            return (t.total > 0 ? total : QString()) + QStringLiteral(" · 호스트 승인 대기 중");
        case TransferView::State::running:
            break;
    }
    if (t.total <= 0) return done + QStringLiteral(" 전송됨");
    QString line = done + QStringLiteral(" / ") + total + QStringLiteral(" · ") +
                   QString::number(std::lround(t.fraction() * 100)) + QLatin1Char('%');
    if (const QString r = formatTransferRate(t.rate); !r.isEmpty())
        line += QStringLiteral(" · ") + r;
    if (t.remainingSecs)
        line += QStringLiteral(" · 남은 시간 ") + formatTransferEta(*t.remainingSecs);
    return line;
}

}  // namespace vq::chat::cards
