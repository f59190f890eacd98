// The room channel on TCP 9101: its settings are registered again only when the file
// the core library wrote differs from what the rooms want (this device's listen
// address, the peers of the rooms' bots on other devices). Peers are never removed.
#include <QFile>
#include <QFileInfo>

#include "chat/chat_service.h"
#include "chat/talk_channel.h"
#include "util/overlay_address.h"

namespace vq::app {

using namespace rooms;

QCoro::Task<QString> ChatService::ensureRoomTalkChannel() {
    if (isClient()) co_return QString();
    const qint64 own = ownVid();
    if (own == 0)
        co_return QStringLiteral("talk 채널: 이 기기가 아직 등록 전 — 주소가 없어 건너뜀");
    const QList<ThreadPtr> rooms = roomThreads();
    if (rooms.isEmpty()) co_return QStringLiteral("talk 채널: 방 없음 — 건너뜀");
    const QString ula = ulaForVid(own);
    if (ula.isEmpty()) co_return QStringLiteral("talk 채널: 이 기기의 ULA를 못 구함 — 건너뜀");
    const QString port = QString::number(kTalkPort);
    const QString listen = u'[' + ula + QStringLiteral("]:") + port;
    QStringList wanted;
    for (const auto& t : store_.all()) {
        if (!t->isRoom) continue;
        for (const auto& bot : t->bots) {
            if (bot.vid == 0 || bot.vid == own) continue;
            const QString peerUla = ulaForVid(bot.vid);
            if (peerUla.isEmpty()) continue;
            const QString peer = u'[' + peerUla + QStringLiteral("]:") + port;
            if (!wanted.contains(peer)) wanted.append(peer);
        }
    }
    const std::optional<QString> talk = places_ ? places_->talkRoot() : std::nullopt;
    const QString root = talk && !talk->trimmed().isEmpty()
                             ? *talk
                             : storeFolder() + QStringLiteral("/room_talk/.talk");
    const QString file = root + QStringLiteral("/config.toml");
    QString text;
    try {
        std::optional<TalkConfigFile> current;
        if (QFileInfo::exists(file)) {
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly))
                throw std::runtime_error("cannot read " + file.toStdString());
            current = readTalkConfig(QString::fromUtf8(f.readAll()));
        }
        const TalkPlan plan = planTalkRegistration(current, listen, wanted);
        if (plan.unchanged && QFileInfo::exists(file))
            co_return QStringLiteral("talk 채널: 이미 맞음 (listen ") + listen +
                QStringLiteral(", 상대 ") + QString::number(plan.peers.size()) +
                QStringLiteral("대)");
        if (!places_) throw std::runtime_error("talk_register failed: no core library");
        const QString device = core_ ? core_->hostname() : QString();
        const QString peers = plan.peers.join(u',');
        co_await places_->registerTalkProject(root, plan.role, device, plan.project, listen, peers,
                                              plan.aiCommand);
        text = QStringLiteral("talk 채널 갱신: listen ") + listen +
               QStringLiteral(", sync_peers ") + plan.peers.join(u' ') + QStringLiteral(" (root ") +
               root + u')';
    } catch (const std::exception& e) {
        text = QStringLiteral("talk 채널 설정 실패: ") + QString::fromUtf8(e.what());
    }
    log(QStringLiteral("§6bh ") + text);
    co_return text;
}

}  // namespace vq::app
