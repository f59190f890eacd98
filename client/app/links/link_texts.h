#pragma once
// Texts of the invitation flow, in all five languages.

#include "i18n/tr.h"

namespace vq::link_texts {

//                                     ko, en, ja, zh (Simplified), zhHant
inline constexpr Texts kAcceptInviteTitle{"초대 수락", "Accept invite", "招待を承諾", "接受邀请",
                                          "接受邀請"};
inline constexpr Texts kAcceptInviteBody{
    "이 방에 게스트로 참여합니다. 내 대화와 AI 설정은 바뀌지 않으며, 이 방만 초대한 사람의 "
    "기기에 연결됩니다. 신뢰할 수 있는 초대만 수락하세요.\n\n수락할까요?",
    "You will join this room as a guest. Your own conversations and AI settings stay "
    "unchanged; only this room connects to the inviter's device. Accept only invites you "
    "trust.\n\nAccept?",
    "このルームにゲストとして参加します。自分の会話と AI "
    "設定は変わらず、このルームだけが招待した人の"
    "機器に接続されます。信頼できる招待だけを承諾してください。\n\n承諾しますか？",
    "你将以访客身份加入此房间。你自己的对话和 AI 设置保持不变；只有此房间会连接到邀请者的设备。"
    "请只接受你信任的邀请。\n\n接受吗？",
    "你將以訪客身分加入此房間。你自己的對話和 AI 設定保持不變；只有此房間會連線到邀請者的裝置。"
    "請只接受你信任的邀請。\n\n接受嗎？"};
inline constexpr Texts kCancel{"취소", "Cancel", "キャンセル", "取消", "取消"};
inline constexpr Texts kAccept{"수락", "Accept", "承諾", "接受", "接受"};
inline constexpr Texts kInviteCancelled{"초대를 취소했습니다", "Invite cancelled",
                                        "招待をキャンセルしました", "已取消邀请", "已取消邀請"};
inline constexpr Texts kCheckingInvite{"초대 확인 중…", "Checking invite…", "招待を確認中…",
                                       "正在检查邀请…", "正在檢查邀請…"};
inline constexpr Texts kJoinFailedPrefix{
    "초대 참여 실패: ", "Failed to join invite: ", "招待への参加に失敗しました: ", "加入邀请失败: ",
    "加入邀請失敗: "};
inline constexpr Texts kRoomWord{"방", "room", "ルーム", "房间", "房間"};
inline constexpr Texts kInvitesUnavailable{
    "이 버전에서는 방 초대를 사용할 수 없습니다", "Room invites are not available in this build",
    "このビルドではルームの招待を利用できません", "此版本不支持房间邀请", "此版本不支援房間邀請"};

// "Joined "title"" and its forms; an empty title is the word for room.
TextSet joinedText(const QString& title);

inline constexpr TextEntry kTable[] = {
    {"accept_invite_title", kAcceptInviteTitle},
    {"accept_invite_body", kAcceptInviteBody},
    {"cancel", kCancel},
    {"accept", kAccept},
    {"invite_cancelled", kInviteCancelled},
    {"checking_invite", kCheckingInvite},
    {"join_failed_prefix", kJoinFailedPrefix},
    {"room_word", kRoomWord},
    {"invites_unavailable", kInvitesUnavailable},
};
inline constexpr ValueTextEntry kValueTable[] = {
    {"joined", [] { return joinedText(QStringLiteral("Team")); }},
};

}  // namespace vq::link_texts
