#include "ui/chat/banners/banner_rules.h"

#include <optional>

#include "i18n/tr.h"
#include "ui/home/room_tree.h"

namespace vq::chat::banners {

namespace {

QString quoted(const QString& s) {
    return QStringLiteral("\"") + s + QStringLiteral("\"");
}

QString pick(const QString& ko, const QString& en, const QString& ja, const QString& zh,
             const QString& zhHant) {
    return vq::tr(ko, en, ja, zh, zhHant);
}

}  // namespace

QString lastSeenSuffix(std::optional<qint64> seconds) {
    if (!seconds) return {};
    const qint64 s = *seconds;
    if (s < 90) {
        return pick(QStringLiteral(" · 방금 전까지 접속"), QStringLiteral(" · last seen just now"),
                    QStringLiteral(" · 直前までオンライン"), QStringLiteral(" · 刚刚在线"),
                    QStringLiteral(" · 剛剛在線"));
    }
    const qint64 m = s / 60;
    const QString n = QString::number(m);
    if (m < 60) {
        return pick(QStringLiteral(" · 마지막 접속 %1분 전").arg(n),
                    QStringLiteral(" · last seen %1m ago").arg(n),
                    QStringLiteral(" · 最終接続 %1分前").arg(n),
                    QStringLiteral(" · 最后在线 %1 分钟前").arg(n),
                    QStringLiteral(" · 最後在線 %1 分鐘前").arg(n));
    }
    const qint64 h = m / 60;
    if (h < 24) {
        const QString hs = QString::number(h);
        return pick(QStringLiteral(" · 마지막 접속 %1시간 전").arg(hs),
                    QStringLiteral(" · last seen %1h ago").arg(hs),
                    QStringLiteral(" · 最終接続 %1時間前").arg(hs),
                    QStringLiteral(" · 最后在线 %1 小时前").arg(hs),
                    QStringLiteral(" · 最後在線 %1 小時前").arg(hs));
    }
    const QString ds = QString::number(h / 24);
    return pick(QStringLiteral(" · 마지막 접속 %1일 전").arg(ds),
                QStringLiteral(" · last seen %1d ago").arg(ds),
                QStringLiteral(" · 最終接続 %1日前").arg(ds),
                QStringLiteral(" · 最后在线 %1 天前").arg(ds),
                QStringLiteral(" · 最後在線 %1 天前").arg(ds));
}

namespace {

// A guest room's own states come first: removed, no longer served, host out of reach.
HostBanner removedBanner() {
    HostBanner b;
    b.kind = HostBannerKind::notice;
    b.title = pick(QStringLiteral("이 방에서 퇴출되었습니다"),
                   QStringLiteral("You were removed from this room"),
                   QStringLiteral("このルームから退出させられました"),
                   QStringLiteral("你已被移出此房间"), QStringLiteral("你已被移出此房間"));
    b.body = pick(QStringLiteral("더이상 이 방에서 생성되는 메시지를 받으실 수 없습니다."),
                  QStringLiteral("You will no longer receive messages created in this room."),
                  QStringLiteral("このルームの新しいメッセージはもう届きません。"),
                  QStringLiteral("你将不再收到此房间中的新消息。"),
                  QStringLiteral("你將不再收到此房間中的新訊息。"));
    return b;
}

HostBanner notServingBanner(const QString& h) {
    HostBanner b;
    b.kind = HostBannerKind::notice;
    b.title = pick(quoted(h) + QStringLiteral("가 더는 이 방을 서비스하지 않습니다"),
                   quoted(h) + QStringLiteral(" no longer serves this room"),
                   quoted(h) + QStringLiteral(" はこのルームを提供していません"),
                   quoted(h) + QStringLiteral(" 不再提供此房间"),
                   quoted(h) + QStringLiteral(" 不再提供此房間"));
    b.body =
        pick(QStringLiteral("호스트에서 방이 삭제되었거나 참여가 해제되었습니다. 지난 대화는 이 "
                            "기기에 그대로 남아 있고, 호스트가 다시 열면 자동으로 이어집니다. "
                            "목록에서 없애려면 직접 방 나가기를 누르세요."),
             QStringLiteral("The room was deleted on the host, or your access was removed. "
                            "Past messages stay on this device, and the room resumes by itself "
                            "if the host serves it again. Use Leave room to remove it from the "
                            "list."),
             QStringLiteral("ホストでルームが削除されたか、参加が解除されました。過去の会話はこの"
                            "機器に残り、ホストが再び提供すると自動で再開します。一覧から消すには"
                            "ルームを退出してください。"),
             QStringLiteral("主机上的房间已删除，或你的访问已被移除。过去的消息保留在此设备上，"
                            "主机重新提供后会自动恢复。要从列表中移除，请退出房间。"),
             QStringLiteral("主機上的房間已刪除，或你的存取已被移除。過去的訊息保留在此裝置上，"
                            "主機重新提供後會自動恢復。要從清單中移除，請退出房間。"));
    return b;
}

HostBanner hostDownBanner(const QString& h, const HostBannerInputs& in, qint64 nowMs) {
    HostBanner b;
    b.kind = HostBannerKind::hostDown;
    const QString since = home::hostDownSinceText(in.lastReachableSecs, nowMs);
    b.title = pick(
        quoted(h) + QStringLiteral("에 닿지 않습니다"), QStringLiteral("Cannot reach ") + quoted(h),
        quoted(h) + QStringLiteral(" に接続できません"), QStringLiteral("无法连接 ") + quoted(h),
        QStringLiteral("無法連線 ") + quoted(h));
    b.body = since.isEmpty()
                 ? pick(QStringLiteral("지난 대화만 보입니다. 새 글과 첨부 파일은 호스트 "
                                       "기기가 켜져야 받을 수 있습니다."),
                        QStringLiteral("Only past messages are shown. New messages and "
                                       "attachments need the host device to be online."),
                        QStringLiteral("過去の会話のみ表示しています。新しいメッセージと添付"
                                       "ファイルはホスト機器がオンラインのときに受け取れます。"),
                        QStringLiteral("仅显示过去的消息。新消息和附件需要主机设备在线。"),
                        QStringLiteral("僅顯示過去的訊息。新訊息與附件需要主機裝置在線。"))
                 : pick(since + QStringLiteral("까지의 대화만 보입니다. 새 글과 첨부 파일은 "
                                               "호스트 기기가 켜져야 받을 수 있습니다."),
                        QStringLiteral("Showing messages up to ") + since +
                            QStringLiteral(". New messages and attachments need the host "
                                           "device to be online."),
                        since + QStringLiteral(" までの会話のみ表示しています。新しいメッセージと"
                                               "添付ファイルはホスト機器がオンラインのときに"
                                               "受け取れます。"),
                        QStringLiteral("仅显示截至 ") + since +
                            QStringLiteral(" 的消息。新消息和附件需要主机设备在线。"),
                        QStringLiteral("僅顯示截至 ") + since +
                            QStringLiteral(" 的訊息。新訊息與附件需要主機裝置在線。"));
    return b;
}

std::optional<HostBanner> guestRoomBanner(const HostBannerInputs& in, qint64 nowMs) {
    if (in.removed) return removedBanner();
    const QString h =
        in.hostName.isEmpty()
            ? pick(QStringLiteral("호스트"), QStringLiteral("the host"), QStringLiteral("ホスト"),
                   QStringLiteral("主机"), QStringLiteral("主機"))
            : in.hostName;
    if (in.hostNotServing) return notServingBanner(h);
    if (in.hostUnreachable) return hostDownBanner(h, in, nowMs);
    return std::nullopt;
}

// A room whose AI runs on another device: that host offline, or online but not answering.
void remoteHostTitle(const HostBannerInputs& in, HostBanner& b) {
    const QString label =
        in.hostDeviceKnown && !in.hostDeviceName.isEmpty() ? in.hostDeviceName : in.remoteHostLabel;
    if (in.hostDeviceKnown && !seenRecently(in.hostLastSeenAge)) {
        b.title =
            pick(QStringLiteral("AI 호스트 ") + quoted(label) + QStringLiteral("가 오프라인입니다"),
                 QStringLiteral("AI host ") + quoted(label) + QStringLiteral(" is offline"),
                 QStringLiteral("AI ホスト ") + quoted(label) + QStringLiteral(" はオフラインです"),
                 QStringLiteral("AI 主机 ") + quoted(label) + QStringLiteral(" 已离线"),
                 QStringLiteral("AI 主機 ") + quoted(label) + QStringLiteral(" 已離線")) +
            lastSeenSuffix(in.hostLastSeenAge);
        b.body =
            pick(QStringLiteral("호스트 기기가 켜져 메시에 접속하면 자동으로 다시 연결됩니다."),
                 QStringLiteral("Reconnects automatically when the host comes back online."),
                 QStringLiteral("ホストがオンラインに戻ると自動で再接続します。"),
                 QStringLiteral("主机重新上线后会自动重新连接。"),
                 QStringLiteral("主機重新上線後會自動重新連線。"));
    } else if (in.remoteReachable.has_value() && !*in.remoteReachable) {
        b.title = pick(
            QStringLiteral("AI 호스트 ") + quoted(label) + QStringLiteral("에 연결할 수 없습니다"),
            QStringLiteral("Can't reach AI host ") + quoted(label),
            QStringLiteral("AI ホスト ") + quoted(label) + QStringLiteral(" に接続できません"),
            QStringLiteral("无法连接 AI 主机 ") + quoted(label),
            QStringLiteral("無法連線 AI 主機 ") + quoted(label));
        b.body =
            in.borrowed
                ? pick(QStringLiteral("호스트 기기는 온라인이지만 공유 AI 접속이 안 됩니다 — "
                                      "호스트에서 corvane 앱이 실행 중인지, console의 AI 공유가 "
                                      "유지되고 있는지 확인하세요."),
                       QStringLiteral("The host device is online but the shared AI isn't answering "
                                      "— check that the corvane app is running there and the "
                                      "console AI share is still granted."),
                       QStringLiteral("ホスト機器はオンラインですが共有 AI が応答しません — "
                                      "ホストで corvane アプリが動いているか、console の AI "
                                      "共有が続いているか確認してください。"),
                       QStringLiteral("主机设备在线，但共享 AI 没有响应 — 请确认主机上 corvane "
                                      "应用正在运行，且 console 的 AI 共享仍然有效。"),
                       QStringLiteral("主機裝置在線，但共用 AI 沒有回應 — 請確認主機上 corvane "
                                      "應用程式正在執行，且 console 的 AI 共用仍然有效。"))
                : pick(QStringLiteral("호스트 기기는 온라인이지만 대화 접속이 안 됩니다 — 호스트의 "
                                      "대화 설정에서 \"내 다른 기기에서 이 대화 이어보기(기기 "
                                      "동기화)\"가 켜져 있는지, corvane 앱이 실행 중인지 "
                                      "확인하세요."),
                       QStringLiteral("The host device is online but the chat isn't answering — "
                                      "check that its \"Sync this chat to my own other devices\" "
                                      "setting is on and the corvane app is running there."),
                       QStringLiteral("ホスト機器はオンラインですが会話に接続できません — "
                                      "ホストの会話設定で \"Sync this chat to my own other "
                                      "devices\" がオンか、corvane アプリが動いているか確認して"
                                      "ください。"),
                       QStringLiteral("主机设备在线，但对话无法连接 — 请确认主机的对话设置中 "
                                      "\"Sync this chat to my own other devices\" 已开启，且 "
                                      "corvane 应用正在运行。"),
                       QStringLiteral("主機裝置在線，但對話無法連線 — 請確認主機的對話設定中 "
                                      "\"Sync this chat to my own other devices\" 已開啟，且 "
                                      "corvane 應用程式正在執行。"));
    }
}

// Messages waiting to be sent, said differently while the host is away.
QString queueLine(int queued, bool hostAway) {
    const QString n = QString::number(queued);
    return !hostAway
               ? pick(QStringLiteral("대기 중인 메시지 %1개를 전송하고 있습니다…").arg(n),
                      QStringLiteral("Sending %1 queued message(s)…").arg(n),
                      QStringLiteral("待機中のメッセージ %1 件を送信しています…").arg(n),
                      QStringLiteral("正在发送 %1 条排队消息…").arg(n),
                      QStringLiteral("正在傳送 %1 則排隊訊息…").arg(n))
               : pick(QStringLiteral("보낸 메시지 %1개가 대기 중 — 연결되면 자동 전송됩니다.")
                          .arg(n),
                      QStringLiteral("%1 message(s) queued — they'll send automatically on "
                                     "reconnect.")
                          .arg(n),
                      QStringLiteral("%1 件のメッセージが待機中 — 再接続すると自動で送信されます。")
                          .arg(n),
                      QStringLiteral("%1 条消息排队中 — 重新连接后自动发送。").arg(n),
                      QStringLiteral("%1 則訊息排隊中 — 重新連線後自動傳送。").arg(n));
}

}  // namespace

HostBanner hostBanner(const HostBannerInputs& in, qint64 nowMs) {
    if (in.guestRoom) {
        if (std::optional<HostBanner> guest = guestRoomBanner(in, nowMs)) return *guest;
    }
    HostBanner b;
    if (!in.remoteHost) return b;
    remoteHostTitle(in, b);
    if (b.title.isEmpty() && in.queued <= 0) return b;
    b.kind = HostBannerKind::remote;
    b.offlineIcon = !b.title.isEmpty();
    if (in.queued > 0) b.queueLine = queueLine(in.queued, !b.title.isEmpty());
    return b;
}

QString approvalTitle(const QString& ruleTitle, const QString& detected) {
    const QString tail = ruleTitle + QStringLiteral(" (") + detected + QStringLiteral(")");
    return pick(QStringLiteral("규칙이 막았습니다 — ") + tail,
                QStringLiteral("Blocked by a rule — ") + tail,
                QStringLiteral("ルールがブロックしました — ") + tail,
                QStringLiteral("已被规则拦截 — ") + tail, QStringLiteral("已被規則攔截 — ") + tail);
}

QString proposalTargets(const QStringList& targets) {
    const QString who =
        targets.isEmpty()
            ? pick(QStringLiteral("방의 모든 AI"), QStringLiteral("every AI in the room"),
                   QStringLiteral("ルームのすべての AI"), QStringLiteral("房间里的所有 AI"),
                   QStringLiteral("房間裡的所有 AI"))
            : targets.join(QStringLiteral(", "));
    return pick(QStringLiteral("대상: "), QStringLiteral("To: "), QStringLiteral("宛先: "),
                QStringLiteral("对象: "), QStringLiteral("對象: ")) +
           who;
}

QString browserFailed(const QString& address) {
    return pick(QStringLiteral("브라우저를 열 수 없습니다: "),
                QStringLiteral("Could not open a browser: "),
                QStringLiteral("ブラウザーを開けませんでした: "),
                QStringLiteral("无法打开浏览器: "), QStringLiteral("無法開啟瀏覽器: ")) +
           address;
}

}  // namespace vq::chat::banners
