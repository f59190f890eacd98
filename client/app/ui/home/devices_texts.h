#pragma once
// Texts of the devices view, the connect landing and buttons, the tunnel-error texts and
// the settings view, in all five languages. Texts with a value carry "%1" (and "%2"),
// filled by home_texts::trArg().

#include "i18n/tr.h"

namespace vq::devices_texts {

//                                 ko, en, ja, zh (Simplified), zhHant
// ---- devices and VPN
inline constexpr Texts kOffline{"오프라인", "Offline", "オフライン", "离线", "離線"};
inline constexpr Texts kDeviceHex{"기기 %1", "Device %1", "デバイス %1", "设备 %1", "裝置 %1"};
inline constexpr Texts kConnectionTile{"연결 상태", "Connection", "接続状態", "连接状态",
                                       "連線狀態"};
inline constexpr Texts kNotConnected{"연결 안 됨", "Not connected", "未接続", "未连接", "未連線"};
inline constexpr Texts kNotRegistered{"등록 전", "Not registered", "未登録", "未注册", "未註冊"};
inline constexpr Texts kViaVpn{"· VPN 경유", "· via VPN", "· VPN 経由", "· 经由 VPN", "· 經由 VPN"};
inline constexpr Texts kDirect{"· 직접 연결", "· direct", "· 直接接続", "· 直连", "· 直連"};
inline constexpr Texts kThisDevice{"이 기기 주소", "This device", "この機器のアドレス", "本机地址",
                                   "本機位址"};
inline constexpr Texts kCopy{"복사", "Copy", "コピー", "复制", "複製"};
inline constexpr Texts kAccountDevices{"계정 기기", "Account devices", "アカウントの機器",
                                       "账户设备", "帳戶裝置"};
inline constexpr Texts kConnectedOf{"/ %1 연결", "/ %1 connected", "/ %1 接続", "/ %1 已连接",
                                    "/ %1 已連線"};
inline constexpr Texts kVpnMode{"VPN 모드", "VPN mode", "VPN モード", "VPN 模式", "VPN 模式"};
inline constexpr Texts kOn{"켜짐", "On", "オン", "开启", "開啟"};
inline constexpr Texts kOff{"꺼짐", "Off", "オフ", "关闭", "關閉"};
inline constexpr Texts kVpnGate{"VPN 게이트", "VPN Gate", "VPN ゲート", "VPN 网关", "VPN 閘道"};
inline constexpr Texts kNoOtherDevices{"다른 기기가 아직 없습니다.", "No other devices yet.",
                                       "ほかの機器はまだありません。", "还没有其他设备。",
                                       "還沒有其他裝置。"};
inline constexpr Texts kVpnOffDirect{"끄기 (직접 연결)", "Off (direct)", "オフ（直接接続）",
                                     "关闭（直连）", "關閉（直連）"};
inline constexpr Texts kNoVpnGate{"사용 가능한 VPN 게이트가 없습니다", "No VPN gate available",
                                  "使える VPN ゲートがありません", "没有可用的 VPN 网关",
                                  "沒有可用的 VPN 閘道"};
inline constexpr Texts kUseAsGate{"이 기기를 VPN 게이트로 사용", "Use this device as a VPN gate",
                                  "この機器を VPN ゲートにする", "将本机用作 VPN 网关",
                                  "將本機用作 VPN 閘道"};
inline constexpr Texts kIsGate{"이 기기는 VPN 게이트입니다 — 다른 기기가 이 기기로 나갑니다.",
                               "This device is a VPN gate — other devices exit through it.",
                               "この機器は VPN ゲートです — ほかの機器はここを通って外に出ます。",
                               "本机是 VPN 网关 — 其他设备经由本机出网。",
                               "本機是 VPN 閘道 — 其他裝置經由本機出網。"};
inline constexpr Texts kAddressCard{"다른 사람에게 알려줄 주소", "Address to give to others",
                                    "ほかの人に伝えるアドレス", "告诉他人的地址", "告訴他人的位址"};
inline constexpr Texts kAddressNote{
    "원격 접속을 공유한 상대는 이 주소로 들어옵니다(원격 데스크톱에는 [대괄호]로 입력). 아래 "
    "IPv4는 내 계정 안에서만 유효합니다.",
    "People you shared remote access with connect to this address (enter it in [brackets] in a "
    "remote desktop client). The IPv4 below is only valid inside your own account.",
    "リモートアクセスを共有した相手はこのアドレスで接続します（リモートデスクトップには [角括弧] "
    "付きで入力）。下の IPv4 は自分のアカウント内でのみ有効です。",
    "你共享了远程访问的人通过此地址连接（在远程桌面中用 [方括号] 输入）。下面的 IPv4 "
    "仅在你自己的账户内有效。",
    "你共享了遠端存取的人透過此位址連線（在遠端桌面中以 [方括號] 輸入）。下面的 IPv4 "
    "僅在你自己的帳戶內有效。"};
inline constexpr Texts kAdapterCard{"네트워크 어댑터", "Network adapter", "ネットワークアダプター",
                                    "网络适配器", "網路介面卡"};
inline constexpr Texts kRetry{"다시 시도", "Retry", "再試行", "重试", "重試"};
inline constexpr Texts kSharedWithMe{"공유받은 기기", "Shared with me", "共有された機器",
                                     "共享给我的设备", "共享給我的裝置"};
inline constexpr Texts kDisconnect{"연결 해제", "Disconnect", "切断", "断开连接", "中斷連線"};
inline constexpr Texts kConnect{"연결", "Connect", "接続", "连接", "連線"};
inline constexpr Texts kRegister{"이 기기 등록", "Register", "この機器を登録", "注册本机",
                                 "註冊本機"};
inline constexpr Texts kRemoteDesktop{"원격 데스크톱", "Remote desktop", "リモートデスクトップ",
                                      "远程桌面", "遠端桌面"};
inline constexpr Texts kCopyAddress{"주소 복사", "Copy address", "アドレスをコピー", "复制地址",
                                    "複製位址"};
inline constexpr Texts kExitViaThis{"이 기기로 나가기", "Exit via this device",
                                    "この機器から外に出る", "经由此设备出网", "經由此裝置出網"};
inline constexpr Texts kExitingViaThis{"이 기기로 나가는 중", "Exiting via this device",
                                       "この機器から外に出ています", "正在经由此设备出网",
                                       "正在經由此裝置出網"};
inline constexpr Texts kSharedBy{"%1 공유", "shared by %1", "%1 が共有", "由 %1 共享",
                                 "由 %1 共享"};
inline constexpr Texts kChipProjectAi{"프로젝트·AI", "Project/AI", "プロジェクト・AI", "项目·AI",
                                      "專案·AI"};
inline constexpr Texts kChipRemote{"원격 접속", "Remote access", "リモートアクセス", "远程访问",
                                   "遠端存取"};
inline constexpr Texts kChipShared{"공유받음", "Shared", "共有済み", "已共享", "已共享"};
inline constexpr Texts kNoticeRemote{"%1 님이 %2의 원격 접속을 공유했습니다",
                                     "%1 shared remote access to %2",
                                     "%1 さんが %2 へのリモートアクセスを共有しました",
                                     "%1 共享了 %2 的远程访问", "%1 共享了 %2 的遠端存取"};
inline constexpr Texts kNoticeShared{"%1 님이 %2을(를) 공유했습니다", "%1 shared %2 with you",
                                     "%1 さんが %2 を共有しました", "%1 与你共享了 %2",
                                     "%1 與你共享了 %2"};
inline constexpr Texts kSomeone{"상대", "Someone", "相手", "有人", "有人"};
inline constexpr Texts kAddressSame{"접속 주소(어디서나 동일)", "Address (same everywhere)",
                                    "接続アドレス（どこでも同じ）", "连接地址（各处相同）",
                                    "連線位址（各處相同）"};
inline constexpr Texts kOpenRemoteDesktop{"원격 데스크톱 열기", "Open remote desktop",
                                          "リモートデスクトップを開く", "打开远程桌面",
                                          "開啟遠端桌面"};
inline constexpr Texts kDismiss{"확인", "Dismiss", "閉じる", "知道了", "知道了"};
inline constexpr Texts kExitVia{"%1(으)로 나가기", "Exit via %1", "%1 から外に出る", "经由 %1 出网",
                                "經由 %1 出網"};
inline constexpr Texts kConnectingVia{"%1(으)로 연결 중…", "Connecting via %1…", "%1 経由で接続中…",
                                      "正在经由 %1 连接…", "正在經由 %1 連線…"};
inline constexpr Texts kAddressCopied{"주소 복사됨", "Address copied", "アドレスをコピーしました",
                                      "地址已复制", "位址已複製"};
inline constexpr Texts kRdpFailed{
    "원격 데스크톱을 열지 못했습니다. 주소를 복사해 두었으니 직접 입력하세요: [%1]",
    "Could not open the remote desktop client. The address was copied — enter it manually: [%1]",
    "リモートデスクトップを開けませんでした。アドレスをコピーしたので手で入力してください: [%1]",
    "无法打开远程桌面客户端。地址已复制 — 请手动输入：[%1]",
    "無法開啟遠端桌面用戶端。位址已複製 — 請手動輸入：[%1]"};

// ---- tunnel errors
inline constexpr Texts kAdapterFailed{
    "네트워크 어댑터 생성 실패", "Network adapter creation failed",
    "ネットワークアダプターの作成に失敗", "网络适配器创建失败", "網路介面卡建立失敗"};
inline constexpr Texts kConnectionFailed{"연결 실패", "Connection failed", "接続に失敗", "连接失败",
                                         "連線失敗"};
inline constexpr Texts kHint1260{
    "보안 프로그램 또는 정책이 드라이버 설치를 막았습니다. 360·火绒 등에서 corvane를 허용한 뒤 "
    "다시 시도하세요.",
    "A security program or policy blocked the driver installation. Allow corvane in your "
    "security software, then try again.",
    "セキュリティソフトまたはポリシーがドライバーのインストールを止めました。セキュリティソフトで "
    "corvane を許可してから、もう一度お試しください。",
    "安全软件或策略阻止了驱动安装。请在 360、火绒等安全软件中允许 corvane 后重试。",
    "安全軟體或原則阻止了驅動程式安裝。請在安全軟體中允許 corvane 後重試。"};
inline constexpr Texts kHint5{
    "관리자 권한이 필요합니다. corvane 서비스가 설치되어 있는지 확인하세요.",
    "Administrator rights are required. Check that the corvane service is installed.",
    "管理者権限が必要です。corvane サービスがインストールされているか確認してください。",
    "需要管理员权限。请确认已安装 corvane 服务。",
    "需要系統管理員權限。請確認已安裝 corvane 服務。"};
inline constexpr Texts kHint183{
    "이전 네트워크 어댑터가 남아 있습니다. 장치 관리자에서 corvane 어댑터를 제거한 뒤 다시 "
    "시도하세요.",
    "A previous network adapter is still present. Remove the corvane adapter in Device Manager, "
    "then try again.",
    "以前のネットワークアダプターが残っています。デバイスマネージャーで corvane "
    "アダプターを削除してから、もう一度お試しください。",
    "之前的网络适配器仍然存在。请在设备管理器中移除 corvane 适配器后重试。",
    "先前的網路介面卡仍然存在。請在裝置管理員中移除 corvane 介面卡後重試。"};
inline constexpr Texts kHintAdapter{
    "가상 네트워크 어댑터를 만들지 못했습니다. 보안 프로그램에서 corvane를 허용한 뒤 다시 "
    "시도하세요.",
    "Could not create the virtual network adapter. Allow corvane in your security software, then "
    "try again.",
    "仮想ネットワークアダプターを作成できませんでした。セキュリティソフトで corvane "
    "を許可してから、もう一度お試しください。",
    "无法创建虚拟网络适配器。请在安全软件中允许 corvane 后重试。",
    "無法建立虛擬網路介面卡。請在安全軟體中允許 corvane 後重試。"};
inline constexpr Texts kCauseUnknown{"원인을 알 수 없습니다", "The cause is unknown",
                                     "原因がわかりません", "原因不明", "原因不明"};

// ---- connect landing and buttons
inline constexpr Texts kConnected{"연결됨", "Connected", "接続済み", "已连接", "已連線"};
inline constexpr Texts kDisconnected{"연결 끊김", "Disconnected", "切断", "已断开", "已中斷"};
inline constexpr Texts kDisconnecting{"해제 중…", "Disconnecting…", "切断中…", "正在断开…",
                                      "正在中斷…"};
inline constexpr Texts kConnecting{"연결 중…", "Connecting…", "接続中…", "正在连接…", "正在連線…"};
inline constexpr Texts kHintDisconnect{"로고를 탭하면 연결이 끊깁니다",
                                       "Tap the logo to disconnect", "ロゴをタップすると切断します",
                                       "点击标志即可断开连接", "點一下標誌即可中斷連線"};
inline constexpr Texts kHintConnect{"로고를 탭하여 연결하세요", "Tap the logo to connect",
                                    "ロゴをタップして接続します", "点击标志进行连接",
                                    "點一下標誌進行連線"};
inline constexpr Texts kSecondsSuffix{"초", "s", "秒", "秒", "秒"};

// ---- settings
inline constexpr Texts kDisplay{"화면", "Display", "表示", "显示", "顯示"};
inline constexpr Texts kTheme{"테마", "Theme", "テーマ", "主题", "主題"};
inline constexpr Texts kThemeDesc{
    "앱 전체의 색입니다. 이 기기에만 적용되고, 고르는 즉시 바뀝니다.",
    "The colors of the whole app. Applies to this device only and changes immediately.",
    "アプリ全体の色です。この機器だけに適用され、選ぶとすぐに変わります。",
    "整个应用的颜色。仅应用于本机，选择后立即生效。",
    "整個應用程式的顏色。僅套用於本機，選擇後立即生效。"};
inline constexpr Texts kFontSize{"글자 크기", "Font size", "文字サイズ", "字体大小", "字體大小"};
inline constexpr Texts kFontSizeDesc{
    "대화창의 글자 크기입니다. 기기·네트워크와 마이 클라우드 화면은 그대로 둡니다.",
    "Font size for the chat. The devices/network and My Cloud screens are left unchanged.",
    "チャットの文字サイズです。デバイス・ネットワークとマイクラウドの画面はそのままです。",
    "聊天的字体大小。设备·网络和我的云页面保持不变。",
    "聊天的字體大小。裝置·網路和我的雲端頁面保持不變。"};
inline constexpr Texts kCollapse{"접기", "Collapse", "閉じる", "收起", "收合"};
inline constexpr Texts kAdjust{"조절", "Adjust", "調整", "调整", "調整"};
inline constexpr Texts kLanguage{"언어", "Language", "言語", "语言", "語言"};
inline constexpr Texts kLanguageDesc{
    "앱 언어를 고릅니다. \"시스템 기본\"이면 기기 언어를 따릅니다.",
    "Choose the app language. \"System default\" follows your device.",
    "アプリの言語を選びます。\"システムの既定\" にすると機器の言語に従います。",
    "选择应用语言。\"系统默认\" 跟随设备语言。", "選擇應用程式語言。\"系統預設\" 跟隨裝置語言。"};
inline constexpr Texts kSystemDefault{"시스템 기본", "System default", "システムの既定", "系统默认",
                                      "系統預設"};
inline constexpr Texts kProjectsChats{"프로젝트 · 대화", "Projects · Chats",
                                      "プロジェクト · チャット", "项目 · 对话", "專案 · 對話"};
inline constexpr Texts kProjectsFolder{"프로젝트 폴더", "Projects folder", "プロジェクトフォルダ",
                                       "项目文件夹", "專案資料夾"};
inline constexpr Texts kProjectsFolderDesc{
    "새 프로젝트의 작업 폴더가 이 폴더 아래에 방 이름으로 자동으로 만들어집니다. 정하지 않으면 "
    "«corvane\\<내 이메일>» 입니다.",
    "Each new project gets its own folder under this one, named after the room. If you don't set "
    "it, «corvane\\<your email>» is used.",
    "新しいプロジェクトごとに、このフォルダの下にルーム名のフォルダが作られます。設定しない場合は "
    "«corvane\\<自分のメール>» です。",
    "每个新项目都会在此文件夹下获得一个以房间命名的文件夹。未设置时使用 «corvane\\<你的邮箱>»。",
    "每個新專案都會在此資料夾下取得一個以房間命名的資料夾。未設定時使用 "
    "«corvane\\<你的電子郵件>»。"};
inline constexpr Texts kNoRootNote{
    "(로그인하면 기본 위치 «corvane\\<내 이메일>» 이 쓰입니다)",
    "(after you sign in, the default «corvane\\<your email>» is used)",
    "（サインインすると既定の «corvane\\<自分のメール>» が使われます）",
    "（登录后使用默认位置 «corvane\\<你的邮箱>»）",
    "（登入後使用預設位置 «corvane\\<你的電子郵件>»）"};
inline constexpr Texts kChange{"변경", "Change", "変更", "更改", "變更"};
inline constexpr Texts kGuideChats{"안내 대화", "Guide chats", "ガイドチャット", "指南对话",
                                   "指南對話"};
inline constexpr Texts kGuideChatsDesc{
    "기능별 안내 대화 9개를 «대화» 목록에 다시 만듭니다. 이미 있는 것은 그대로 두고 없는 것만 "
    "만듭니다.",
    "Recreates the 9 feature guide chats in the «Chat» list. Existing ones are kept; only missing "
    "ones are added.",
    "機能ごとのガイドチャット 9 件を «チャット» "
    "一覧に作り直します。あるものはそのまま、ないものだけ"
    "作ります。",
    "在 «对话» 列表中重新创建 9 个功能指南对话。已有的保留，只添加缺少的。",
    "在 «對話» 列表中重新建立 9 個功能指南對話。已有的保留，只新增缺少的。"};
inline constexpr Texts kRecreateGuides{"안내 대화 다시 만들기", "Recreate guide chats",
                                       "ガイドチャットを作り直す", "重新创建指南对话",
                                       "重新建立指南對話"};
inline constexpr Texts kGuidesAllExist{
    "안내 대화가 이미 모두 있습니다", "All guide chats already exist",
    "ガイドチャットはすべてそろっています", "指南对话已全部存在", "指南對話已全部存在"};
inline constexpr Texts kGuidesCreated{"안내 대화 %1개를 만들었습니다", "Created %1 guide chat(s)",
                                      "ガイドチャットを %1 件作りました", "已创建 %1 个指南对话",
                                      "已建立 %1 個指南對話"};
inline constexpr Texts kAppInfo{"앱 정보", "App info", "アプリ情報", "应用信息", "應用程式資訊"};
// In the 76-wide label box of the app info card: short in every language. The Chinese
// forms say "build" (构建 / 建置, as the AI settings say it), never 版本: the version line
// under it is the version.
inline constexpr Texts kAppBuild{"앱 빌드", "App build", "ビルド番号", "构建编号", "建置編號"};
inline constexpr Texts kVersion{"버전", "Version", "バージョン", "版本号", "版本號"};
inline constexpr Texts kBuildWord{"빌드", "build", "ビルド", "构建", "建置"};
inline constexpr Texts kCopiedBuild{"빌드 정보를 복사했습니다", "Copied build info",
                                    "ビルド情報をコピーしました", "已复制构建信息",
                                    "已複製建置資訊"};
inline constexpr Texts kLogOut{"로그아웃", "Log out", "ログアウト", "退出登录", "登出"};
inline constexpr Texts kUseAsProjectsFolder{"이 폴더를 프로젝트 폴더로",
                                            "Use this as the projects folder",
                                            "このフォルダをプロジェクトフォルダにする",
                                            "将此文件夹用作项目文件夹", "將此資料夾用作專案資料夾"};
inline constexpr Texts kRootChanged{"프로젝트 폴더를 바꿨습니다", "Changed the projects folder",
                                    "プロジェクトフォルダを変更しました", "已更改项目文件夹",
                                    "已變更專案資料夾"};
inline constexpr Texts kRootChangedKept{
    "프로젝트 폴더를 바꿨습니다 (기존 방은 그대로)",
    "Changed the projects folder (existing rooms left as-is)",
    "プロジェクトフォルダを変更しました（既存のルームはそのまま）",
    "已更改项目文件夹（现有房间保持不变）", "已變更專案資料夾（現有房間保持不變）"};
inline constexpr Texts kRootNotSaved{"프로젝트 폴더를 저장하지 못했습니다: %1",
                                     "Could not save the projects folder: %1",
                                     "プロジェクトフォルダを保存できませんでした: %1",
                                     "无法保存项目文件夹：%1", "無法儲存專案資料夾：%1"};
inline constexpr Texts kMoveTitle{"기존 방도 옮길까요?", "Move existing rooms too?",
                                  "既存のルームも移動しますか？", "也移动现有房间吗？",
                                  "也移動現有房間嗎？"};
inline constexpr Texts kMoveBody{
    "프로젝트 폴더 아래의 방 %1개를 새 폴더로 옮길 수 있습니다. 옮기지 않으면 그 방들은 지금 "
    "폴더를 그대로 쓰고, 새 폴더는 앞으로 만들 방에만 적용됩니다. (폴더를 직접 지정한 방은 "
    "옮기지 않습니다.)",
    "You can move %1 room(s) under the projects folder to the new one. If you don't, those rooms "
    "keep their current folders and the new one applies only to rooms you create from now on. "
    "(Rooms with a manually chosen folder are never moved.)",
    "プロジェクトフォルダの下にあるルーム %1 件を新しいフォルダへ移動できます。移動しない場合、"
    "それらのルームは今のフォルダのままで、新しいフォルダはこれから作るルームにだけ使われます。"
    "（フォルダを手動で選んだルームは移動しません。）",
    "可以将项目文件夹下的 %1 个房间移到新文件夹。不移动的话，这些房间继续使用当前文件夹，"
    "新文件夹只用于以后创建的房间。（手动选择了文件夹的房间不会被移动。）",
    "可以將專案資料夾下的 %1 個房間移到新資料夾。不移動的話，這些房間繼續使用目前的資料夾，"
    "新資料夾只用於之後建立的房間。（手動選擇了資料夾的房間不會被移動。）"};
inline constexpr Texts kDontMove{"옮기지 않음", "Don't move", "移動しない", "不移动", "不移動"};
inline constexpr Texts kMove{"옮기기", "Move", "移動する", "移动", "移動"};
inline constexpr Texts kMoved{"방 %1개를 새 폴더로 옮겼습니다",
                              "Moved %1 room(s) to the new folder",
                              "ルーム %1 件を新しいフォルダへ移動しました",
                              "已将 %1 个房间移到新文件夹", "已將 %1 個房間移到新資料夾"};
inline constexpr Texts kMovedPartly{
    "방 %1개를 옮겼고 %2개는 실패해 원래 폴더에 그대로 있습니다",
    "Moved %1 room(s); %2 failed and stayed where they were",
    "ルーム %1 件を移動しました。%2 件は失敗し、元のフォルダに残っています",
    "已移动 %1 个房间；%2 个失败，仍留在原处", "已移動 %1 個房間；%2 個失敗，仍留在原處"};
inline constexpr Texts kFontStep{"글자 %1", "Font %1", "文字 %1", "字体 %1", "字體 %1"};
inline constexpr Texts kSmall{"작게", "Small", "小さく", "小", "小"};
inline constexpr Texts kLarge{"크게", "Large", "大きく", "大", "大"};
inline constexpr Texts kFontNote{
    "안드로이드 설정의 글꼴 크기 위에 곱해집니다. 둘을 다 키워도 글자가 화면을 넘지 않도록 "
    "한계를 둡니다.",
    "Multiplied on top of the system font size in Android settings. There is a cap so text never "
    "overflows the screen even if you enlarge both.",
    "Android 設定の文字サイズに掛け合わされます。両方を大きくしても文字が画面からはみ出さないよう"
    "上限があります。",
    "在 Android 设置的字体大小之上相乘。即使两者都调大，也有上限，文字不会超出屏幕。",
    "在 Android 設定的字體大小之上相乘。即使兩者都調大，也有上限，文字不會超出螢幕。"};
inline constexpr Texts kPreview{"이 크기로 대화가 보입니다", "Chat looks like this at this size",
                                "この大きさでチャットが表示されます", "聊天将以此大小显示",
                                "聊天將以此大小顯示"};
inline constexpr Texts kPreviewTime{"오후 8:20", "8:20 PM", "午後 8:20", "下午 8:20", "下午 8:20"};
// Ends in its separator: the settings footer puts "build" and the build id right after it.
inline constexpr Texts kMakerNotice{"© Corvane · ", "© Corvane · ", "© Corvane · ", "© Corvane · ",
                                    "© Corvane · "};

inline constexpr TextEntry kTable[] = {
    {"offline", kOffline},
    {"device_hex", kDeviceHex},
    {"connection_tile", kConnectionTile},
    {"not_connected", kNotConnected},
    {"not_registered", kNotRegistered},
    {"via_vpn", kViaVpn},
    {"direct", kDirect},
    {"this_device", kThisDevice},
    {"copy", kCopy},
    {"account_devices", kAccountDevices},
    {"connected_of", kConnectedOf},
    {"vpn_mode", kVpnMode},
    {"on", kOn},
    {"off", kOff},
    {"vpn_gate", kVpnGate},
    {"no_other_devices", kNoOtherDevices},
    {"vpn_off_direct", kVpnOffDirect},
    {"no_vpn_gate", kNoVpnGate},
    {"use_as_gate", kUseAsGate},
    {"is_gate", kIsGate},
    {"address_card", kAddressCard},
    {"address_note", kAddressNote},
    {"adapter_card", kAdapterCard},
    {"retry", kRetry},
    {"shared_with_me", kSharedWithMe},
    {"disconnect", kDisconnect},
    {"connect", kConnect},
    {"register", kRegister},
    {"remote_desktop", kRemoteDesktop},
    {"copy_address", kCopyAddress},
    {"exit_via_this", kExitViaThis},
    {"exiting_via_this", kExitingViaThis},
    {"shared_by", kSharedBy},
    {"chip_project_ai", kChipProjectAi},
    {"chip_remote", kChipRemote},
    {"chip_shared", kChipShared},
    {"notice_remote", kNoticeRemote},
    {"notice_shared", kNoticeShared},
    {"someone", kSomeone},
    {"address_same", kAddressSame},
    {"open_remote_desktop", kOpenRemoteDesktop},
    {"dismiss", kDismiss},
    {"exit_via", kExitVia},
    {"connecting_via", kConnectingVia},
    {"address_copied", kAddressCopied},
    {"rdp_failed", kRdpFailed},
    {"adapter_failed", kAdapterFailed},
    {"connection_failed", kConnectionFailed},
    {"hint_1260", kHint1260},
    {"hint_5", kHint5},
    {"hint_183", kHint183},
    {"hint_adapter", kHintAdapter},
    {"cause_unknown", kCauseUnknown},
    {"connected", kConnected},
    {"disconnected", kDisconnected},
    {"disconnecting", kDisconnecting},
    {"connecting", kConnecting},
    {"hint_disconnect", kHintDisconnect},
    {"hint_connect", kHintConnect},
    {"seconds_suffix", kSecondsSuffix},
    {"display", kDisplay},
    {"theme", kTheme},
    {"theme_desc", kThemeDesc},
    {"font_size", kFontSize},
    {"font_size_desc", kFontSizeDesc},
    {"collapse", kCollapse},
    {"adjust", kAdjust},
    {"language", kLanguage},
    {"language_desc", kLanguageDesc},
    {"system_default", kSystemDefault},
    {"projects_chats", kProjectsChats},
    {"projects_folder", kProjectsFolder},
    {"projects_folder_desc", kProjectsFolderDesc},
    {"no_root_note", kNoRootNote},
    {"change", kChange},
    {"guide_chats", kGuideChats},
    {"guide_chats_desc", kGuideChatsDesc},
    {"recreate_guides", kRecreateGuides},
    {"guides_all_exist", kGuidesAllExist},
    {"guides_created", kGuidesCreated},
    {"app_info", kAppInfo},
    {"app_build", kAppBuild},
    {"version", kVersion},
    {"build_word", kBuildWord},
    {"copied_build", kCopiedBuild},
    {"log_out", kLogOut},
    {"use_as_projects_folder", kUseAsProjectsFolder},
    {"root_changed", kRootChanged},
    {"root_changed_kept", kRootChangedKept},
    {"root_not_saved", kRootNotSaved},
    {"move_title", kMoveTitle},
    {"move_body", kMoveBody},
    {"dont_move", kDontMove},
    {"move", kMove},
    {"moved", kMoved},
    {"moved_partly", kMovedPartly},
    {"font_step", kFontStep},
    {"small", kSmall},
    {"large", kLarge},
    {"font_note", kFontNote},
    {"preview", kPreview},
    {"preview_time", kPreviewTime},
    {"maker_notice", kMakerNotice},
};

}  // namespace vq::devices_texts
