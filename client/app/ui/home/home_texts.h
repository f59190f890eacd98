#pragma once
// Texts of the room list, the new-room and join dialogs and the removal notices, in all
// five languages. Texts with a value carry "%1" (and "%2", "%3"), filled by trArg().

#include <QString>

#include "i18n/tr.h"

namespace vq::home_texts {

// The text of the current language with its markers filled in one pass, so a value
// that itself contains "%2" stays as written.
inline QString trArg(const Texts& t, const QString& a) {
    return vq::tr(t).arg(a);
}
inline QString trArg(const Texts& t, const QString& a, const QString& b) {
    return vq::tr(t).arg(a, b);
}
inline QString trArg(const Texts& t, const QString& a, const QString& b, const QString& c) {
    return vq::tr(t).arg(a, b, c);
}

//                                 ko, en, ja, zh (Simplified), zhHant
// ---- the list
inline constexpr Texts kNoProjects{"프로젝트 없음\n＋ 로 폴더를 물려 만드세요.",
                                   "No projects\nUse ＋ to create one from a folder.",
                                   "プロジェクトがありません\n＋ でフォルダから作成できます。",
                                   "暂无项目\n用 ＋ 从文件夹创建。",
                                   "暫無專案\n用 ＋ 從資料夾建立。"};
inline constexpr Texts kNoChats{"대화 없음", "No chats", "チャットがありません", "暂无对话",
                                "暫無對話"};
inline constexpr Texts kProjectRoomTip{"프로젝트방 — 참여자 2명 이상", "Project room — 2+ members",
                                       "プロジェクトルーム — 参加者 2 人以上",
                                       "项目房间 — 2 名以上成员", "專案房間 — 2 名以上成員"};
inline constexpr Texts kRoomTip{"방", "Room", "ルーム", "房间", "房間"};
inline constexpr Texts kApprovalTip{
    "AI가 승인을 기다립니다 (%1건)", "Waiting for your approval (%1)",
    "AI が承認を待っています (%1 件)", "AI 正在等待你的批准 (%1)", "AI 正在等待你的核准 (%1)"};
inline constexpr Texts kNewChatTitle{"새 대화", "New chat", "新しいチャット", "新对话", "新對話"};
inline constexpr Texts kRenameTip{"더블클릭하여 이름 수정", "Double-click to rename",
                                  "ダブルクリックで名前を変更", "双击重命名", "按兩下重新命名"};
inline constexpr Texts kHostUnreachable{"호스트에 닿지 않습니다", "Host unreachable",
                                        "ホストに接続できません", "无法连接主机", "無法連線主機"};
inline constexpr Texts kHostConnected{"호스트에 연결됨", "Connected to host", "ホストに接続済み",
                                      "已连接主机", "已連線主機"};
inline constexpr Texts kRemoteTag{"원격", "remote", "リモート", "远程", "遠端"};
inline constexpr Texts kRemoteTip{"게스트로 참여한 원격 방", "Remote room joined as guest",
                                  "ゲストとして参加したリモートルーム", "以访客身份加入的远程房间",
                                  "以訪客身分加入的遠端房間"};
inline constexpr Texts kHostLine{"호스트: %1", "Host: %1", "ホスト: %1", "主机：%1", "主機：%1"};
inline constexpr Texts kRemovedTag{"퇴출됨", "removed", "退出済み", "已移出", "已移出"};
inline constexpr Texts kRemovedTip{"이 방에서 퇴출되었습니다", "You were removed from this room",
                                   "このルームから外されました", "你已被移出此房间",
                                   "你已被移出此房間"};
inline constexpr Texts kNotServedTag{"중단", "not served", "停止", "已停止", "已停止"};
inline constexpr Texts kNotServedTip{
    "호스트가 더는 이 방을 서비스하지 않습니다", "The host no longer serves this room",
    "ホストはこのルームの提供を終了しました", "主机已不再提供此房间", "主機已不再提供此房間"};
inline constexpr Texts kGuideTag{"안내", "guide", "ガイド", "指南", "指南"};
inline constexpr Texts kGuideTip{
    "기능 안내 대화 — 다 읽으면 지워도 됩니다(설정에서 다시 만들 수 있음)",
    "Feature guide — safe to delete once read (recreate from Settings)",
    "機能ガイド — 読み終えたら削除して構いません（設定から再作成できます）",
    "功能指南 — 读完即可删除（可在设置中重新创建）",
    "功能指南 — 讀完即可刪除（可在設定中重新建立）"};
inline constexpr Texts kOffline{"오프라인", "Offline", "オフライン", "离线", "離線"};
inline constexpr Texts kOfflineSince{"오프라인 · %1부터", "Offline · since %1",
                                     "オフライン · %1 から", "离线 · 自 %1", "離線 · 自 %1"};
inline constexpr Texts kMePrefix{"나: ", "Me: ", "自分: ", "我：", "我："};
inline constexpr Texts kDeleteConversation{"대화 삭제", "Delete conversation", "会話を削除",
                                           "删除对话", "刪除對話"};
inline constexpr Texts kDeleteBody{
    "「%1」 대화를 삭제하시겠습니까? 저장된 대화 내용이 모두 지워지며 되돌릴 수 없습니다.",
    "Delete \"%1\"? All of its saved messages are erased permanently.",
    "「%1」を削除しますか？保存されたメッセージはすべて消去され、元に戻せません。",
    "删除“%1”？所有已保存的消息都将被永久清除。", "刪除「%1」？所有已儲存的訊息都將被永久清除。"};
inline constexpr Texts kCancel{"취소", "Cancel", "キャンセル", "取消", "取消"};
inline constexpr Texts kDelete{"삭제", "Delete", "削除", "删除", "刪除"};

// ---- the room menu and moves
inline constexpr Texts kNewSubRoomItem{"서브방 만들기", "New sub-room", "サブルームを作成",
                                       "新建子房间", "新增子房間"};
inline constexpr Texts kRenameItem{"이름 바꾸기", "Rename", "名前を変更", "重命名", "重新命名"};
inline constexpr Texts kOpenFolderItem{"방 폴더 열기", "Open room folder", "ルームフォルダを開く",
                                       "打开房间文件夹", "開啟房間資料夾"};
inline constexpr Texts kLiftBlockedItem{
    "최상위로 올리기 (자식 방이 있어 불가)", "Move to top level (has sub-rooms)",
    "最上位へ移動（サブルームがあるため不可）", "移到顶层（有子房间，不可用）",
    "移到頂層（有子房間，不可用）"};
inline constexpr Texts kLiftItem{"최상위로 올리기", "Move to top level", "最上位へ移動", "移到顶层",
                                 "移到頂層"};
inline constexpr Texts kOpenFolderFailed{
    "폴더를 열지 못했습니다: %1", "Could not open the folder: %1", "フォルダを開けませんでした: %1",
    "无法打开文件夹：%1", "無法開啟資料夾：%1"};
inline constexpr Texts kDragHasKidsTip{
    "자식 방이 있어 옮길 수 없습니다 — 먼저 자식 방을 옮기거나 올리세요.",
    "Has sub-rooms, so it cannot be moved — move or lift the children first.",
    "サブルームがあるため移動できません — 先にサブルームを移動するか上げてください。",
    "有子房间，无法移动 — 请先移动或上移子房间。", "有子房間，無法移動 — 請先移動或上移子房間。"};
inline constexpr Texts kGuestNoMove{
    "게스트 방은 옮길 수 없습니다 — 폴더가 방 호스트에 있습니다.",
    "Guest rooms cannot be moved — the folder lives on the room host.",
    "ゲストルームは移動できません — フォルダはルームのホストにあります。",
    "访客房间无法移动 — 文件夹位于房间主机上。", "訪客房間無法移動 — 資料夾位於房間主機上。"};
inline constexpr Texts kMoveToTopTitle{
    "“%1” 방을 최상위로 올릴까요?", "Move “%1” to the top level?", "「%1」を最上位へ移動しますか？",
    "将“%1”移到顶层？", "將「%1」移到頂層？"};
inline constexpr Texts kMoveUnderTitle{"“%1” 방을 “%2” 아래로 옮길까요?", "Move “%1” under “%2”?",
                                       "「%1」を「%2」の下へ移動しますか？", "将“%1”移到“%2”下？",
                                       "將「%1」移到「%2」下？"};
inline constexpr Texts kFolderStays{"폴더는 그대로 둡니다 — 직접 지정한 폴더입니다(%1).",
                                    "The folder stays where it is — it was picked by hand (%1).",
                                    "フォルダはそのままです — 手動で指定したフォルダです（%1）。",
                                    "文件夹保持原位 — 它是手动选择的（%1）。",
                                    "資料夾保持原位 — 它是手動選擇的（%1）。"};
inline constexpr Texts kFolderMoves{
    "방 폴더도 함께 옮깁니다. 파일 %1개 · %2", "The room folder moves too: %1 files · %2",
    "ルームフォルダも移動します: ファイル %1 個 · %2", "房间文件夹也会一起移动：%1 个文件 · %2",
    "房間資料夾也會一起移動：%1 個檔案 · %2"};
inline constexpr Texts kOldPath{"옛 경로", "Old path", "旧パス", "旧路径", "舊路徑"};
inline constexpr Texts kNewPath{"새 경로", "New path", "新パス", "新路径", "新路徑"};
inline constexpr Texts kPathLength{"경로 길이", "Path length", "パスの長さ", "路径长度",
                                   "路徑長度"};
inline constexpr Texts kContextTop{
    "옮긴 뒤 이 방의 AI는 상위 방 문서를 더 읽지 않습니다(지금은 %1).",
    "After the move this room no longer reads a parent room document (now: %1).",
    "移動後、このルームは親ルームの文書を読まなくなります（現在: %1）。",
    "移动后，此房间不再读取上级房间文档（当前：%1）。",
    "移動後，此房間不再讀取上層房間文件（目前：%1）。"};
inline constexpr Texts kContextUnder{
    "옮긴 뒤 이 방의 AI는 “%1”의 방 문서를 상위 맥락으로 읽습니다.",
    "After the move this room reads “%1” as its parent room document.",
    "移動後、このルームは「%1」を親ルームの文書として読みます。",
    "移动后，此房间将“%1”作为上级房间文档读取。", "移動後，此房間將「%1」作為上層房間文件讀取。"};
inline constexpr Texts kMoveButton{"옮기기", "Move", "移動", "移动", "移動"};
inline constexpr Texts kMovedSnack{
    "옮겼습니다 · 파일 %1개 · 공유 등록도 새 경로로 바꿨습니다",
    "Moved · %1 files · the share registration now points at the new path",
    "移動しました · ファイル %1 個 · 共有登録も新しいパスに変更しました",
    "已移动 · %1 个文件 · 共享登记已指向新路径", "已移動 · %1 個檔案 · 共享登記已指向新路徑"};
inline constexpr Texts kMovedTreeOnly{"트리 위치만 옮겼습니다 — 폴더는 그대로입니다.",
                                      "Moved in the tree only — the folder stayed put.",
                                      "ツリー上の位置だけ移動しました — フォルダはそのままです。",
                                      "仅移动了树中的位置 — 文件夹未动。",
                                      "僅移動了樹中的位置 — 資料夾未動。"};
inline constexpr Texts kDenyHasKids{
    "자식 방이 있는 방은 옮길 수 없습니다 — 먼저 자식 방을 옮기거나 올리세요.",
    "A room with sub-rooms cannot be moved — move or lift the children first.",
    "サブルームのあるルームは移動できません — 先にサブルームを移動するか上げてください。",
    "有子房间的房间无法移动 — 请先移动或上移子房间。",
    "有子房間的房間無法移動 — 請先移動或上移子房間。"};
inline constexpr Texts kDenyDepth{"여기에는 놓을 수 없습니다 — 방은 3계층까지입니다.",
                                  "Cannot drop here — rooms go three levels deep at most.",
                                  "ここには置けません — ルームは 3 階層までです。",
                                  "无法放在这里 — 房间最多三层。", "無法放在這裡 — 房間最多三層。"};
inline constexpr Texts kDenyBusy{"이 방에서 AI가 돌고 있습니다 — 끝난 뒤에 옮기세요.",
                                 "An AI turn is running in this room — move it once that finishes.",
                                 "このルームで AI が動作中です — 終わってから移動してください。",
                                 "此房间中 AI 正在运行 — 请在结束后再移动。",
                                 "此房間中 AI 正在執行 — 請在結束後再移動。"};
inline constexpr Texts kDenyPathTooLong{
    "새 경로가 %1자를 넘습니다(%2자) — 방 이름이나 폴더 깊이를 줄이세요.",
    "The resulting path would exceed %1 characters (%2).", "新しいパスが %1 文字を超えます（%2）。",
    "新路径将超过 %1 个字符（%2）。", "新路徑將超過 %1 個字元（%2）。"};
inline constexpr Texts kDenySameParent{
    "이미 그 방 아래에 있습니다.", "It is already under that room.",
    "すでにそのルームの下にあります。", "它已经在那个房间下。", "它已經在那個房間下。"};
inline constexpr Texts kDenyOther{"옮길 수 없습니다.", "It cannot be moved.", "移動できません。",
                                  "无法移动。", "無法移動。"};

// ---- new room
inline constexpr Texts kNewSubRoomTitle{"새 서브방", "New sub-room", "新しいサブルーム",
                                        "新建子房间", "新增子房間"};
inline constexpr Texts kNewProjectTitle{"새 프로젝트", "New project", "新しいプロジェクト",
                                        "新建项目", "新增專案"};
inline constexpr Texts kNameLabel{"이름", "Name", "名前", "名称", "名稱"};
inline constexpr Texts kNameHint{
    "비워 두면 나중에 AI와 정합니다", "Leave blank to settle it with the AI later",
    "空欄なら後で AI と決めます", "留空则稍后与 AI 一起决定", "留空則稍後與 AI 一起決定"};
inline constexpr Texts kNameConflict{
    "같은 이름의 방이 이미 있어요 — %1", "A room with this name already exists — %1",
    "同じ名前のルームがすでにあります — %1", "已有同名房间 — %1", "已有同名房間 — %1"};
inline constexpr Texts kNoRootExplain{
    "프로젝트 폴더가 아직 정해지지 않아 작업 폴더 없이 만듭니다. 나중에 방에서 \"작업 폴더 "
    "지정\"으로 "
    "붙일 수 있어요.",
    "The projects folder isn't set yet, so it is created without a working folder. You can "
    "attach one later from the room.",
    "プロジェクトフォルダがまだ決まっていないため、作業フォルダなしで作成します。後でルームから"
    "付けられます。",
    "项目文件夹尚未设置，因此将不带工作文件夹创建。之后可以在房间中添加。",
    "專案資料夾尚未設定，因此將不帶工作資料夾建立。之後可以在房間中加入。"};
inline constexpr Texts kSubRoomExplain{
    "서브방 폴더는 부모 방 폴더 아래에 이 이름으로 만들어집니다.",
    "The sub-room folder is created under the parent room folder with this name.",
    "サブルームのフォルダは親ルームのフォルダの下にこの名前で作成されます。",
    "子房间文件夹将以此名称创建在父房间文件夹下。", "子房間資料夾將以此名稱建立在父房間資料夾下。"};
inline constexpr Texts kRoomExplain{
    "방 폴더는 프로젝트 폴더 아래에 이 이름으로 만들어집니다.",
    "The room folder is created under your projects folder with this name.",
    "ルームフォルダはプロジェクトフォルダの下にこの名前で作成されます。",
    "房间文件夹将以此名称创建在项目文件夹下。", "房間資料夾將以此名稱建立在專案資料夾下。"};
inline constexpr Texts kCreateWithoutName{"(이름 없이 만들기)", "(create without a name)",
                                          "(名前なしで作成)", "(不命名创建)", "(不命名建立)"};
inline constexpr Texts kFolderNameNote{
    "폴더 이름에 쓸 수 없는 글자·공백은 «_»로 바뀝니다. 방 이름은 그대로 «%1» 입니다.",
    "Characters and spaces a folder name can't take become «_». The room name stays «%1».",
    "フォルダ名に使えない文字や空白は «_» になります。ルーム名は «%1» のままです。",
    "文件夹名称不能使用的字符和空格会变成 «_»。房间名称仍为 «%1»。",
    "資料夾名稱不能使用的字元和空格會變成 «_»。房間名稱仍為 «%1»。"};
inline constexpr Texts kChooseFolderMyself{"폴더 직접 지정", "Choose a folder myself",
                                           "フォルダを自分で指定", "自己选择文件夹",
                                           "自己選擇資料夾"};
inline constexpr Texts kChooseFolderExplain{
    "고른 폴더 아래에 방 이름으로 하위 폴더가 새로 만들어지고, 방 문서와 공유 폴더는 그 안에 "
    "생깁니다. 이렇게 만든 방은 프로젝트 폴더 소속이 아니라, 나중에 프로젝트 폴더를 바꿔도 옮기지 "
    "않습니다.",
    "A new subfolder named after the room is created under the folder you pick, and the room "
    "document and share folder live inside it. A room made this way doesn't belong to the "
    "projects folder — changing that folder later won't move it.",
    "選んだフォルダの下にルーム名のサブフォルダが新しく作られ、ルーム文書と共有フォルダはその中に"
    "置かれます。この方法で作ったルームはプロジェクトフォルダに属さず、後でプロジェクトフォルダを"
    "変えても移動しません。",
    "将在所选文件夹下新建一个以房间命名的子文件夹，房间文档和共享文件夹都位于其中。这样创建的房间"
    "不属于项目文件夹，之后更改项目文件夹也不会移动它。",
    "將在所選資料夾下新建一個以房間命名的子資料夾，房間文件和共享資料夾都位於其中。這樣建立的房間"
    "不屬於專案資料夾，之後變更專案資料夾也不會移動它。"};
inline constexpr Texts kPickFolder{"폴더 고르기", "Pick a folder", "フォルダを選ぶ", "选择文件夹",
                                   "選擇資料夾"};
inline constexpr Texts kPickFolderConfirm{
    "이 폴더 아래에 프로젝트 만들기", "Create a project under this folder",
    "このフォルダの下にプロジェクトを作成", "在此文件夹下创建项目", "在此資料夾下建立專案"};
inline constexpr Texts kCreate{"만들기", "Create", "作成", "创建", "建立"};
inline constexpr Texts kNoFolderSnack{
    "작업 폴더 없이 방을 만들었어요. 호스트 PC의 마이 프로젝트에서 이 방을 열고 \"작업 폴더 지정\""
    "으로 폴더를 붙이면, 그때부터 파일·산출물이 그 폴더에 쌓이고 기존 내용도 옮겨집니다.",
    "Created the room without a working folder. On the host PC, open this room in My Projects "
    "and use \"Set a working folder\" — files and outputs then accumulate there, and existing "
    "content is moved over.",
    "作業フォルダなしでルームを作成しました。ホスト PC のマイプロジェクトでこのルームを開き、"
    "\"作業フォルダを指定\" を使うと、以後ファイルや成果物はそこにたまり、既存の内容も移されます。",
    "已创建没有工作文件夹的房间。在主机电脑的“我的项目”中打开此房间并使用\"设置工作文件夹\"，"
    "之后文件和产出都会存放在那里，现有内容也会移过去。",
    "已建立沒有工作資料夾的房間。在主機電腦的「我的專案」中開啟此房間並使用\"設定工作資料夾\"，"
    "之後檔案和產出都會存放在那裡，現有內容也會移過去。"};

// ---- join by code
inline constexpr Texts kJoiningTitle{"방에 들어가는 중", "Joining the room", "ルームに参加中",
                                     "正在加入房间", "正在加入房間"};
inline constexpr Texts kJoinTitle{"코드로 방 참여", "Join room by code", "コードでルームに参加",
                                  "用邀请码加入房间", "用邀請碼加入房間"};
inline constexpr Texts kJoinPrompt{
    "초대 8자리 코드를 입력해주세요.", "Enter the 8-digit invite code.",
    "8 桁の招待コードを入力してください。", "请输入 8 位邀请码。", "請輸入 8 位邀請碼。"};
inline constexpr Texts kJoinSlowHint{
    "처음 참여할 때는 기기 사이 경로를 새로 여느라 10초쯤 걸릴 수 있습니다.",
    "The first join can take about 10 seconds while a path between the devices opens.",
    "初回の参加では機器間の経路を開くため 10 秒ほどかかることがあります。",
    "首次加入时需要打开设备间的通路，可能需要约 10 秒。",
    "首次加入時需要打開裝置間的通路，可能需要約 10 秒。"};
inline constexpr Texts kHide{"숨기기", "Hide", "隠す", "隐藏", "隱藏"};
inline constexpr Texts kClose{"닫기", "Close", "閉じる", "关闭", "關閉"};
inline constexpr Texts kJoin{"참여", "Join", "参加", "加入", "加入"};
inline constexpr Texts kTryAgain{"다시 시도", "Try again", "再試行", "重试", "重試"};
inline constexpr Texts kJoinStages[5] = {
    {"코드 확인", "Checking the code", "コードを確認", "验证邀请码", "驗證邀請碼"},
    {"호스트 찾기", "Finding the host", "ホストを検索", "查找主机", "尋找主機"},
    {"호스트에 연결", "Connecting to the host", "ホストに接続", "连接主机", "連線主機"},
    {"방 내용 받기", "Fetching the room", "ルームの内容を取得", "获取房间内容", "取得房間內容"},
    {"이 기기를 방 AI로 등록", "Registering this device as the room AI",
     "この機器をルームの AI として登録", "将此设备注册为房间 AI", "將此裝置註冊為房間 AI"},
};
inline constexpr Texts kWaitAccess{
    "접근 권한 전파 대기 (%1)", "Waiting for access to propagate (%1)",
    "アクセス権の反映を待機中 (%1)", "等待访问权限生效 (%1)", "等待存取權限生效 (%1)"};
inline constexpr Texts kOpeningPath{"경로를 여는 중 · 재시도 %1", "Opening the path · retry %1",
                                    "経路を開いています · 再試行 %1", "正在打开通路 · 重试 %1",
                                    "正在打開通路 · 重試 %1"};
inline constexpr Texts kSeconds{"%1초", "%1s", "%1秒", "%1秒", "%1秒"};
inline constexpr Texts kJoined{"「%1」에 참여했습니다%2", "Joined \"%1\"%2",
                               "「%1」に参加しました%2", "已加入“%1”%2", "已加入「%1」%2"};
inline constexpr Texts kRoomWord{"방", "room", "ルーム", "房间", "房間"};

// ---- removal notices
inline constexpr Texts kRemovedOne{"「%1」에서 퇴출되었습니다", "You were removed from \"%1\"",
                                   "「%1」から外されました", "你已被移出“%1”", "你已被移出「%1」"};
inline constexpr Texts kRemovedMany{"방 %1곳에서 퇴출되었습니다", "You were removed from %1 rooms",
                                    "%1 件のルームから外されました", "你已被移出 %1 个房间",
                                    "你已被移出 %1 個房間"};
inline constexpr Texts kRowRoom{"방", "Room", "ルーム", "房间", "房間"};
inline constexpr Texts kRowHost{"호스트", "Host", "ホスト", "主机", "主機"};
inline constexpr Texts kRowTime{"시각", "Time", "時刻", "时间", "時間"};
inline constexpr Texts kNoticedTail{"확인된 시각", "when this device noticed",
                                    "この機器が確認した時刻", "此设备发现的时间",
                                    "此裝置發現的時間"};
inline constexpr Texts kDeviceWord{"기기 ", "device ", "機器 ", "设备 ", "裝置 "};
inline constexpr Texts kRemovedExplainOne{
    "호스트가 참여자에서 내보냈습니다. 더이상 이 방에서 생성되는 메시지를 받으실 수 없습니다.",
    "The host removed you from the members. You will no longer receive messages created in "
    "this room.",
    "ホストがあなたを参加者から外しました。このルームで作成されるメッセージは今後受け取れません。",
    "主机已将你从成员中移出。你将不再收到此房间中产生的消息。",
    "主機已將你從成員中移出。你將不再收到此房間中產生的訊息。"};
inline constexpr Texts kRemovedExplainMany{
    "호스트가 참여자에서 내보냈습니다. 더이상 이 방들에서 생성되는 메시지를 받으실 수 없습니다.",
    "The hosts removed you from the members. You will no longer receive messages created in "
    "these rooms.",
    "ホストがあなたを参加者から外しました。これらのルームで作成されるメッセージは今後受け取れません"
    "。",
    "主机已将你从成员中移出。你将不再收到这些房间中产生的消息。",
    "主機已將你從成員中移出。你將不再收到這些房間中產生的訊息。"};
inline constexpr Texts kRemovedFooterOne{
    "확인을 누르면 이 방은 목록에서 사라집니다.",
    "Press OK and this room disappears from the list.", "OK を押すとこのルームは一覧から消えます。",
    "按“确定”后此房间将从列表中消失。", "按「確定」後此房間將從列表中消失。"};
inline constexpr Texts kRemovedFooterMany{"확인을 누르면 %1곳 모두 목록에서 사라집니다.",
                                          "Press OK and all %1 rooms disappear from the list.",
                                          "OK を押すと %1 件のルームすべてが一覧から消えます。",
                                          "按“确定”后全部 %1 个房间将从列表中消失。",
                                          "按「確定」後全部 %1 個房間將從列表中消失。"};
inline constexpr Texts kOtherRoomSentence{
    "지금 보고 있는 「%1」과는 관계없습니다.",
    "This does not affect \"%1\", the room you are viewing.", "今見ている「%1」には影響しません。",
    "这不影响你正在查看的“%1”。", "這不影響你正在查看的「%1」。"};
inline constexpr Texts kOk{"확인", "OK", "OK", "确定", "確定"};
inline constexpr Texts kDroppedOne{"「%1」을 목록에서 지웠습니다", "Removed \"%1\" from the list",
                                   "「%1」を一覧から削除しました", "已从列表中移除“%1”",
                                   "已從列表中移除「%1」"};
inline constexpr Texts kDroppedMany{
    "방 %1곳을 목록에서 지웠습니다", "Removed %1 rooms from the list",
    "%1 件のルームを一覧から削除しました", "已从列表中移除 %1 个房间", "已從列表中移除 %1 個房間"};

inline constexpr TextEntry kTable[] = {
    {"no_projects", kNoProjects},
    {"no_chats", kNoChats},
    {"project_room_tip", kProjectRoomTip},
    {"room_tip", kRoomTip},
    {"approval_tip", kApprovalTip},
    {"new_chat_title", kNewChatTitle},
    {"rename_tip", kRenameTip},
    {"host_unreachable", kHostUnreachable},
    {"host_connected", kHostConnected},
    {"remote_tag", kRemoteTag},
    {"remote_tip", kRemoteTip},
    {"host_line", kHostLine},
    {"removed_tag", kRemovedTag},
    {"removed_tip", kRemovedTip},
    {"not_served_tag", kNotServedTag},
    {"not_served_tip", kNotServedTip},
    {"guide_tag", kGuideTag},
    {"guide_tip", kGuideTip},
    {"offline", kOffline},
    {"offline_since", kOfflineSince},
    {"me_prefix", kMePrefix},
    {"delete_conversation", kDeleteConversation},
    {"delete_body", kDeleteBody},
    {"cancel", kCancel},
    {"delete", kDelete},
    {"new_sub_room_item", kNewSubRoomItem},
    {"rename_item", kRenameItem},
    {"open_folder_item", kOpenFolderItem},
    {"lift_blocked_item", kLiftBlockedItem},
    {"lift_item", kLiftItem},
    {"open_folder_failed", kOpenFolderFailed},
    {"drag_has_kids_tip", kDragHasKidsTip},
    {"guest_no_move", kGuestNoMove},
    {"move_to_top_title", kMoveToTopTitle},
    {"move_under_title", kMoveUnderTitle},
    {"folder_stays", kFolderStays},
    {"folder_moves", kFolderMoves},
    {"old_path", kOldPath},
    {"new_path", kNewPath},
    {"path_length", kPathLength},
    {"context_top", kContextTop},
    {"context_under", kContextUnder},
    {"move_button", kMoveButton},
    {"moved_snack", kMovedSnack},
    {"moved_tree_only", kMovedTreeOnly},
    {"deny_has_kids", kDenyHasKids},
    {"deny_depth", kDenyDepth},
    {"deny_busy", kDenyBusy},
    {"deny_path_too_long", kDenyPathTooLong},
    {"deny_same_parent", kDenySameParent},
    {"deny_other", kDenyOther},
    {"new_sub_room_title", kNewSubRoomTitle},
    {"new_project_title", kNewProjectTitle},
    {"name_label", kNameLabel},
    {"name_hint", kNameHint},
    {"name_conflict", kNameConflict},
    {"no_root_explain", kNoRootExplain},
    {"sub_room_explain", kSubRoomExplain},
    {"room_explain", kRoomExplain},
    {"create_without_name", kCreateWithoutName},
    {"folder_name_note", kFolderNameNote},
    {"choose_folder_myself", kChooseFolderMyself},
    {"choose_folder_explain", kChooseFolderExplain},
    {"pick_folder", kPickFolder},
    {"pick_folder_confirm", kPickFolderConfirm},
    {"create", kCreate},
    {"no_folder_snack", kNoFolderSnack},
    {"joining_title", kJoiningTitle},
    {"join_title", kJoinTitle},
    {"join_prompt", kJoinPrompt},
    {"join_slow_hint", kJoinSlowHint},
    {"hide", kHide},
    {"close", kClose},
    {"join", kJoin},
    {"try_again", kTryAgain},
    {"stage_code", kJoinStages[0]},
    {"stage_host", kJoinStages[1]},
    {"stage_connect", kJoinStages[2]},
    {"stage_thread", kJoinStages[3]},
    {"stage_bot", kJoinStages[4]},
    {"wait_access", kWaitAccess},
    {"opening_path", kOpeningPath},
    {"seconds", kSeconds},
    {"joined", kJoined},
    {"room_word", kRoomWord},
    {"removed_one", kRemovedOne},
    {"removed_many", kRemovedMany},
    {"row_room", kRowRoom},
    {"row_host", kRowHost},
    {"row_time", kRowTime},
    {"noticed_tail", kNoticedTail},
    {"device_word", kDeviceWord},
    {"removed_explain_one", kRemovedExplainOne},
    {"removed_explain_many", kRemovedExplainMany},
    {"removed_footer_one", kRemovedFooterOne},
    {"removed_footer_many", kRemovedFooterMany},
    {"other_room_sentence", kOtherRoomSentence},
    {"ok", kOk},
    {"dropped_one", kDroppedOne},
    {"dropped_many", kDroppedMany},
};

}  // namespace vq::home_texts
