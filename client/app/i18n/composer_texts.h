#pragma once
// Texts of the chat composer, find in chat, voice input and the recording bar, the
// model sheet and the AI badge, and the upload approval dialog, in five languages.
// Texts with a value carry "%1" (and "%2"), filled with QString::arg.

#include "i18n/tr.h"

namespace vq::composer_texts {

//                                 ko, en, ja, zh (Simplified), zhHant
// ---- the composer
inline constexpr Texts kTypeMessage{"메시지 입력…", "Type a message…", "メッセージを入力…",
                                    "输入消息…", "輸入訊息…"};
inline constexpr Texts kSend{"보내기", "Send", "送信", "发送", "傳送"};
inline constexpr Texts kAttach{"첨부", "Attach", "添付", "附件", "附件"};
inline constexpr Texts kGallery{"갤러리", "Gallery", "ギャラリー", "图库", "圖庫"};
inline constexpr Texts kFile{"파일", "File", "ファイル", "文件", "檔案"};
inline constexpr Texts kModel{"모델", "Model", "モデル", "模型", "模型"};
inline constexpr Texts kRecord{"회의 녹음", "Record", "会議録音", "会议录音", "會議錄音"};
inline constexpr Texts kDropToAttach{"여기에 놓아 첨부", "Drop to attach", "ドロップして添付",
                                     "拖放到此处添加附件", "拖放到此處加入附件"};
inline constexpr Texts kPeople{"사람", "People", "メンバー", "成员", "成員"};
inline constexpr Texts kAi{"AI", "AI", "AI", "AI", "AI"};
inline constexpr Texts kEveryAi{"이 방의 AI 모두", "every AI in this room", "このルームの AI 全員",
                                "此房间的所有 AI", "此房間的所有 AI"};
inline constexpr Texts kNotYet{"1차 제외", "not yet", "未対応", "暂不支持", "暫不支援"};
inline constexpr Texts kTagMe{"나", "me", "自分", "我", "我"};
inline constexpr Texts kTagMine{"내 AI", "my AI", "自分の AI", "我的 AI", "我的 AI"};
inline constexpr Texts kTagRelay{"내 AI가 대신 질의", "my AI relays", "自分の AI が代わりに質問",
                                 "由我的 AI 代为询问", "由我的 AI 代為詢問"};
inline constexpr Texts kRemoveFile{"첨부 빼기", "Remove", "添付を外す", "移除附件", "移除附件"};
inline constexpr Texts kDeleteRoom{"방 지우기", "Delete room", "ルームを削除", "删除房间",
                                   "刪除房間"};
inline constexpr Texts kDeleteRoomBody{
    "「%1」를 이 기기에서 지웁니다. 남아 있는 대화 내용이 함께 사라지고 되돌릴 수 없습니다.",
    "Deletes \"%1\" from this device. The messages left here go with it and cannot be restored.",
    "「%1」をこのデバイスから削除します。残っている会話も一緒に消え、元に戻せません。",
    "将从此设备删除“%1”。留在这里的消息会一并删除，且无法恢复。",
    "將從此裝置刪除「%1」。留在這裡的訊息會一併刪除，且無法復原。"};
inline constexpr Texts kThisRoom{"이 방", "this room", "このルーム", "此房间", "此房間"};
inline constexpr Texts kCancel{"취소", "Cancel", "キャンセル", "取消", "取消"};
inline constexpr Texts kDelete{"삭제", "Delete", "削除", "删除", "刪除"};
inline constexpr Texts kHostOfflineSend{
    "호스트가 오프라인이라 보낼 수 없습니다", "The host is offline — you cannot send",
    "ホストがオフラインのため送信できません", "主机离线，无法发送", "主機離線，無法傳送"};
inline constexpr Texts kRemovedFromRoom{
    "이 방에서 퇴출되었습니다", "You were removed from this room",
    "このルームから退出させられました", "你已被移出此房间", "你已被移出此房間"};
inline constexpr Texts kRetry{"다시 시도", "Retry", "再試行", "重试", "重試"};

// ---- find in chat
inline constexpr Texts kFindHint{
    "이 대화에서 찾기 — 낱말 여러 개는 모두 포함", "Find in this chat — all words must match",
    "この会話を検索 — 複数の語はすべて一致", "在此对话中查找 — 多个词须全部匹配",
    "在此對話中尋找 — 多個詞須全部符合"};
inline constexpr Texts kFindNone{"없음", "None", "なし", "无", "無"};
inline constexpr Texts kPrevious{"이전", "Previous", "前へ", "上一个", "上一個"};
inline constexpr Texts kNext{"다음", "Next", "次へ", "下一个", "下一個"};
inline constexpr Texts kClose{"닫기", "Close", "閉じる", "关闭", "關閉"};

// ---- voice input and recording
inline constexpr Texts kKeyboard{"키보드 입력", "Keyboard", "キーボード入力", "键盘输入",
                                 "鍵盤輸入"};
inline constexpr Texts kVoiceInput{"음성 입력", "Voice input", "音声入力", "语音输入", "語音輸入"};
inline constexpr Texts kListening{"듣는 중… (놓으면 종료)", "Listening… (release to stop)",
                                  "聞き取り中…（離すと終了）", "正在听…（松开结束）",
                                  "正在聽…（放開結束）"};
inline constexpr Texts kHoldToSpeak{"누르고 있는 동안 말하기", "Hold to speak",
                                    "押している間に話す", "按住说话", "按住說話"};
inline constexpr Texts kNoMic{"마이크가 없습니다 — 입력 장치를 연결해 주세요.",
                              "No microphone found - connect an input device.",
                              "マイクがありません — 入力デバイスを接続してください。",
                              "未找到麦克风 — 请连接输入设备。", "找不到麥克風 — 請連接輸入裝置。"};
inline constexpr Texts kCannotRecord{"녹음을 시작할 수 없습니다.", "Could not start recording.",
                                     "録音を開始できません。", "无法开始录音。", "無法開始錄音。"};
inline constexpr Texts kMicTitle{"마이크 권한이 필요합니다", "Microphone permission needed",
                                 "マイクの許可が必要です", "需要麦克风权限", "需要麥克風權限"};
inline constexpr Texts kMicText{
    "시스템 설정 > 개인 정보 보호 및 보안 > 마이크에서 이 앱을 켜 주세요.",
    "Enable this app in System Settings > Privacy & Security > Microphone.",
    "システム設定 > プライバシーとセキュリティ > マイク でこのアプリをオンにしてください。",
    "请在 系统设置 > 隐私与安全性 > 麦克风 中启用此应用。",
    "請在 系統設定 > 隱私權與安全性 > 麥克風 中啟用此 App。"};
inline constexpr Texts kOpenSettings{"설정 열기", "Open settings", "設定を開く", "打开设置",
                                     "打開設定"};
inline constexpr Texts kPause{"일시정지", "Pause", "一時停止", "暂停", "暫停"};
inline constexpr Texts kResume{"이어서 녹음", "Resume", "録音を再開", "继续录音", "繼續錄音"};
inline constexpr Texts kDiscard{"취소", "Discard", "破棄", "放弃", "放棄"};
inline constexpr Texts kDone{"완료", "Done", "完了", "完成", "完成"};
inline constexpr Texts kDiscardTitle{"녹음 버리기", "Discard recording", "録音を破棄", "放弃录音",
                                     "放棄錄音"};
inline constexpr Texts kDiscardBody{
    "지금까지 녹음한 %1을(를) 정말 버릴까요? 저장되지 않고 되돌릴 수 없습니다.",
    "Discard the %1 recorded so far? It is not saved and cannot be undone.",
    "これまでに録音した %1 を破棄しますか？保存されず、元に戻せません。",
    "要放弃目前录制的 %1 吗？录音不会保存，且无法恢复。",
    "要放棄目前錄製的 %1 嗎？錄音不會儲存，且無法復原。"};
inline constexpr Texts kKeepRecording{"계속 녹음", "Keep recording", "録音を続ける", "继续录音",
                                      "繼續錄音"};
inline constexpr Texts kDiscardYes{"버리기", "Discard", "破棄", "放弃", "放棄"};
inline constexpr Texts kTooShort{"녹음이 너무 짧아 저장되지 않았습니다.", "Too short to save.",
                                 "録音が短すぎて保存されませんでした。", "录音太短，未保存。",
                                 "錄音太短，未儲存。"};
inline constexpr Texts kStaged{
    "앞 답변이 끝난 뒤 보내주세요 — 녹음은 첨부에 담아 뒀습니다.",
    "Send it once the current reply finishes — the recording is staged as an attachment.",
    "現在の返答が終わってから送信してください — 録音は添付に入れてあります。",
    "请在当前回复结束后发送 — 录音已作为附件暂存。",
    "請在目前回覆結束後傳送 — 錄音已作為附件暫存。"};
inline constexpr Texts kMeetingPart{
    "회의 녹음 조각 %1 (1시간) — 회의가 아직 진행 중입니다. 이 조각을 전사해 회의록 초안을 "
    "갱신해 주세요.",
    "Meeting recording part %1 (1 hour) - the meeting is still running. Transcribe this part "
    "and update the running notes.",
    "会議録音パート %1（1時間）— 会議はまだ続いています。このパートを文字起こしして議事録の"
    "下書きを更新してください。",
    "会议录音片段 %1（1 小时）— 会议仍在进行。请转写此片段并更新会议纪要草稿。",
    "會議錄音片段 %1（1 小時）— 會議仍在進行。請轉寫此片段並更新會議記錄草稿。"};
inline constexpr Texts kMeetingFinal{
    "회의 녹음 마지막 조각 %1 (총 %2) — 회의가 끝났습니다. 이 조각까지 전사해 회의록을 완성해 "
    "주세요.",
    "Meeting recording final part %1 (%2 total) - the meeting has ended. Transcribe this part "
    "and finish the notes.",
    "会議録音の最後のパート %1（合計 %2）— 会議は終了しました。このパートまで文字起こしして"
    "議事録を仕上げてください。",
    "会议录音最后片段 %1（共 %2）— 会议已结束。请转写至此片段并完成会议纪要。",
    "會議錄音最後片段 %1（共 %2）— 會議已結束。請轉寫至此片段並完成會議記錄。"};
inline constexpr Texts kMeetingOne{"회의 녹음 (%1) — 회의록으로 정리해 주세요.",
                                   "Meeting recording (%1) - please turn it into meeting notes.",
                                   "会議録音（%1）— 議事録にまとめてください。",
                                   "会议录音（%1）— 请整理成会议纪要。",
                                   "會議錄音（%1）— 請整理成會議記錄。"};

// ---- the model sheet and the AI badge
inline constexpr Texts kAnsweringNowRoom{
    "지금 답하는 모델 · 방 설정: %1", "Answering now · room setting: %1",
    "回答中のモデル · ルーム設定: %1", "正在回答的模型 · 房间设置：%1",
    "正在回答的模型 · 房間設定：%1"};
inline constexpr Texts kNextTurnModel{"다음 턴의 모델", "Model for the next turn",
                                      "次のターンのモデル", "下一轮的模型", "下一輪的模型"};
inline constexpr Texts kAuto{"자동", "auto", "自動", "自动", "自動"};
inline constexpr Texts kModelFooter{
    "고른 급은 이 방에 고정됩니다. 자동으로 되돌리려면 「자동」.",
    "Your pick is pinned to this room. Choose \"auto\" to go back.",
    "選んだモデルはこのルームに固定されます。自動に戻すには「自動」。",
    "所选档位会固定在此房间。要恢复自动，请选「自动」。",
    "所選檔位會固定在此房間。要恢復自動，請選「自動」。"};
inline constexpr Texts kStatusNextTurn{"다음 턴부터", "next turn", "次のターンから", "下一轮起",
                                       "下一輪起"};
inline constexpr Texts kStatusRerun{"지금 바꿔 다시 받기", "re-run now", "今すぐ再実行",
                                    "立即重新回答", "立即重新回答"};
inline constexpr Texts kStatusAnswering{"지금 답하는 중", "answering now", "回答中", "正在回答",
                                        "正在回答"};
inline constexpr Texts kSwitchNowSnack{
    "지금 답을 끊고 %1로 다시 받습니다 · 이 방 모델을 %1로 고정",
    "Stopping this answer and re-running on %1 · room pinned to %1",
    "今の回答を止めて %1 で再実行します · このルームのモデルを %1 に固定",
    "停止当前回答并用 %1 重新回答 · 此房间模型固定为 %1",
    "停止目前回答並用 %1 重新回答 · 此房間模型固定為 %1"};
inline constexpr Texts kNextTurnKeepSnack{"%1는 다음 턴부터 적용합니다 (지금 답은 계속)",
                                          "%1 applies from the next turn (this answer continues)",
                                          "%1 は次のターンから適用されます（今の回答は継続）",
                                          "%1 将从下一轮起生效（当前回答继续）",
                                          "%1 將從下一輪起生效（目前回答繼續）"};
inline constexpr Texts kFromNextTurn{"다음 턴부터: %1", "From the next turn: %1",
                                     "次のターンから: %1", "下一轮起：%1", "下一輪起：%1"};
inline constexpr Texts kHintAutoClaude{"자동: sonnet으로 시작해 필요하면 opus까지 올라갑니다",
                                       "auto: starts on sonnet, raised up to opus when needed",
                                       "自動: sonnet で始め、必要なら opus まで上げます",
                                       "自动：从 sonnet 开始，需要时升到 opus",
                                       "自動：從 sonnet 開始，需要時升到 opus"};
inline constexpr Texts kHintAutoCodex{
    "자동: CLI 기본 추론 깊이", "auto: the CLI default reasoning effort",
    "自動: CLI 既定の推論の深さ", "自动：CLI 默认推理深度", "自動：CLI 預設推理深度"};
inline constexpr Texts kHintAutoOther{"자동: CLI 기본 모델", "auto: the CLI default model",
                                      "自動: CLI 既定のモデル", "自动：CLI 默认模型",
                                      "自動：CLI 預設模型"};
inline constexpr Texts kHintFable{"fable 고정: 가장 큰 모델", "fable pinned: the largest model",
                                  "fable 固定: 最大のモデル", "固定 fable：最大的模型",
                                  "固定 fable：最大的模型"};
inline constexpr Texts kHintOpus{"opus 고정: 자동 배정의 천장", "opus pinned: the auto ceiling",
                                 "opus 固定: 自動割り当ての上限", "固定 opus：自动分配的上限",
                                 "固定 opus：自動分配的上限"};
inline constexpr Texts kHintSonnet{"sonnet 고정: 올리지 않습니다", "sonnet pinned: never raised",
                                   "sonnet 固定: 上げません", "固定 sonnet：不会升级",
                                   "固定 sonnet：不會升級"};
inline constexpr Texts kHintHaiku{"haiku 고정: 올리지 않습니다", "haiku pinned: never raised",
                                  "haiku 固定: 上げません", "固定 haiku：不会升级",
                                  "固定 haiku：不會升級"};
inline constexpr Texts kHintCodexTier{
    "추론 깊이 %1 고정 (모델은 CLI 기본)", "reasoning effort %1 (model stays the CLI default)",
    "推論の深さ %1 固定（モデルは CLI 既定）", "固定推理深度 %1（模型为 CLI 默认）",
    "固定推理深度 %1（模型為 CLI 預設）"};
inline constexpr Texts kModelAutoTip{"모델: 자동 — 누르면 고를 수 있습니다",
                                     "Model: auto — tap to choose", "モデル: 自動 — タップで選択",
                                     "模型：自动 — 点按可选择", "模型：自動 — 點按可選擇"};
inline constexpr Texts kModelTip{"모델: %1 — 누르면 바꿀 수 있습니다", "Model: %1 — tap to change",
                                 "モデル: %1 — タップで変更", "模型：%1 — 点按可更改",
                                 "模型：%1 — 點按可更改"};
inline constexpr Texts kBadgeEngineOff{
    "내 AI 엔진이 꺼져 있습니다 — 설정에서 AI 호스트를 지정하세요",
    "Your AI engine is off — set an AI host in settings",
    "自分の AI エンジンがオフです — 設定で AI ホストを指定してください",
    "你的 AI 引擎已关闭 — 请在设置中指定 AI 主机", "你的 AI 引擎已關閉 — 請在設定中指定 AI 主機"};
inline constexpr Texts kBadgeOn{
    "내 AI 켜짐 — 보내는 메시지마다 내 AI가 답합니다 (끄면 사람끼리 대화)",
    "My AI is on — it replies to every message you send (turn off for people-only)",
    "自分の AI オン — 送るメッセージごとに AI が返答します（オフで人同士の会話）",
    "我的 AI 已开启 — 每条消息都会由它回复（关闭则只有人与人对话）",
    "我的 AI 已開啟 — 每則訊息都會由它回覆（關閉則只有人與人對話）"};
inline constexpr Texts kBadgeOff{
    "사람끼리 대화 중 — 누르면 내 AI가 답합니다", "People-only — tap to have your AI reply",
    "人同士の会話中 — タップすると AI が返答します", "仅限人与人对话 — 点按让我的 AI 回复",
    "僅限人與人對話 — 點按讓我的 AI 回覆"};

// ---- the upload approval dialog (Korean is the program's own; the rest are ours)
inline constexpr Texts kUploadTitle{"첨부 업로드 승인 (%1건)", "Approve uploads (%1)",
                                    "添付アップロードの承認（%1 件）", "附件上传审批（%1 项）",
                                    "附件上傳審批（%1 項）"};
inline constexpr Texts kRefuse{"거부", "Refuse", "拒否", "拒绝", "拒絕"};
inline constexpr Texts kAllow{"허용", "Allow", "許可", "允许", "允許"};
inline constexpr Texts kRefuseAll{"전체 거부", "Refuse all", "すべて拒否", "全部拒绝", "全部拒絕"};
inline constexpr Texts kAllowAll{"전체 허용", "Allow all", "すべて許可", "全部允许", "全部允許"};
inline constexpr Texts kReasonSize{"100MB 초과", "over 100 MB", "100MB 超過", "超过 100MB",
                                   "超過 100MB"};
inline constexpr Texts kReasonQuota{"1시간 누적 500MB 초과", "over 500 MB within the hour",
                                    "1時間の累計 500MB 超過", "1 小时内累计超过 500MB",
                                    "1 小時內累計超過 500MB"};
inline constexpr Texts kReasonDisk{"호스트 디스크 여유 10GB 미만", "host disk free under 10 GB",
                                   "ホストのディスク空き 10GB 未満", "主机磁盘剩余不足 10GB",
                                   "主機磁碟剩餘不足 10GB"};

}  // namespace vq::composer_texts
