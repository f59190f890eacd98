#include "chat/members/invite_record.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include "util/json_fields.h"

namespace vq::app {

namespace jf = json;

Json RoomInvite::toJson() const {
    Json j = Json::object();
    j["roomId"] = roomId.toStdString();
    j["code"] = code.toStdString();
    j["token"] = token.toStdString();
    j["createdAt"] = createdAt;
    j["expiresAt"] = expiresAt;
    j["central"] = central;
    j["used"] = used;
    j["revoked"] = revoked;
    return j;
}

RoomInvite RoomInvite::fromJson(const Json& j) {
    if (!j.is_object()) throw jf::FieldError("invitation is not an object");
    RoomInvite r;
    r.roomId = jf::text(j, "roomId");
    r.code = jf::text(j, "code");
    r.token = jf::text(j, "token");
    r.createdAt = jf::number(j, "createdAt", 0);
    r.expiresAt = jf::number(j, "expiresAt", 0);
    r.central = jf::boolean(j, "central", false);
    r.used = jf::boolean(j, "used", false);
    r.revoked = jf::boolean(j, "revoked", false);
    return r;
}

QString RoomInvite::link(const QString& joinBase) const {
    if (central) return joinBase + code;
    if (!token.isEmpty()) return joinBase + token;
    return {};
}

const RoomInvite& InviteList::add(RoomInvite invite, qint64 nowSecs) {
    revokeRoom(invite.roomId, nowSecs);
    items_.append(std::move(invite));
    return items_.back();
}

bool InviteList::revoke(const QString& roomId, const QString& code, qint64 nowSecs) {
    bool ended = false;
    for (auto& i : items_) {
        if (i.roomId != roomId || i.code != code) continue;
        ended = ended || i.activeAt(nowSecs);
        i.revoked = true;
    }
    return ended;
}

bool InviteList::revokeRoom(const QString& roomId, qint64 nowSecs) {
    bool ended = false;
    for (auto& i : items_) {
        if (i.roomId != roomId || !i.activeAt(nowSecs)) continue;
        i.revoked = true;
        ended = true;
    }
    return ended;
}

QList<RoomInvite> InviteList::active(const QString& roomId, qint64 nowSecs) const {
    QList<RoomInvite> out;
    for (const auto& i : items_)
        if (i.roomId == roomId && i.activeAt(nowSecs)) out.append(i);
    return out;
}

std::optional<RoomInvite> InviteList::findActive(const QString& key, qint64 nowSecs) const {
    if (key.isEmpty()) return std::nullopt;
    for (const auto& i : items_)
        if (i.activeAt(nowSecs) && (i.code == key || (!i.token.isEmpty() && i.token == key)))
            return i;
    return std::nullopt;
}

QByteArray InviteList::toBytes() const {
    Json list = Json::array();
    for (const auto& i : items_) list.push_back(i.toJson());
    return QByteArray::fromStdString(list.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void InviteList::load(const QByteArray& bytes) {
    const Json parsed =
        Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!parsed.is_array()) return;
    items_.clear();
    for (const auto& e : parsed) {
        try {
            items_.append(RoomInvite::fromJson(e));
        } catch (const jf::FieldError&) {
            return;  // what was read before it stays
        }
    }
}

QString extractInviteKey(const QString& text) {
    QString t = text.trimmed();
    if (const auto slash = t.lastIndexOf(u'/'); slash >= 0) t = t.mid(slash + 1);
    return t.trimmed();
}

bool isCoordinatorToken(const QString& key) {
    static const QRegularExpression re(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return re.match(key).hasMatch();
}

bool isCoordinatorCode(const QString& key) {
    static const QRegularExpression re(QStringLiteral("^[0-9]{8}$"));
    return re.match(key).hasMatch();
}

QString sixDigitCode() {
    return QString::number(QRandomGenerator::system()->bounded(900000) + 100000);
}

QString inviteToken() {
    quint32 words[6];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
    return QString::fromLatin1(bytes.toHex());
}

QString joinStageName(JoinStage stage) {
    switch (stage) {
        case JoinStage::code:
            return QStringLiteral("code");
        case JoinStage::host:
            return QStringLiteral("host");
        case JoinStage::connect:
            return QStringLiteral("connect");
        case JoinStage::thread:
            return QStringLiteral("thread");
        case JoinStage::bot:
            return QStringLiteral("bot");
    }
    return {};
}

namespace {

// English, Korean, Simplified Chinese, Traditional Chinese, Japanese.
struct FiveTexts {
    const char* en;
    const char* ko;
    const char* zhHans;
    const char* zhHant;
    const char* ja;
};

const FiveTexts& textsOf(InviteText which) {
    static const FiveTexts emptyKey{"Check the invite code or link.",
                                    "초대 코드나 링크를 확인하세요.", "请检查邀请代码或链接。",
                                    "請檢查邀請代碼或連結。",
                                    "招待コードまたはリンクを確認してください。"};
    static const FiveTexts invalid{
        "Invalid or expired invite. Ask the inviter for a new code.",
        "유효하지 않거나 만료된 초대입니다. 초대한 사람에게 새 코드를 요청하세요.",
        "邀请无效或已过期。请向邀请人索取新代码。", "邀請無效或已過期。請向邀請人索取新代碼。",
        "無効または期限切れの招待です。招待した人に新しいコードを依頼してください。"};
    static const FiveTexts login{"Sign-in required.", "로그인이 필요합니다.", "需要登录。",
                                 "需要登入。", "ログインが必要です。"};
    static const FiveTexts noRights{
        "You do not have room access (AI host) on this device yet. Ask the room owner for a new "
        "invite code.",
        "이 방의 참여 권한(AI 호스트 접근)이 아직 없습니다. 방장에게 새 초대코드를 요청하세요.",
        "尚未获得该房间的参与权限（AI 主机访问）。请向房主索取新的邀请代码。",
        "尚未取得該房間的參與權限（AI 主機存取）。請向房主索取新的邀請代碼。",
        "この部屋の参加権限（AIホストへのアクセス）がまだありません。ルームのオーナーに新しい招待コ"
        "ー"
        "ドを依頼してください。"};
    static const FiveTexts notFound{
        "Cannot reach the room host yet (permission still propagating). Try again shortly.",
        "방 호스트에 아직 도달할 수 없습니다(권한 전파 대기). 잠시 후 다시 시도하세요.",
        "暂时无法连接房间主机（权限传播中）。请稍后再试。",
        "暫時無法連接房間主機（權限傳播中）。請稍後再試。",
        "ルームホストにまだ到達できません（権限の伝播待ち）。しばらくしてからもう一度お試しください"
        "。"};
    static const FiveTexts codeOk{"The code is valid", "유효한 코드입니다", "代码有效", "代碼有效",
                                  "有効なコードです"};
    static const FiveTexts warning{
        "The room opened but you were not added to its member list — ask the room owner to add "
        "you.",
        "방은 열렸지만 참여자 명단에 등록되지 않았습니다 — 방장에게 참여자 추가를 요청하세요.",
        "房间已打开，但未加入成员名单 — 请房主将你加入。",
        "房間已開啟，但未加入成員名單 — 請房主將你加入。",
        "ルームは開きましたが参加者リストに登録されていません — "
        "オーナーに追加を依頼してください。"};
    switch (which) {
        case InviteText::emptyKey:
            return emptyKey;
        case InviteText::invalidInvite:
            return invalid;
        case InviteText::loginRequired:
            return login;
        case InviteText::noRights:
            return noRights;
        case InviteText::hostNotFound:
            return notFound;
        case InviteText::codeOk:
            return codeOk;
        case InviteText::memberWarning:
            return warning;
    }
    return invalid;
}

}  // namespace

QString inviteText(InviteText which, AppLang lang) {
    const FiveTexts& t = textsOf(which);
    switch (lang) {
        case AppLang::ko:
            return QString::fromUtf8(t.ko);
        case AppLang::en:
            return QString::fromUtf8(t.en);
        case AppLang::zhHans:
            return QString::fromUtf8(t.zhHans);
        case AppLang::zhHant:
            return QString::fromUtf8(t.zhHant);
        case AppLang::ja:
            return QString::fromUtf8(t.ja);
    }
    return QString::fromUtf8(t.en);
}

}  // namespace vq::app
