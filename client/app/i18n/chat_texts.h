#pragma once
// Texts of the chat pane, its bubbles, the AI action log and the rule log, in five
// languages. Texts that exist in Korean and English only (the model chips, the rule
// machinery's own words) leave the other three empty, so they show in English there.
// Texts with a value carry "%1" (and "%2"), filled by trArg().

#include <QString>

#include "i18n/tr.h"

namespace vq::chat_texts {

inline QString trArg(const Texts& t, const QString& a) {
    return vq::tr(t).arg(a);
}
inline QString trArg(const Texts& t, const QString& a, const QString& b) {
    return vq::tr(t).arg(a, b);
}

//                                 ko, en, ja, zh (Simplified), zhHant
// ---- the pane
inline constexpr Texts kStartTitle{"새 대화를 시작하세요", "Start a new conversation",
                                   "新しい会話を始めましょう", "开始新的对话", "開始新的對話"};
inline constexpr Texts kNewChat{"새 대화", "New chat", "新しいチャット", "新对话", "新對話"};
inline constexpr Texts kEmptyTitle{"이 컴퓨터의 AI와 대화하세요", "Chat with this computer's AI",
                                   "このコンピューターの AI と話しましょう", "与这台电脑的 AI 对话",
                                   "與這台電腦的 AI 對話"};
inline constexpr Texts kEmptySub{"내 정액제 구독으로 그대로 동작합니다 (토큰 아님).",
                                 "Runs on your own subscription — no API tokens.",
                                 "ご自身のサブスクリプションで動作します（API トークン不要）。",
                                 "使用你自己的订阅运行 — 无需 API 令牌。",
                                 "使用你自己的訂閱運行 — 無需 API 權杖。"};
inline constexpr Texts kNewMessage{"새 메시지", "New message", "新着メッセージ", "新消息",
                                   "新訊息"};
inline constexpr Texts kRegenerate{"다시 생성", "Regenerate", "再生成", "重新生成", "重新產生"};
inline constexpr Texts kSharedAi{
    "공유 AI: %1 · 내 대화는 이 기기에 저장", "Shared AI: %1 · your chats stay on this device",
    "共有 AI: %1 · 会話はこのデバイスに保存", "共享 AI：%1 · 对话保存在本设备",
    "共享 AI：%1 · 對話保存在本裝置"};
inline constexpr Texts kAiHost{"AI 호스트: %1", "AI host: %1", "AI ホスト: %1", "AI 主机：%1",
                               "AI 主機：%1"};
inline constexpr Texts kThisHostServes{
    "이 컴퓨터가 AI 호스트 · %1 (다른 기기 접속 허용)",
    "This computer is the AI host · %1 (accepting devices)",
    "このコンピューターが AI ホスト · %1（他のデバイスを受け入れ中）",
    "本机是 AI 主机 · %1（允许其他设备连接）", "本機是 AI 主機 · %1（允許其他裝置連線）"};
inline constexpr Texts kThisComputerAi{
    "이 컴퓨터의 AI · %1 (로컬)", "This computer's AI · %1 (local)",
    "このコンピューターの AI · %1（ローカル）", "本机的 AI · %1（本地）", "本機的 AI · %1（本機）"};
inline constexpr Texts kCustomCommand{"사용자 정의", "Custom command", "カスタムコマンド",
                                      "自定义命令", "自訂命令"};
inline constexpr Texts kAiResponding{"AI 응답 중", "AI is responding", "AI が応答中", "AI 正在回复",
                                     "AI 正在回覆"};
inline constexpr Texts kFindInChat{"이 대화에서 찾기", "Find in this chat", "この会話内を検索",
                                   "在此对话中查找", "在此對話中尋找"};
inline constexpr Texts kRuleLogPassing{"규칙 기록 · 모두 통과 중", "Rule log · passing everything",
                                       "ルール記録 · すべて通過中", "规则记录 · 全部放行中",
                                       "規則記錄 · 全部放行中"};
inline constexpr Texts kRuleLog{"규칙 기록", "Rule log", "ルール記録", "规则记录", "規則記錄"};
inline constexpr Texts kConfigure{"설정", "Configure", "設定", "设置", "設定"};
inline constexpr Texts kStopAi{"AI 응답 중지", "Stop AI response", "AI の応答を停止",
                               "停止 AI 回复", "停止 AI 回覆"};

// ---- bubbles
inline constexpr Texts kRerunOn{"%1로 다시 받음", "re-run on %1"};
inline constexpr Texts kBasis{"근거 %1", "Basis %1", "根拠 %1", "依据 %1", "依據 %1"};
inline constexpr Texts kBasisUnclear{"근거 애매 %1", "Basis unclear %1", "根拠あいまい %1",
                                     "依据不明 %1", "依據不明 %1"};
inline constexpr Texts kNotInPlan{"기획서에 없음", "Not in the plan", "企画書にない",
                                  "计划书中没有", "企劃書中沒有"};
inline constexpr Texts kNoBasis{"근거 없음", "No basis", "根拠なし", "无依据", "無依據"};
inline constexpr Texts kDecisionRecorded{"결정 %1 기록", "Decision %1 recorded", "決定 %1 を記録",
                                         "已记录决定 %1", "已記錄決定 %1"};
inline constexpr Texts kDecisionConflict{"결정 충돌 → 미해결 (%1)", "Conflicts with %1 → open",
                                         "決定の衝突 → 未解決 (%1)", "决定冲突 → 未决 (%1)",
                                         "決定衝突 → 未決 (%1)"};
inline constexpr Texts kTodoPlus{"할 일 +%1", "To-do +%1", "やること +%1", "待办 +%1", "待辦 +%1"};
inline constexpr Texts kOpenPlus{"미해결 +%1", "Open +%1", "未解決 +%1", "未决 +%1", "未決 +%1"};
inline constexpr Texts kCopyMessage{"메시지 복사", "Copy message", "メッセージをコピー", "复制消息",
                                    "複製訊息"};
inline constexpr Texts kCopyLink{"링크 주소 복사", "Copy link address", "リンクのアドレスをコピー",
                                 "复制链接地址", "複製連結位址"};
inline constexpr Texts kCopyLinks{"링크 주소 모두 복사 (%1개)", "Copy all %1 links",
                                  "リンク %1 件をすべてコピー", "复制全部 %1 个链接",
                                  "複製全部 %1 個連結"};
inline constexpr Texts kCopiedMessage{"복사했습니다", "Copied", "コピーしました", "已复制",
                                      "已複製"};
// A message its host did not take: the mark before why, and what the user can do.
inline constexpr Texts kNotSent{"보내지 못함", "Not sent", "未送信", "未发送", "未傳送"};
inline constexpr Texts kSendAgain{"다시 보내기", "Send again", "再送信", "重新发送", "重新傳送"};
inline constexpr Texts kEditUnsent{"수정", "Edit", "編集", "编辑", "編輯"};
// Why, after the mark, by what the room's host answered; then the host's own line.
inline constexpr Texts kNotSentTooLong{
    "이 방의 호스트가 받기에는 너무 깁니다", "Too long for this room's host",
    "このルームのホストには長すぎます", "对这个房间的主机来说太长", "對這個房間的主機來說太長"};
inline constexpr Texts kNotSentAllowance{
    "이 호스트에서 내 계정의 허용량을 지금은 다 썼습니다",
    "Your account's allowance on this host is used up for now",
    "このホストでのあなたのアカウントの利用枠を今は使い切っています",
    "你的账户在这台主机上的额度暂时已用完", "你的帳戶在這台主機上的額度暫時已用完"};
inline constexpr Texts kNotSentNotMember{
    "더 이상 이 방의 멤버가 아니거나, 호스트가 이 방을 더 이상 열어 두지 않습니다",
    "You are no longer a member of this room, or its host no longer serves it",
    "このルームのメンバーではなくなったか、ホストがこのルームを提供していません",
    "你已不再是这个房间的成员，或主机不再提供这个房间",
    "你已不再是這個房間的成員，或主機不再提供這個房間"};
inline constexpr Texts kNotSentNoAnswer{
    "이 방의 호스트가 응답하지 않았습니다", "The room's host did not answer",
    "このルームのホストが応答しませんでした", "这个房间的主机没有响应", "這個房間的主機沒有回應"};
inline constexpr Texts kNotSentOther{
    "이 방의 호스트가 받지 않았습니다 (오류 %1)", "The room's host did not take it (error %1)",
    "このルームのホストが受け取りませんでした（エラー %1）", "这个房间的主机没有接收（错误 %1）",
    "這個房間的主機沒有接收（錯誤 %1）"};
inline constexpr Texts kNotSentHostSays{"호스트의 말: “%1”", "The host says: “%1”",
                                        "ホストの返答:「%1」", "主机的回复：“%1”",
                                        "主機的回覆：「%1」"};
inline constexpr Texts kAiQueryPill{"AI 질의", "AI query", "AI 質問", "AI 询问", "AI 詢問"};
inline constexpr Texts kAiQueryLine{"%1의 AI가 방의 다른 AI들에게",
                                    "%1's AI asks the room's other AIs",
                                    "%1 の AI がルームの他の AI に質問",
                                    "%1 的 AI 询问房间里的其他 AI", "%1 的 AI 詢問房間裡的其他 AI"};
inline constexpr Texts kAiOrderPill{"AI 지시", "AI order", "AI 指示", "AI 指令", "AI 指令"};
inline constexpr Texts kAiOrderLine{"%1의 AI가 %2에게", "%1's AI to %2", "%1 の AI から %2 へ",
                                    "%1 的 AI 致 %2", "%1 的 AI 致 %2"};
inline constexpr Texts kAllBots{"방의 모든 봇", "all bots in the room", "ルームのすべてのボット",
                                "房间内的所有机器人", "房間內的所有機器人"};
inline constexpr Texts kOrderResult{"지시 결과", "Order result", "指示の結果", "指令结果",
                                    "指令結果"};
inline constexpr Texts kInProgress{"진행 중", "In progress", "進行中", "进行中", "進行中"};
inline constexpr Texts kQueryReply{"질의 답", "Query reply", "質問への回答", "询问回复",
                                   "詢問回覆"};
// The badges a room's host writes on answers, as each member's window shows them: a
// person's AI cooperating, a sub-room's answer, and a bot's mark after its AI's name
// (in Korean the host's own words, "협조", "서브방", "(봇)").
inline constexpr Texts kCoopBadge{"협조", "cooperation", "協力", "协作", "協作"};
inline constexpr Texts kSubRoomBadge{"서브방", "sub-room", "サブルーム", "子房间", "子房間"};
inline constexpr Texts kBotBadgeMark{"(봇)", " (bot)", "（ボット）", "（机器人）", "（機器人）"};
inline constexpr Texts kCopy{"복사", "Copy", "コピー", "复制", "複製"};
inline constexpr Texts kHighlight{"형광펜", "Highlight", "ハイライト", "高亮", "螢光筆"};
inline constexpr Texts kUnhighlight{"형광펜 지우기", "Unhighlight", "ハイライトを解除", "取消高亮",
                                    "清除螢光筆"};
inline constexpr Texts kCopyAll{"전체 복사", "Copy all", "すべてコピー", "全部复制", "全部複製"};
inline constexpr Texts kQuoteForAi{"대화 선택", "Quote for AI", "AI に引用", "引用给 AI",
                                   "引用給 AI"};
inline constexpr Texts kAskAi{"AI문의", "Ask AI", "AI に質問", "询问 AI", "詢問 AI"};
inline constexpr Texts kOtherAi{"다른 AI…", "Other AI…", "他の AI…", "其他 AI…", "其他 AI…"};
inline constexpr Texts kMe{"나", "Me", "自分", "我", "我"};
inline constexpr Texts kNaverSearch{"네이버 검색", "Naver Search", "NAVER 検索", "Naver 搜索",
                                    "Naver 搜尋"};
inline constexpr Texts kGoogleTranslate{"구글 번역", "Google Translate", "Google 翻訳", "谷歌翻译",
                                        "Google 翻譯"};
inline constexpr Texts kLinkFailed{"링크를 열 수 없습니다: %1", "Could not open link: %1",
                                   "リンクを開けませんでした: %1", "无法打开链接：%1",
                                   "無法開啟連結：%1"};
inline constexpr Texts kCodeCopied{"복사됨", "Copied", "コピー済み", "已复制", "已複製"};
inline constexpr Texts kToday{"오늘", "Today", "今日", "今天", "今天"};
inline constexpr Texts kYesterday{"어제", "Yesterday", "昨日", "昨天", "昨天"};

// ---- the AI action log
inline constexpr Texts kDidNone{"AI가 한 일 · 없음", "What the AI did · none",
                                "AI がしたこと · なし", "AI 做了什么 · 无", "AI 做了什麼 · 無"};
inline constexpr Texts kDidCount{"AI가 한 일 · %1개", "What the AI did · %1",
                                 "AI がしたこと · %1 件", "AI 做了什么 · %1 项",
                                 "AI 做了什麼 · %1 項"};
inline constexpr Texts kTopModelSuggested{"fable 권장: %1", "fable suggested: %1"};
inline constexpr Texts kRaisedBecause{"올린 이유: %1", "Raised because: %1"};
inline constexpr Texts kChooseModel{"모델 선택", "Choose model", "モデルを選択", "选择模型",
                                    "選擇模型"};
inline constexpr Texts kAsTask{"작업으로", "as task"};
inline constexpr Texts kRedoAsTask{"확인 단계를 붙여 작업으로 다시 받기",
                                   "Redo as a task (with checks)"};
inline constexpr Texts kHowClassified{"이 턴의 분류", "How this turn was classified"};

// ---- the rule log
inline constexpr Texts kRuleLogRefresh{"새로고침", "Refresh", "更新", "刷新", "重新整理"};
inline constexpr Texts kEnforcementMode{"강제 모드", "Enforcement mode", "強制モード", "强制模式",
                                        "強制模式"};
inline constexpr Texts kChangeOnHostOnly{"호스트에서만 바꿀 수 있습니다", "Change on the host only",
                                         "ホストでのみ変更できます", "只能在主机上更改",
                                         "只能在主機上變更"};
inline constexpr Texts kModeAsk{
    "삭제·외부 전송은 허락 받기", "Ask before deleting or sending outside",
    "削除・外部送信は許可を求める", "删除和外发前先征得同意", "刪除和外傳前先徵得同意"};
inline constexpr Texts kModeAskSub{
    "기본. 코드가 멈춰 세우고 승인 창이 뜹니다.", "Default. The code stops and asks you.",
    "既定。コードが止めて承認を求めます。", "默认。代码会停下并请你批准。",
    "預設。程式碼會停下並請你核准。"};
inline constexpr Texts kModePassAll{"정지 없이 모두 통과", "Pass everything without stopping",
                                    "止めずにすべて通過", "不停顿，全部放行", "不停頓，全部放行"};
inline constexpr Texts kModePassAllSub{
    "이 호스트에서 AI가 삭제·푸시·업로드를 묻지 않고 실행합니다. 기록은 남습니다.",
    "The AI deletes, pushes and uploads on this host without asking. It is still logged.",
    "このホストでは AI が削除・プッシュ・アップロードを確認なしで実行します。記録は残ります。",
    "在此主机上 AI 会不经询问直接删除、推送和上传。仍会记录。",
    "在此主機上 AI 會不經詢問直接刪除、推送和上傳。仍會記錄。"};
inline constexpr Texts kPassAllConfirmText{
    "이 호스트에서 AI가 삭제·푸시·업로드를 묻지 않고 실행합니다. 규칙 문구는 그대로 실려 AI가 "
    "말로 물을 수는 있지만, 코드가 멈춰 세우지는 않습니다. 켜고 끈 사실은 규칙 기록에 남습니다.",
    "On this host the AI will delete, push and upload without asking. The rule text still goes "
    "to the AI so it may ask in words, but the code will not stop it. Turning this on and off is "
    "written to the rule log.",
    "このホストでは AI "
    "が削除・プッシュ・アップロードを確認なしで実行します。ルールの文言はそのまま "
    "AI "
    "に渡るので言葉で確認することはありますが、コードは止めません。オン・オフの切り替えはルール記録"
    "に残ります。",
    "在此主机上 AI 将不经询问直接删除、推送和上传。规则文字仍会交给 AI，它可能会用语言询问，"
    "但代码不会拦下它。开启和关闭都会写入规则记录。",
    "在此主機上 AI 將不經詢問直接刪除、推送和上傳。規則文字仍會交給 AI，它可能會用語言詢問，"
    "但程式碼不會攔下它。開啟和關閉都會寫入規則記錄。"};
inline constexpr Texts kCancel{"취소", "Cancel", "キャンセル", "取消", "取消"};
inline constexpr Texts kSwitchToPassAll{"모두 통과로 바꾸기", "Switch to pass all",
                                        "すべて通過に切り替える", "切换为全部放行",
                                        "切換為全部放行"};
inline constexpr Texts kClose{"닫기", "Close", "閉じる", "关闭", "關閉"};
inline constexpr Texts kLogReadFailed{"기록을 읽지 못했습니다 — %1", "Could not read the log — %1",
                                      "記録を読み込めませんでした — %1", "无法读取记录 — %1",
                                      "無法讀取記錄 — %1"};
inline constexpr Texts kLogEmpty{
    "아직 기록이 없습니다.\n\n코드가 막아 세운 도구 호출과 그에 대한 답(승인·거부·시간초과), "
    "그리고 "
    "강제가 켜지고 꺼진 시점만 남습니다. 규칙에 걸리지 않은 평범한 작업은 여기 남지 않습니다 — "
    "그건 "
    "대화의 \"AI가 한 일\"에 그대로 있습니다.",
    "Nothing recorded yet.\n\nThis keeps tool calls the code stopped, your answer to each "
    "(allowed / denied / timed out), and when enforcement turned on or off. Ordinary work that no "
    "rule stopped is not here — it is in the \"What the AI did\" log in the chat."};

// Every key with all five languages, for the check that none is missing.
inline constexpr TextEntry kTable[] = {
    {"kStartTitle", kStartTitle},
    {"kNewChat", kNewChat},
    {"kEmptyTitle", kEmptyTitle},
    {"kEmptySub", kEmptySub},
    {"kNewMessage", kNewMessage},
    {"kRegenerate", kRegenerate},
    {"kSharedAi", kSharedAi},
    {"kAiHost", kAiHost},
    {"kThisHostServes", kThisHostServes},
    {"kThisComputerAi", kThisComputerAi},
    {"kCustomCommand", kCustomCommand},
    {"kAiResponding", kAiResponding},
    {"kFindInChat", kFindInChat},
    {"kRuleLogPassing", kRuleLogPassing},
    {"kRuleLog", kRuleLog},
    {"kConfigure", kConfigure},
    {"kStopAi", kStopAi},
    {"kBasis", kBasis},
    {"kBasisUnclear", kBasisUnclear},
    {"kNotInPlan", kNotInPlan},
    {"kNoBasis", kNoBasis},
    {"kDecisionRecorded", kDecisionRecorded},
    {"kDecisionConflict", kDecisionConflict},
    {"kTodoPlus", kTodoPlus},
    {"kOpenPlus", kOpenPlus},
    {"kCopyMessage", kCopyMessage},
    {"kCopyLink", kCopyLink},
    {"kCopyLinks", kCopyLinks},
    {"kCopiedMessage", kCopiedMessage},
    {"kNotSent", kNotSent},
    {"kSendAgain", kSendAgain},
    {"kEditUnsent", kEditUnsent},
    {"kAiQueryPill", kAiQueryPill},
    {"kAiQueryLine", kAiQueryLine},
    {"kAiOrderPill", kAiOrderPill},
    {"kAiOrderLine", kAiOrderLine},
    {"kAllBots", kAllBots},
    {"kOrderResult", kOrderResult},
    {"kInProgress", kInProgress},
    {"kQueryReply", kQueryReply},
    {"kCoopBadge", kCoopBadge},
    {"kSubRoomBadge", kSubRoomBadge},
    {"kBotBadgeMark", kBotBadgeMark},
    {"kCopy", kCopy},
    {"kHighlight", kHighlight},
    {"kUnhighlight", kUnhighlight},
    {"kCopyAll", kCopyAll},
    {"kQuoteForAi", kQuoteForAi},
    {"kAskAi", kAskAi},
    {"kOtherAi", kOtherAi},
    {"kMe", kMe},
    {"kNaverSearch", kNaverSearch},
    {"kGoogleTranslate", kGoogleTranslate},
    {"kLinkFailed", kLinkFailed},
    {"kCodeCopied", kCodeCopied},
    {"kToday", kToday},
    {"kYesterday", kYesterday},
    {"kDidNone", kDidNone},
    {"kDidCount", kDidCount},
    {"kChooseModel", kChooseModel},
    {"kRuleLogRefresh", kRuleLogRefresh},
    {"kEnforcementMode", kEnforcementMode},
    {"kChangeOnHostOnly", kChangeOnHostOnly},
    {"kModeAsk", kModeAsk},
    {"kModeAskSub", kModeAskSub},
    {"kModePassAll", kModePassAll},
    {"kModePassAllSub", kModePassAllSub},
    {"kPassAllConfirmText", kPassAllConfirmText},
    {"kCancel", kCancel},
    {"kSwitchToPassAll", kSwitchToPassAll},
    {"kClose", kClose},
    {"kLogReadFailed", kLogReadFailed},
};

// Texts the machinery words in Korean and English only; the other languages show the
// English one.
inline constexpr TextEntry kKoEnOnly[] = {
    {"kRerunOn", kRerunOn},
    {"kTopModelSuggested", kTopModelSuggested},
    {"kRaisedBecause", kRaisedBecause},
    {"kAsTask", kAsTask},
    {"kRedoAsTask", kRedoAsTask},
    {"kHowClassified", kHowClassified},
    {"kLogEmpty", kLogEmpty},
};

}  // namespace vq::chat_texts
