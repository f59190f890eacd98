#pragma once
// Texts of the home page's frame (sections, rail, drawer, sidebar, blank pane), in all
// five languages. Texts with a value carry "%1".

#include "i18n/tr.h"
#include "ui/home/home_rules.h"

namespace vq::shell_texts {

//                                 ko, en, ja, zh (Simplified), zhHant
// Titles and subtitles by section (home::Section).
inline constexpr Texts kSections[home::kSectionCount] = {
    {"기기 · 네트워크", "Devices · Network", "デバイス · ネットワーク", "设备 · 网络",
     "裝置 · 網路"},
    {"마이 프로젝트", "My Projects", "マイプロジェクト", "我的项目", "我的專案"},
    {"마이 클라우드", "My Cloud", "マイクラウド", "我的云", "我的雲端"},
    {"설정", "Settings", "設定", "设置", "設定"},
    {"마이 AI", "My AI", "マイ AI", "我的 AI", "我的 AI"},
    {"백업", "Backup", "バックアップ", "备份", "備份"},
};
inline constexpr Texts kSubtitles[home::kSectionCount] = {
    {"이 기기의 연결 상태와 VPN 모드", "This device's connection status and VPN mode",
     "この機器の接続状態と VPN モード", "此设备的连接状态与 VPN 模式",
     "此裝置的連線狀態與 VPN 模式"},
    {"", "", "", "", ""},
    {"개인 클라우드 — 공유 폴더를 네트워크 드라이브로, 복사 없이",
     "Personal cloud — shared folders as network drives, no copying",
     "パーソナルクラウド — 共有フォルダをネットワークドライブとして、コピー不要",
     "个人云 — 共享文件夹作为网络驱动器，无需复制",
     "個人雲端 — 共享資料夾作為網路磁碟機，無需複製"},
    {"계정과 앱 설정", "Account and app settings", "アカウントとアプリの設定", "账户与应用设置",
     "帳戶與應用程式設定"},
    {"이 컴퓨터의 AI와 대화합니다 — 내 정액제 구독 그대로",
     "Chat with this computer's AI — on your existing subscription",
     "このコンピュータの AI と話せます — いまのサブスクリプションのまま",
     "与这台电脑的 AI 对话 — 使用你现有的订阅", "與這台電腦的 AI 對話 — 使用你現有的訂閱"},
    {"내 파일을 다른 기기로 자동 보관합니다", "Automatically keeps your files on another device",
     "ファイルを別の機器へ自動で保管します", "自动将你的文件保存到另一台设备",
     "自動將你的檔案保存到另一台裝置"},
};
inline constexpr const Texts& kTalkMenuLabel = kSections[home::kProjects];
inline constexpr const Texts& kCloudLabel = kSections[home::kCloud];
inline constexpr const Texts& kChatMenuLabel = kSections[home::kMyAi];
inline constexpr Texts kWebConsoleLabel{"웹 관리자", "Web Console", "Web コンソール", "网页控制台",
                                        "網頁控制台"};
inline constexpr Texts kMemberLabel{"멤버", "Member", "メンバー", "成员", "成員"};
inline constexpr Texts kPeopleTalkLabel{"톡", "Talk", "トーク", "聊天", "聊天"};
inline constexpr Texts kSoonLabel{"예정", "Soon", "近日", "即将推出", "即將推出"};
inline constexpr Texts kConnect{"연결", "Connect", "接続", "连接", "連線"};
inline constexpr Texts kCollapse{"접기", "Collapse", "折りたたむ", "收起", "收合"};
inline constexpr Texts kExpand{"펼치기", "Expand", "展開", "展开", "展開"};
inline constexpr Texts kSignedIn{"로그인됨", "Signed in", "サインイン済み", "已登录", "已登入"};
inline constexpr Texts kConnected{"연결됨", "Connected", "接続済み", "已连接", "已連線"};
inline constexpr Texts kDisconnected{"연결 끊김", "Disconnected", "切断", "已断开", "已中斷"};
inline constexpr Texts kOpenWebConsole{"웹 관리자 열기", "Open web console", "Web コンソールを開く",
                                       "打开网页控制台", "開啟網頁控制台"};
inline constexpr Texts kLegalNotice{"© Corvane · 모든 권리 보유", "© Corvane · All rights reserved",
                                    "© Corvane · All rights reserved", "© Corvane · 保留所有权利",
                                    "© Corvane · 保留所有權利"};
inline constexpr Texts kMenu{"메뉴", "Menu", "メニュー", "菜单", "選單"};
inline constexpr Texts kBack{"뒤로", "Back", "戻る", "返回", "返回"};

// The sidebar.
inline constexpr Texts kChatsListTitle{"AI와 나누는 대화", "Talk with AI", "AI との会話",
                                       "与 AI 对话", "與 AI 對話"};
inline constexpr Texts kRoomsListTitle{"기록을 통한 프로젝트 협업", "Cowork by history",
                                       "記録で進めるプロジェクト協業", "基于记录的项目协作",
                                       "基於記錄的專案協作"};
inline constexpr Texts kPickRoomHint{
    "방을 눌러 들어가세요 · 방 %1개", "Tap a project to enter · %1 projects",
    "プロジェクトをタップして入る · %1 件", "点按项目进入 · %1 个项目", "點按專案進入 · %1 個專案"};
inline constexpr Texts kNewProjectItem{"새 프로젝트", "New project", "新しいプロジェクト",
                                       "新建项目", "新增專案"};
inline constexpr Texts kJoinByCodeItem{"코드로 참여", "Join by code", "コードで参加",
                                       "用邀请码加入", "用邀請碼加入"};
inline constexpr Texts kNewChatItem{"새 대화", "New chat", "新しいチャット", "新对话", "新對話"};

// The blank pane.
inline constexpr Texts kPickProject{"방을 고르세요", "Pick a project",
                                    "プロジェクトを選んでください", "请选择项目", "請選擇專案"};
inline constexpr Texts kPickChat{"대화를 고르세요", "Pick a chat", "チャットを選んでください",
                                 "请选择对话", "請選擇對話"};
inline constexpr Texts kPickProjectHint{
    "왼쪽 목록에서 방을 누르면 여기에 열립니다.\n새 방을 만들려면 목록 위의 ＋ 를 누르세요.",
    "Tap a project in the list on the left to open it here.\nUse ＋ above the list to create one.",
    "左の一覧でプロジェクトをタップするとここに開きます。\n作成するには一覧の上の ＋ を押します。",
    "点按左侧列表中的项目即可在此打开。\n用列表上方的 ＋ 创建新项目。",
    "點按左側列表中的專案即可在此開啟。\n用列表上方的 ＋ 建立新專案。"};
inline constexpr Texts kPickChatHint{
    "왼쪽 목록에서 대화를 누르면 여기에 열립니다.\n새로 시작하려면 목록 위의 ＋ 를 누르세요.",
    "Tap a chat in the list on the left to open it here.\nUse ＋ above the list to start a new "
    "one.",
    "左の一覧でチャットをタップするとここに開きます。\n新しく始めるには一覧の上の ＋ を押します。",
    "点按左侧列表中的对话即可在此打开。\n用列表上方的 ＋ 开始新对话。",
    "點按左側列表中的對話即可在此開啟。\n用列表上方的 ＋ 開始新對話。"};
inline constexpr Texts kChooseFromList{"왼쪽 목록에서 선택", "Choose from the list on the left",
                                       "左の一覧から選択", "从左侧列表中选择", "從左側列表中選擇"};
inline constexpr Texts kBlankNewProject{"새 방", "New project", "新しいプロジェクト", "新建项目",
                                        "新增專案"};
inline constexpr Texts kBlankNewChat{"새 대화", "New chat", "新しいチャット", "新对话", "新對話"};
inline constexpr Texts kProjectCount{"방 %1개", "%1 projects", "プロジェクト %1 件", "%1 个项目",
                                     "%1 個專案"};
inline constexpr Texts kChatCount{"대화 %1개", "%1 chats", "チャット %1 件", "%1 个对话",
                                  "%1 個對話"};
inline constexpr Texts kLastProject{"마지막 방", "Last project", "最後のプロジェクト", "上次的项目",
                                    "上次的專案"};
inline constexpr Texts kLastChat{"마지막 대화", "Last chat", "最後のチャット", "上次的对话",
                                 "上次的對話"};

// The core library could not be opened; followed by the loader's own words.
inline TextSet coreLibraryMissing(const QString& library) {
    return {QStringLiteral("corvane을 시작할 수 없습니다: 코어 라이브러리 ") + library +
                QStringLiteral("을(를) 찾지 못했거나 불러올 수 없습니다."),
            QStringLiteral("corvane cannot start: the core library ") + library +
                QStringLiteral(" was not found or could not be loaded."),
            QStringLiteral("corvane を起動できません: コアライブラリ ") + library +
                QStringLiteral(" が見つからないか、読み込めませんでした。"),
            QStringLiteral("无法启动 corvane：找不到核心库 ") + library +
                QStringLiteral("，或无法加载。"),
            QStringLiteral("無法啟動 corvane：找不到核心函式庫 ") + library +
                QStringLiteral("，或無法載入。")};
}

inline constexpr TextEntry kTable[] = {
    {"section_devices", kSections[home::kDevices]},
    {"section_projects", kSections[home::kProjects]},
    {"section_cloud", kSections[home::kCloud]},
    {"section_settings", kSections[home::kSettings]},
    {"section_my_ai", kSections[home::kMyAi]},
    {"section_backup", kSections[home::kBackup]},
    {"subtitle_devices", kSubtitles[home::kDevices]},
    {"subtitle_cloud", kSubtitles[home::kCloud]},
    {"subtitle_settings", kSubtitles[home::kSettings]},
    {"subtitle_my_ai", kSubtitles[home::kMyAi]},
    {"subtitle_backup", kSubtitles[home::kBackup]},
    {"web_console", kWebConsoleLabel},
    {"member", kMemberLabel},
    {"people_talk", kPeopleTalkLabel},
    {"soon", kSoonLabel},
    {"connect", kConnect},
    {"collapse", kCollapse},
    {"expand", kExpand},
    {"signed_in", kSignedIn},
    {"connected", kConnected},
    {"disconnected", kDisconnected},
    {"open_web_console", kOpenWebConsole},
    {"legal_notice", kLegalNotice},
    {"menu", kMenu},
    {"back", kBack},
    {"chats_list_title", kChatsListTitle},
    {"rooms_list_title", kRoomsListTitle},
    {"pick_room_hint", kPickRoomHint},
    {"new_project_item", kNewProjectItem},
    {"join_by_code_item", kJoinByCodeItem},
    {"new_chat_item", kNewChatItem},
    {"pick_project", kPickProject},
    {"pick_chat", kPickChat},
    {"pick_project_hint", kPickProjectHint},
    {"pick_chat_hint", kPickChatHint},
    {"choose_from_list", kChooseFromList},
    {"blank_new_project", kBlankNewProject},
    {"blank_new_chat", kBlankNewChat},
    {"project_count", kProjectCount},
    {"chat_count", kChatCount},
    {"last_project", kLastProject},
    {"last_chat", kLastChat},
};
inline constexpr ValueTextEntry kValueTable[] = {
    {"core_library_missing", [] { return coreLibraryMissing(QStringLiteral("libmesh_core.so")); }},
};

}  // namespace vq::shell_texts
