#pragma once
// Texts of the My Cloud page and the backup screen, in all five languages.

#include <QStringList>

#include "i18n/tr.h"

namespace vq::cloud_texts {

// ---- My Cloud page
//                                 ko, en, ja, zh (Simplified), zhHant
inline constexpr Texts kScopeMine{"내 클라우드", "My cloud", "マイクラウド", "我的云", "我的雲端"};
inline constexpr Texts kScopeCompany{"회사 (준비 중)", "Company (coming soon)", "会社（準備中）",
                                     "公司（即将推出）", "公司（即將推出）"};
inline constexpr Texts kShareFolder{"폴더 공유", "Share folder", "フォルダーを共有", "共享文件夹",
                                    "共享資料夾"};
inline constexpr Texts kTileFolders{"공유 중인 폴더", "Folders shared", "共有中のフォルダー",
                                    "共享中的文件夹", "共享中的資料夾"};
inline constexpr Texts kUnitFolder{"개", "folder", "個", "个", "個"};
inline constexpr Texts kUnitFolders{"개", "folders", "個", "个", "個"};
inline constexpr Texts kTileDevices{"연결된 기기", "Devices", "接続機器", "设备", "裝置"};
inline constexpr Texts kTileReceived{"받은 백업", "Received backups", "受信したバックアップ",
                                     "收到的备份", "收到的備份"};
inline constexpr Texts kUnitDevice{"대의 기기", "device", "台", "台设备", "台裝置"};
inline constexpr Texts kUnitDevices{"대의 기기", "devices", "台", "台设备", "台裝置"};
inline constexpr Texts kTileAddress{"내 주소", "My address", "マイアドレス", "我的地址",
                                    "我的位址"};
inline constexpr Texts kAddressHelp{
    "내 계정 기기는 corvane가 켜져 있으면 이 주소를 브라우저로 열어 공유 폴더를 볼 수 있습니다. "
    "AI가 만든 파일 링크도 이 주소 아래로 제공됩니다.",
    "Devices on your account can open this address in a browser (while corvane is on) to view "
    "the shared folder. File links made by the AI are served under this address too.",
    "自分のアカウントの機器は、corvane がオンの間このアドレスをブラウザーで開いて共有フォルダーを"
    "見られます。AI が作ったファイルのリンクもこのアドレスの下で提供されます。",
    "本账号的设备在 corvane 开启时可用浏览器打开此地址查看共享文件夹。AI 生成的文件链接也在"
    "此地址下提供。",
    "本帳號的裝置在 corvane 開啟時可用瀏覽器開啟此位址查看共享資料夾。AI 產生的檔案連結也在"
    "此位址下提供。"};
inline constexpr Texts kCopy{"복사", "Copy", "コピー", "复制", "複製"};
inline constexpr Texts kLinkCopied{"링크 복사됨", "Link copied", "リンクをコピーしました",
                                   "链接已复制", "連結已複製"};
inline constexpr Texts kNoShares{"아직 공유한 폴더가 없습니다.", "No shared folders yet.",
                                 "まだ共有しているフォルダーはありません。", "还没有共享的文件夹。",
                                 "還沒有共享的資料夾。"};
inline constexpr Texts kNoSharesHint{
    "오른쪽 위 \"＋ 폴더 공유\"로 폴더를 공유하면, 내 계정의 다른 기기가 네트워크 드라이브로 "
    "접속해 씁니다(복사 없음).",
    "Share a folder with \"＋ Share folder\" at the top right, and other devices on your "
    "account use it as a network drive (no copy).",
    "右上の「＋ フォルダーを共有」でフォルダーを共有すると、アカウントの他の機器がネットワーク"
    "ドライブとして使えます（コピーなし）。",
    "用右上角的“＋ 共享文件夹”共享文件夹后，本账号的其他设备可作为网络驱动器使用（不复制）。",
    "用右上角的「＋ 共享資料夾」共享資料夾後，本帳號的其他裝置可作為網路磁碟機使用（不複製）。"};
inline constexpr Texts kCollapse{"접기", "Collapse", "折りたたむ", "收起", "收合"};
inline constexpr Texts kConnectSection{"다른 기기에 접속", "Connect to another device",
                                       "他の機器に接続", "连接到其他设备", "連線到其他裝置"};
inline constexpr Texts kConnectNote{
    "내 기기가 공유하는 폴더에 네트워크 드라이브로 접속합니다. 파일은 열 때만 전송됩니다.",
    "Connect to folders shared by your devices as a network drive. Files transfer only when "
    "opened.",
    "自分の機器が共有するフォルダーにネットワークドライブとして接続します。ファイルは開いたときだけ"
    "転送されます。",
    "以网络驱动器连接到你的设备共享的文件夹。文件仅在打开时传输。",
    "以網路磁碟機連線到你的裝置共享的資料夾。檔案僅在開啟時傳輸。"};
inline constexpr Texts kSharingOnline{"네트워크 공유 중", "Sharing on the network",
                                      "ネットワークで共有中", "正在网络上共享", "正在網路上共享"};
inline constexpr Texts kSharingOffline{"연결 끊김 — 재연결 시도 중", "Disconnected — reconnecting",
                                       "切断 — 再接続中", "已断开 — 正在重新连接",
                                       "已中斷 — 正在重新連線"};
inline constexpr Texts kOpen{"열기", "Open", "開く", "打开", "開啟"};
inline constexpr Texts kLocked{
    "해제 불가 · 앱 관리 계정 폴더", "Locked · app-managed account folder",
    "解除不可 · アプリ管理のアカウントフォルダー", "无法解除 · 应用管理的账号文件夹",
    "無法解除 · 應用程式管理的帳號資料夾"};
inline constexpr Texts kStop{"중지", "Stop", "停止", "停止", "停止"};
inline constexpr Texts kToday{"오늘 ", "Today ", "今日 ", "今天 ", "今天 "};

// ---- network drives
inline constexpr Texts kNoOtherDevices{
    "계정에 등록된 다른 기기가 없습니다.", "No other devices registered on your account.",
    "アカウントに登録された他の機器はありません。", "账号中没有其他已注册的设备。",
    "帳號中沒有其他已註冊的裝置。"};
inline constexpr Texts kMountOffline{"오프라인 — 기기가 켜지면 접속할 수 있습니다",
                                     "Offline — you can connect once the device is on",
                                     "オフライン — 機器がオンになると接続できます",
                                     "离线 — 设备开启后即可连接", "離線 — 裝置開啟後即可連線"};
inline constexpr Texts kMountChecking{"공유 폴더 확인 중…", "Checking shared folders…",
                                      "共有フォルダーを確認中…", "正在检查共享文件夹…",
                                      "正在檢查共享資料夾…"};
inline constexpr Texts kMountNoResponse{
    "응답 없음 — 상대 기기에 닿지 못했습니다 (공유가 없는 것과 다릅니다)",
    "No response — couldn't reach the device (different from having no shares)",
    "応答なし — 相手の機器に届きませんでした（共有がないのとは違います）",
    "无响应 — 无法连接到该设备（与没有共享不同）", "無回應 — 無法連線到該裝置（與沒有共享不同）"};
inline constexpr Texts kMountNoShares{"공유 중인 폴더 없음", "No folders shared",
                                      "共有中のフォルダーなし", "没有共享的文件夹",
                                      "沒有共享的資料夾"};
inline constexpr Texts kConnectedAsDrive{"드라이브로 연결됨", "Connected as a drive",
                                         "ドライブとして接続済み", "已作为驱动器连接",
                                         "已作為磁碟機連線"};
inline constexpr Texts kDisconnect{"해제", "Disconnect", "切断", "断开", "中斷"};
inline constexpr Texts kConnect{"접속", "Connect", "接続", "连接", "連線"};
inline constexpr Texts kConnecting{"접속 중…", "Connecting…", "接続中…", "连接中…", "連線中…"};
inline constexpr Texts kRetry{"다시 시도", "Retry", "再試行", "重试", "重試"};
inline constexpr Texts kIpv6Refused{
    "macOS는 IPv6 주소로 네트워크 드라이브를 마운트하지 못합니다 (v4로 재시도)",
    "macOS can't mount a network drive over an IPv6 address (retrying with v4)",
    "macOS は IPv6 アドレスでネットワークドライブをマウントできません（v4 で再試行）",
    "macOS 无法通过 IPv6 地址挂载网络驱动器（改用 v4 重试）",
    "macOS 無法透過 IPv6 位址掛載網路磁碟機（改用 v4 重試）"};
inline constexpr Texts kVolumeNotFound{
    "마운트된 볼륨을 찾지 못했습니다 — 해제 후 다시 접속하세요",
    "Mounted volume not found — disconnect and connect again",
    "マウントされたボリュームが見つかりません — 切断してから接続し直してください",
    "找不到已挂载的卷 — 请断开后重新连接", "找不到已掛載的卷宗 — 請中斷後重新連線"};

// ---- received backups
inline constexpr Texts kCatPhoto{"사진", "Photos", "写真", "照片", "照片"};
inline constexpr Texts kCatVideo{"동영상", "Videos", "動画", "视频", "影片"};
inline constexpr Texts kCatAudio{"음성 녹음", "Voice recordings", "ボイスメモ", "录音", "錄音"};
inline constexpr Texts kCatCallRec{"통화 녹음", "Call recordings", "通話録音", "通话录音",
                                   "通話錄音"};
inline constexpr Texts kCatDoc{"문서", "Documents", "書類", "文档", "文件"};
inline constexpr Texts kReceivedChecking{
    "백업 수신 현황 확인 중…", "Checking received-backup status…",
    "バックアップの受信状況を確認中…", "正在检查备份接收情况…", "正在檢查備份接收情況…"};
inline constexpr Texts kNoReceived{"아직 받은 백업이 없습니다.", "No backups received yet.",
                                   "まだ受信したバックアップはありません。", "还没有收到备份。",
                                   "還沒有收到備份。"};
inline constexpr Texts kNoReceivedHint{
    "폰의 corvane 앱 → 마이 클라우드 → 자동 백업에서 이 PC와 공유 폴더를 선택하면, 새 사진·"
    "녹음·동영상이 여기로 모입니다.",
    "In the phone's corvane app → My Cloud → Auto-backup, pick this PC and a shared folder, "
    "and new photos, recordings, and videos gather here.",
    "スマホの corvane アプリ → マイクラウド → 自動バックアップでこの PC と共有フォルダーを選ぶと、"
    "新しい写真・録音・動画がここに集まります。",
    "在手机的 corvane 应用 → 我的云 → 自动备份中选择这台电脑和共享文件夹，新的照片、录音和视频就会"
    "汇集到这里。",
    "在手機的 corvane 應用程式 → 我的雲端 → 自動備份中選擇這台電腦和共享資料夾，新的照片、錄音和"
    "影片就會匯集到這裡。"};
inline constexpr Texts kOpenFolder{"폴더 열기", "Open folder", "フォルダーを開く", "打开文件夹",
                                   "開啟資料夾"};

// ---- sharing a folder
inline constexpr Texts kShareFormText{
    "이 기기의 폴더를 네트워크에 공유합니다. 내 계정의 기기들이 드라이브로 접속해 열람하며, "
    "파일은 열 때만 전송됩니다(복사 없음).",
    "Shares this device's folder on the network. Devices on your account connect as a drive "
    "to view it; files transfer only when opened (no copy).",
    "この機器のフォルダーをネットワークで共有します。アカウントの機器がドライブとして接続して"
    "閲覧し、ファイルは開いたときだけ転送されます（コピーなし）。",
    "在网络上共享此设备的文件夹。本账号的设备以驱动器方式连接查看，文件仅在打开时传输（不复制）。",
    "在網路上共享此裝置的資料夾。本帳號的裝置以磁碟機方式連線檢視，檔案僅在開啟時傳輸（不複製）。"};
inline constexpr Texts kPathHint{"폴더를 선택하거나 경로 입력", "Select a folder or enter a path",
                                 "フォルダーを選ぶかパスを入力", "选择文件夹或输入路径",
                                 "選擇資料夾或輸入路徑"};
inline constexpr Texts kSelect{"선택", "Select", "選択", "选择", "選擇"};
inline constexpr Texts kShareFormNote{
    "내 계정의 모든 기기가 접속할 수 있습니다 — 새로 등록하는 기기도 자동 포함됩니다.",
    "All devices on your account can connect — newly registered devices are included "
    "automatically.",
    "アカウントのすべての機器が接続できます — 新しく登録した機器も自動で含まれます。",
    "本账号的所有设备都可以连接 — 新注册的设备也会自动包含在内。",
    "本帳號的所有裝置都可以連線 — 新註冊的裝置也會自動包含在內。"};
inline constexpr Texts kShare{"공유", "Share", "共有", "共享", "共享"};
inline constexpr Texts kShareThisFolder{"이 폴더를 공유", "Share this folder",
                                        "このフォルダーを共有", "共享此文件夹", "共享此資料夾"};
inline constexpr Texts kSelectAFolder{"폴더를 선택하세요", "Select a folder",
                                      "フォルダーを選んでください", "请选择文件夹", "請選擇資料夾"};
inline constexpr Texts kShareStarted{
    "폴더 공유 시작됨 · 내 모든 기기에서 접속 가능",
    "Folder sharing started · reachable from all my devices",
    "フォルダーの共有を開始しました · すべての自分の機器から接続できます",
    "已开始共享文件夹 · 我的所有设备均可访问", "已開始共享資料夾 · 我的所有裝置均可存取"};
inline constexpr Texts kRoomFolderRefused{
    "프로젝트 방의 폴더입니다. 방 폴더와 방 산출물 공유는 그 방 안에서만 보이고 마이 클라우드 "
    "목록에는 넣지 않습니다.",
    "This belongs to a project room. Room folders and room output shares appear only inside "
    "that room, not in the My Cloud list.",
    "プロジェクトルームのフォルダーです。ルームのフォルダーと成果物の共有はそのルームの中だけに"
    "表示され、マイクラウドの一覧には入りません。",
    "这是项目房间的文件夹。房间文件夹和房间产出共享只在该房间内显示，不会列入我的云。",
    "這是專案房間的資料夾。房間資料夾和房間產出共享只在該房間內顯示，不會列入我的雲端。"};
inline constexpr Texts kNasRefused{
    "NAS가 접속을 거부했습니다 — 계정/암호를 확인하세요.",
    "The NAS refused the connection — check the account/password.",
    "NAS が接続を拒否しました — アカウント/パスワードを確認してください。",
    "NAS 拒绝了连接 — 请检查账号/密码。", "NAS 拒絕了連線 — 請檢查帳號/密碼。"};
inline constexpr Texts kNasTitle{"NAS 계정이 필요합니다", "A NAS account is required",
                                 "NAS アカウントが必要です", "需要 NAS 账号", "需要 NAS 帳號"};
inline constexpr Texts kNasText{
    "이 공유는 이 PC의 corvane 서비스가 직접 접속합니다. 로그오프해도 공유가 유지되도록, NAS "
    "계정과 암호를 저장해 둡니다.",
    "This share is accessed directly by this PC's corvane service. To keep it working after "
    "you log off, the NAS account and password are stored.",
    "この共有にはこの PC の corvane サービスが直接接続します。ログオフ後も共有が続くよう、NAS の"
    "アカウントとパスワードを保存します。",
    "此共享由这台电脑的 corvane 服务直接访问。为了注销后共享仍能继续，会保存 NAS 账号和密码。",
    "此共享由這台電腦的 corvane 服務直接存取。為了登出後共享仍能繼續，會儲存 NAS 帳號和密碼。"};
inline constexpr Texts kAccount{"계정", "Account", "アカウント", "账号", "帳號"};
inline constexpr Texts kPassword{"암호", "Password", "パスワード", "密码", "密碼"};
inline constexpr Texts kCancel{"취소", "Cancel", "キャンセル", "取消", "取消"};
inline constexpr Texts kNasConnect{"연결", "Connect", "接続", "连接", "連線"};

// ---- folder access
inline constexpr Texts kAccessLabel{
    "접속 허용:", "Access:", "アクセス許可:", "允许访问:", "允許存取:"};
inline constexpr Texts kMyAccountDevices{"내 계정 기기", "My account devices",
                                         "自分のアカウントの機器", "我的账号设备", "我的帳號裝置"};
inline constexpr Texts kAccessText{
    "웹 콘솔에서 이 기기를 「폴더 공유」로 공유받은 사람 목록입니다. 기본은 모두 미허용 — 체크한 "
    "사람만 이 폴더에 접근합니다.",
    "People this device is shared with (Folder access) in the web console. Default is none — "
    "only checked people can access this folder.",
    "ウェブコンソールでこの機器を「フォルダーアクセス」で共有された人の一覧です。既定では誰も"
    "許可されていません — チェックした人だけがこのフォルダーにアクセスできます。",
    "在网页控制台中以“文件夹访问”共享了此设备的人员列表。默认全部不允许 — 只有勾选的人才能访问"
    "此文件夹。",
    "在網頁主控台中以「資料夾存取」共享了此裝置的人員清單。預設全部不允許 — 只有勾選的人才能存取"
    "此資料夾。"};
inline constexpr Texts kAllowed{"허용 중", "Allowed", "許可中", "已允许", "已允許"};
inline constexpr Texts kNotAllowed{"미허용", "Not allowed", "未許可", "未允许", "未允許"};
inline constexpr Texts kAccessNote{
    "사람을 새로 공유하거나 끊는 것은 웹 콘솔에서 합니다 — 여기서는 폴더별 선택만.",
    "Adding or removing people happens in the web console — here you only pick per folder.",
    "人の追加や解除はウェブコンソールで行います — ここではフォルダーごとの選択だけです。",
    "添加或移除人员请在网页控制台中进行 — 这里只按文件夹选择。",
    "新增或移除人員請在網頁主控台中進行 — 這裡只按資料夾選擇。"};
inline constexpr Texts kApply{"적용", "Apply", "適用", "应用", "套用"};

// ---- backup screen
inline constexpr Texts kReadingStatus{"백업 상태를 읽는 중…", "Reading backup status…",
                                      "バックアップの状態を読み込み中…", "正在读取备份状态…",
                                      "正在讀取備份狀態…"};
inline constexpr Texts kCheckNow{"지금 확인", "Check now", "今すぐ確認", "立即检查", "立即檢查"};
inline constexpr Texts kAddFolder{"폴더 추가", "Add folder", "フォルダーを追加", "添加文件夹",
                                  "新增資料夾"};
inline constexpr Texts kTileAuto{"자동 백업", "Auto-backup", "自動バックアップ", "自动备份",
                                 "自動備份"};
inline constexpr Texts kOn{"켜짐", "On", "オン", "开", "開"};
inline constexpr Texts kOff{"꺼짐", "Off", "オフ", "关", "關"};
inline constexpr Texts kTileFiles{"백업한 파일", "Files backed up", "バックアップ済みファイル",
                                  "已备份文件", "已備份檔案"};
inline constexpr Texts kUnitFile{"개", "file", "件", "个", "個"};
inline constexpr Texts kUnitFiles{"개", "files", "件", "个", "個"};
inline constexpr Texts kTileTarget{"대상 기기", "Target device", "バックアップ先", "目标设备",
                                   "目標裝置"};
inline constexpr Texts kNotChosen{"아직 고르지 않음", "Not chosen yet", "未選択", "尚未选择",
                                  "尚未選擇"};
inline constexpr Texts kTileNow{"지금 상태", "Right now", "現在の状態", "当前状态", "目前狀態"};
inline constexpr Texts kFoldersToBackUp{"백업할 폴더", "Folders to back up",
                                        "バックアップするフォルダー", "要备份的文件夹",
                                        "要備份的資料夾"};
inline constexpr Texts kEntireDrive{"드라이브 전체", "Entire drive", "ドライブ全体", "整个驱动器",
                                    "整個磁碟機"};
inline constexpr Texts kNoRoots{"아직 백업할 폴더가 없습니다.", "No folders to back up yet.",
                                "まだバックアップするフォルダーはありません。",
                                "还没有要备份的文件夹。", "還沒有要備份的資料夾。"};
inline constexpr Texts kNoRootsHint1{
    "폴더를 지정해 두면 그 안의 내용이 모두 자동으로 올라갑니다. ",
    "Set a folder and everything inside it uploads automatically. ",
    "フォルダーを指定すると、その中身がすべて自動でアップロードされます。",
    "指定文件夹后，其中的内容都会自动上传。", "指定資料夾後，其中的內容都會自動上傳。"};
inline constexpr Texts kNoRootsHint2{
    "이후에는 폴더 안에서 파일이 바뀔 때마다 그 파일만 보냅니다.",
    "After that, only changed files are sent as they change.",
    "その後はフォルダー内でファイルが変わるたびに、そのファイルだけを送ります。",
    "之后文件夹中的文件有变化时，只发送变化的文件。",
    "之後資料夾中的檔案有變化時，只傳送變化的檔案。"};
inline constexpr Texts kWhereTo{"어디로 보내나", "Where to", "送信先", "发送到哪里", "傳送到哪裡"};
inline constexpr Texts kBrowseBackups{"백업 조회", "Browse backups", "バックアップを閲覧",
                                      "浏览备份", "瀏覽備份"};
inline constexpr Texts kBrowseNote{
    "무엇을 백업했는지 이 컴퓨터에서 바로 확인합니다 — 대상 기기가 꺼져 있어도 보입니다.",
    "See what was backed up right from this computer — visible even if the target device is "
    "off.",
    "何をバックアップしたかをこのコンピューターですぐ確認できます — バックアップ先がオフでも"
    "見られます。",
    "直接在这台电脑上查看备份了什么 — 即使目标设备关闭也能看到。",
    "直接在這台電腦上查看備份了什麼 — 即使目標裝置關閉也能看到。"};
inline constexpr Texts kBadgeDenied{"권한 필요", "Permission needed", "権限が必要", "需要权限",
                                    "需要權限"};
inline constexpr Texts kBadgePartial{"일부 건너뜀", "Some skipped", "一部スキップ", "部分跳过",
                                     "部分略過"};
inline constexpr Texts kBadgeMissing{"폴더 없음", "No folder", "フォルダーなし", "无文件夹",
                                     "無資料夾"};
inline constexpr Texts kExclude{"제외", "Exclude", "除外", "排除", "排除"};
inline constexpr Texts kOpenPermissions{"권한 열기", "Open permissions", "権限を開く", "打开权限",
                                        "開啟權限"};
inline constexpr Texts kAfterAllowing{
    "허용한 뒤에는 \"지금 확인\"을 누르면 바로 이어서 올립니다.",
    "After allowing, tap \"Check now\" to resume right away.",
    "許可したあと「今すぐ確認」を押すと、すぐに続きをアップロードします。",
    "允许后点击“立即检查”即可马上继续上传。", "允許後點選「立即檢查」即可馬上繼續上傳。"};
inline constexpr Texts kPermissionsHelp{
    "시스템 설정 → 개인정보 보호 및 보안 → 전체 디스크 접근을 열어 주세요",
    "Open System Settings → Privacy & Security → Full Disk Access",
    "システム設定 → プライバシーとセキュリティ → フルディスクアクセス を開いてください",
    "请打开 系统设置 → 隐私与安全性 → 完全磁盘访问权限",
    "請開啟 系統設定 → 隱私權與安全性 → 完整磁碟取用權限"};
inline constexpr Texts kExcludeTitle{"백업에서 제외", "Exclude from backup", "バックアップから除外",
                                     "从备份中排除", "從備份中排除"};
inline constexpr Texts kNoDrives{"붙어 있는 드라이브를 찾지 못했습니다", "No attached drives found",
                                 "接続されたドライブが見つかりません", "未找到已连接的驱动器",
                                 "找不到已連接的磁碟機"};
inline constexpr Texts kDriveDialogTitle{"드라이브 전체 백업", "Back up entire drive",
                                         "ドライブ全体をバックアップ", "备份整个驱动器",
                                         "備份整個磁碟機"};
inline constexpr Texts kDriveDialogText{
    "고른 드라이브 안의 모든 폴더가 백업 대상이 됩니다.",
    "All folders on the selected drive become backup targets.",
    "選んだドライブ内のすべてのフォルダーがバックアップ対象になります。",
    "所选驱动器中的所有文件夹都将成为备份对象。", "所選磁碟機中的所有資料夾都將成為備份對象。"};
inline constexpr Texts kAlreadyBackedUp{
    "이미 백업 중인 폴더입니다", "This folder is already being backed up",
    "このフォルダーはすでにバックアップ中です", "此文件夹已在备份中", "此資料夾已在備份中"};
inline constexpr Texts kAddAnyway{"이대로 추가", "Add anyway", "このまま追加", "仍然添加",
                                  "仍然新增"};
inline constexpr Texts kTargetNone{"내 계정의 다른 기기가 공유 중인 폴더로 보냅니다",
                                   "Sends to a folder shared by another device on my account",
                                   "自分のアカウントの別の機器が共有しているフォルダーへ送ります",
                                   "发送到本账号其他设备共享的文件夹",
                                   "傳送到本帳號其他裝置共享的資料夾"};
inline constexpr Texts kChoose{"고르기", "Choose", "選ぶ", "选择", "選擇"};
inline constexpr Texts kChange{"변경", "Change", "変更", "更改", "變更"};
inline constexpr Texts kCheckOnce{"지금 한 번 확인합니다", "Check once now", "今すぐ一度確認します",
                                  "立即检查一次", "立即檢查一次"};

// ---- index search
inline constexpr Texts kSearchHint{"파일 이름으로 찾기…", "Search by file name…",
                                   "ファイル名で検索…", "按文件名搜索…", "依檔名搜尋…"};
inline constexpr Texts kNoBackedUp{"아직 백업한 파일이 없습니다.", "No files backed up yet.",
                                   "まだバックアップしたファイルはありません。",
                                   "还没有备份的文件。", "還沒有備份的檔案。"};
inline constexpr Texts kNoMatch{"조건에 맞는 파일이 없습니다.", "No files match.",
                                "一致するファイルはありません。", "没有匹配的文件。",
                                "沒有符合的檔案。"};
inline constexpr Texts kRetention{
    "지운 파일은 백업본에서 따라 지우지 않습니다 — 백업은 동기화가 아니라 보관입니다.",
    "Deleted files aren't removed from the backup — backup is retention, not sync.",
    "削除したファイルはバックアップからは消えません — バックアップは同期ではなく保管です。",
    "删除的文件不会从备份中移除 — 备份是保留，不是同步。",
    "刪除的檔案不會從備份中移除 — 備份是保留，不是同步。"};
inline constexpr Texts kKept{"보관됨", "Kept", "保管済み", "已保留", "已保留"};
inline constexpr Texts kOriginalGone{"원본 없음", "Original gone", "元ファイルなし", "原文件已删除",
                                     "原始檔案已刪除"};

// ---- target dialog
inline constexpr Texts kWhereToBackUp{"어디로 백업할까요", "Where to back up",
                                      "どこにバックアップしますか", "备份到哪里", "備份到哪裡"};
inline constexpr Texts kLooking{
    "보낼 수 있는 기기를 찾는 중…", "Looking for devices you can back up to…",
    "バックアップできる機器を探しています…", "正在查找可备份到的设备…", "正在尋找可備份到的裝置…"};
inline constexpr Texts kNoTargetDevice{"지금 백업을 받을 수 있는 기기가 없습니다",
                                       "No device can receive backups right now",
                                       "今バックアップを受け取れる機器はありません",
                                       "目前没有可以接收备份的设备", "目前沒有可以接收備份的裝置"};
inline constexpr Texts kNoTargetHint{
    "받을 기기를 켜고, 그 기기의 「폴더 공유」에서 폴더 하나를 공유해 주세요.\n다른 사람 기기라면 "
    "그 사람이 폴더를 나에게 허용해야 합니다.",
    "Turn on the receiving device and share a folder from its Folder sharing.\nIf it is "
    "someone else's device, they must allow that folder for you.",
    "受け取る機器をオンにして、その機器の「フォルダー共有」でフォルダーを一つ共有してください。\n"
    "他の人の機器なら、その人がフォルダーをあなたに許可する必要があります。",
    "请打开接收设备，并在其“文件夹共享”中共享一个文件夹。\n如果是别人的设备，对方需要允许你访问"
    "该文件夹。",
    "請開啟接收裝置，並在其「資料夾共享」中共享一個資料夾。\n如果是別人的裝置，對方需要允許你存取"
    "該資料夾。"};
inline constexpr Texts kMyDevices{"내 기기", "My devices", "自分の機器", "我的设备", "我的裝置"};
inline constexpr Texts kSharedWithMe{"공유받은 기기", "Shared with me", "共有された機器",
                                     "与我共享的设备", "與我共享的裝置"};
inline constexpr Texts kOnline{"켜져 있음", "Online", "オンライン", "在线", "線上"};
inline constexpr Texts kBack{"뒤로", "Back", "戻る", "返回", "返回"};
inline constexpr Texts kClose{"닫기", "Close", "閉じる", "关闭", "關閉"};
inline constexpr Texts kSearchAgain{"다시 찾기", "Search again", "再検索", "重新查找", "重新尋找"};

// ---- texts with values

inline TextSet devicesOnlineUnit(int total) {
    const QString n = QString::number(total);
    return {QStringLiteral("/ ") + n + QStringLiteral(" 온라인"),
            QStringLiteral("/ ") + n + QStringLiteral(" online"),
            QStringLiteral("/ ") + n + QStringLiteral(" オンライン"),
            QStringLiteral("/ ") + n + QStringLiteral(" 在线"),
            QStringLiteral("/ ") + n + QStringLiteral(" 線上")};
}

inline TextSet foldersIShare(int count) {
    const QString n = QString::number(count);
    return {QStringLiteral("내가 공유하는 폴더 (") + n + u')',
            QStringLiteral("Folders I share (") + n + u')',
            QStringLiteral("自分が共有するフォルダー (") + n + u')',
            QStringLiteral("我共享的文件夹 (") + n + u')',
            QStringLiteral("我共享的資料夾 (") + n + u')'};
}

inline TextSet filesAndSize(qint64 files, const QString& size) {
    const QString n = QString::number(files);
    return {n + QStringLiteral("개 파일 · ") + size, n + QStringLiteral(" files · ") + size,
            n + QStringLiteral(" 件のファイル · ") + size, n + QStringLiteral(" 个文件 · ") + size,
            n + QStringLiteral(" 個檔案 · ") + size};
}

inline TextSet lastChange(const QString& when, const QString& name) {
    return {QStringLiteral("최근 변경: ") + when + QStringLiteral(" · ") + name,
            QStringLiteral("Last change: ") + when + QStringLiteral(" · ") + name,
            QStringLiteral("最終変更: ") + when + QStringLiteral(" · ") + name,
            QStringLiteral("最近更改: ") + when + QStringLiteral(" · ") + name,
            QStringLiteral("最近變更: ") + when + QStringLiteral(" · ") + name};
}

inline TextSet stoppedSharing(const QString& name) {
    return {name + QStringLiteral(" 공유 중지됨"), QStringLiteral("Stopped sharing ") + name,
            name + QStringLiteral(" の共有を停止しました"), QStringLiteral("已停止共享 ") + name,
            QStringLiteral("已停止共享 ") + name};
}

inline TextSet stopFailed(const QString& error) {
    return {QStringLiteral("중지 실패: ") + error, QStringLiteral("Stop failed: ") + error,
            QStringLiteral("停止に失敗: ") + error, QStringLiteral("停止失败: ") + error,
            QStringLiteral("停止失敗: ") + error};
}

inline TextSet oneSharedFolder(const QString& name) {
    return {QStringLiteral("공유 폴더: ") + name, QStringLiteral("Shared folder: ") + name,
            QStringLiteral("共有フォルダー: ") + name, QStringLiteral("共享文件夹: ") + name,
            QStringLiteral("共享資料夾: ") + name};
}

inline TextSet severalSharedFolders(const QStringList& names) {
    const QString n = QString::number(names.size());
    const QString joined = names.join(QStringLiteral(", "));
    return {QStringLiteral("공유 폴더 ") + n + QStringLiteral("개 · ") + joined,
            n + QStringLiteral(" shared folders · ") + joined,
            QStringLiteral("共有フォルダー ") + n + QStringLiteral(" 個 · ") + joined,
            n + QStringLiteral(" 个共享文件夹 · ") + joined,
            n + QStringLiteral(" 個共享資料夾 · ") + joined};
}

inline TextSet mountFailedExit(int code) {
    const QString c = QString::number(code);
    return {QStringLiteral("mount volume 실패 (exit ") + c + u')',
            QStringLiteral("mount volume failed (exit ") + c + u')',
            QStringLiteral("mount volume に失敗 (exit ") + c + u')',
            QStringLiteral("mount volume 失败 (exit ") + c + u')',
            QStringLiteral("mount volume 失敗 (exit ") + c + u')'};
}

inline TextSet disconnectFailed(const QString& error) {
    return {QStringLiteral("해제 실패: ") + error, QStringLiteral("Disconnect failed: ") + error,
            QStringLiteral("切断に失敗: ") + error, QStringLiteral("断开失败: ") + error,
            QStringLiteral("中斷失敗: ") + error};
}

inline TextSet connectedAsDrive(const QString& device) {
    return {device + QStringLiteral("의 공유 폴더가 드라이브로 연결됨"),
            device + QStringLiteral("'s shared folder is connected as a drive"),
            device + QStringLiteral(" の共有フォルダーをドライブとして接続しました"),
            device + QStringLiteral(" 的共享文件夹已作为驱动器连接"),
            device + QStringLiteral(" 的共享資料夾已作為磁碟機連線")};
}

inline TextSet disconnectedDevice(const QString& device) {
    return {device + QStringLiteral(" 연결 해제됨"), QStringLiteral("Disconnected ") + device,
            device + QStringLiteral(" の接続を解除しました"), QStringLiteral("已断开 ") + device,
            QStringLiteral("已中斷 ") + device};
}

inline TextSet receivedInto(const QString& share, const QString& size) {
    return {share + QStringLiteral(" 폴더로 수신 · ") + size,
            QStringLiteral("Received into ") + share + QStringLiteral(" · ") + size,
            share + QStringLiteral(" に受信 · ") + size,
            QStringLiteral("接收到 ") + share + QStringLiteral(" · ") + size,
            QStringLiteral("接收到 ") + share + QStringLiteral(" · ") + size};
}

inline TextSet lastReceived(const QString& when) {
    return {QStringLiteral(" · 마지막 수신 ") + when, QStringLiteral(" · last received ") + when,
            QStringLiteral(" · 最終受信 ") + when, QStringLiteral(" · 最近接收 ") + when,
            QStringLiteral(" · 最近接收 ") + when};
}

inline TextSet folderSelectionFailed(const QString& error) {
    return {QStringLiteral("폴더 선택 실패: ") + error,
            QStringLiteral("Folder selection failed: ") + error,
            QStringLiteral("フォルダーの選択に失敗: ") + error,
            QStringLiteral("选择文件夹失败: ") + error, QStringLiteral("選擇資料夾失敗: ") + error};
}

// A folder among the room folders: the page keeps such shares out of its list (they are
// what rooms leave behind), so the form does not start one the user could not see or stop.
inline TextSet amongRoomFolders(const QString& parent) {
    return {
        QStringLiteral("프로젝트 방 폴더들이 있는 곳(") + parent +
            QStringLiteral(")의 폴더입니다. 그 자리의 공유는 마이 클라우드 목록에 보이지 "
                           "않아 멈출 수도 없습니다 — 다른 곳의 폴더를 고르세요."),
        QStringLiteral("This folder sits among the project room folders (") + parent +
            QStringLiteral("). Shares there stay out of the My Cloud list, where you "
                           "could not stop them — choose a folder elsewhere."),
        QStringLiteral("プロジェクトルームのフォルダーが並ぶ場所（") + parent +
            QStringLiteral("）のフォルダーです。そこでの共有はマイクラウドの一覧に表示されず、"
                           "停止もできません — 別の場所のフォルダーを選んでください。"),
        QStringLiteral("此文件夹位于项目房间文件夹所在处（") + parent +
            QStringLiteral("）。那里的共享不会列入我的云，也无法停止 — 请选择其他位置的文件夹。"),
        QStringLiteral("此資料夾位於專案房間資料夾所在處（") + parent +
            QStringLiteral(
                "）。那裡的共享不會列入我的雲端，也無法停止 — 請選擇其他位置的資料夾。")};
}

inline TextSet shareFailed(const QString& error) {
    return {QStringLiteral("공유 실패: ") + error, QStringLiteral("Share failed: ") + error,
            QStringLiteral("共有に失敗: ") + error, QStringLiteral("共享失败: ") + error,
            QStringLiteral("共享失敗: ") + error};
}

inline TextSet driveLetterNotVisible(const QString& path) {
    return {QStringLiteral("네트워크 드라이브(") + path +
                QStringLiteral(")를 확인할 수 없습니다. 탐색기에서 연결된 상태인지 보고, 서버 "
                               "경로(\\\\서버\\공유이름)로 직접 입력해 보세요."),
            QStringLiteral("Can't verify the network drive (") + path +
                QStringLiteral("). Check in File Explorer that it is connected, or enter the "
                               "server path (\\\\server\\sharename) directly."),
            QStringLiteral("ネットワークドライブ（") + path +
                QStringLiteral("）を確認できません。エクスプローラーで接続されているか確かめるか、"
                               "サーバーのパス（\\\\server\\sharename）を直接入力してください。"),
            QStringLiteral("无法确认网络驱动器（") + path +
                QStringLiteral("）。请在文件资源管理器中确认已连接，或直接输入服务器路径"
                               "（\\\\server\\sharename）。"),
            QStringLiteral("無法確認網路磁碟機（") + path +
                QStringLiteral("）。請在檔案總管中確認已連線，或直接輸入伺服器路徑"
                               "（\\\\server\\sharename）。")};
}

inline TextSet serverUnreachable(const QString& error) {
    return {QStringLiteral("서버에 연결할 수 없습니다 — NAS가 켜져 있고 같은 네트워크인지 "
                           "확인하세요. (") +
                error + u')',
            QStringLiteral("Can't connect to the server — check that the NAS is on and on the "
                           "same network. (") +
                error + u')',
            QStringLiteral("サーバーに接続できません — NAS がオンで同じネットワークにあるか確認"
                           "してください。（") +
                error + QStringLiteral("）"),
            QStringLiteral("无法连接到服务器 — 请确认 NAS 已开启并在同一网络中。（") + error +
                QStringLiteral("）"),
            QStringLiteral("無法連線到伺服器 — 請確認 NAS 已開啟並在同一網路中。（") + error +
                QStringLiteral("）")};
}

inline TextSet folderMissing(const QString& path) {
    return {QStringLiteral("폴더가 없습니다: ") + path + QStringLiteral(" — 경로를 확인하세요."),
            QStringLiteral("This folder does not exist: ") + path +
                QStringLiteral(" — check the path."),
            QStringLiteral("フォルダーが存在しません: ") + path +
                QStringLiteral(" — パスを確認してください。"),
            QStringLiteral("文件夹不存在：") + path + QStringLiteral(" — 请检查路径。"),
            QStringLiteral("資料夾不存在：") + path + QStringLiteral(" — 請檢查路徑。")};
}

inline TextSet notAFolder(const QString& path) {
    return {QStringLiteral("폴더가 아니라 파일입니다: ") + path,
            QStringLiteral("This is a file, not a folder: ") + path,
            QStringLiteral("フォルダーではなくファイルです: ") + path,
            QStringLiteral("这是文件，不是文件夹：") + path,
            QStringLiteral("這是檔案，不是資料夾：") + path};
}

inline TextSet accountNumber(qint64 id) {
    const QString n = QString::number(id);
    return {QStringLiteral("계정 #") + n, QStringLiteral("Account #") + n,
            QStringLiteral("アカウント #") + n, QStringLiteral("账号 #") + n,
            QStringLiteral("帳號 #") + n};
}

inline TextSet accessDialogTitle(const QString& share) {
    return {share + QStringLiteral(" 폴더 — 접근 허용"), share + QStringLiteral(" — allow access"),
            share + QStringLiteral(" — アクセスを許可"), share + QStringLiteral(" — 允许访问"),
            share + QStringLiteral(" — 允許存取")};
}

inline TextSet noSharers(const QString& host) {
    return {QStringLiteral("아직 이 기기를 공유받은 사람이 없습니다. 먼저 웹 콘솔(") + host +
                QStringLiteral(")에서 기기를 공유하세요."),
            QStringLiteral("Nobody has this device shared yet. Share it first in the web "
                           "console (") +
                host + QStringLiteral(")."),
            QStringLiteral("まだこの機器を共有された人はいません。先にウェブコンソール（") + host +
                QStringLiteral("）で機器を共有してください。"),
            QStringLiteral("还没有人被共享此设备。请先在网页控制台（") + host +
                QStringLiteral("）中共享设备。"),
            QStringLiteral("還沒有人被共享此裝置。請先在網頁主控台（") + host +
                QStringLiteral("）中共享裝置。")};
}

inline TextSet couldntReachBackup(const QString& error) {
    return {QStringLiteral("백업 서비스에 닿지 못했습니다.\n") + error,
            QStringLiteral("Couldn't reach the backup service.\n") + error,
            QStringLiteral("バックアップサービスに接続できませんでした。\n") + error,
            QStringLiteral("无法连接到备份服务。\n") + error,
            QStringLiteral("無法連線到備份服務。\n") + error};
}

inline TextSet rootsSub(qint64 n) {
    const QString c = QString::number(n);
    return {QStringLiteral("· 폴더 ") + c + QStringLiteral("개"),
            QStringLiteral("· ") + c + QStringLiteral(" folders"),
            QStringLiteral("· フォルダー ") + c + QStringLiteral(" 個"),
            QStringLiteral("· ") + c + QStringLiteral(" 个文件夹"),
            QStringLiteral("· ") + c + QStringLiteral(" 個資料夾")};
}

inline TextSet pendingLeft(qint64 n) {
    const QString c = QString::number(n);
    return {QStringLiteral("남은 ") + c + QStringLiteral("개"), c + QStringLiteral(" left"),
            QStringLiteral("残り ") + c + QStringLiteral(" 件"),
            QStringLiteral("剩余 ") + c + QStringLiteral(" 个"),
            QStringLiteral("剩餘 ") + c + QStringLiteral(" 個")};
}

inline TextSet excludeBody(const QString& name) {
    return {name + QStringLiteral(" 폴더를 백업 대상에서 뺍니다.\n\n이미 보낸 백업본은 그대로 "
                                  "남습니다 — 대상 기기에서 지워지지 않습니다."),
            name + QStringLiteral(" will be removed from the backup targets.\n\nBackups already "
                                  "sent remain — they are not deleted from the target device."),
            name + QStringLiteral(" をバックアップ対象から外します。\n\nすでに送ったバックアップは"
                                  "そのまま残ります — バックアップ先からは削除されません。"),
            name + QStringLiteral(" 将从备份对象中移除。\n\n已发送的备份会保留 — 不会从目标设备中"
                                  "删除。"),
            name + QStringLiteral(" 將從備份對象中移除。\n\n已傳送的備份會保留 — 不會從目標裝置中"
                                  "刪除。")};
}

inline TextSet targetLine(const QString& host, const QString& share) {
    return {host + QStringLiteral(" · ") + share + QStringLiteral(" 폴더"),
            host + QStringLiteral(" · ") + share + QStringLiteral(" folder"),
            host + QStringLiteral(" · ") + share + QStringLiteral(" フォルダー"),
            host + QStringLiteral(" · ") + share + QStringLiteral(" 文件夹"),
            host + QStringLiteral(" · ") + share + QStringLiteral(" 資料夾")};
}

inline TextSet chooseAFolder(const QString& device) {
    return {device + QStringLiteral(" › 폴더 고르기"),
            device + QStringLiteral(" › choose a folder"),
            device + QStringLiteral(" › フォルダーを選ぶ"),
            device + QStringLiteral(" › 选择文件夹"), device + QStringLiteral(" › 選擇資料夾")};
}

inline TextSet deviceNumber(qint64 vid) {
    const QString n = QString::number(vid);
    return {QStringLiteral("기기 ") + n, QStringLiteral("device ") + n, QStringLiteral("機器 ") + n,
            QStringLiteral("设备 ") + n, QStringLiteral("裝置 ") + n};
}

inline TextSet onlineSharedBy(const QString& email) {
    return {QStringLiteral("켜져 있음 · ") + email + QStringLiteral("님이 공유"),
            QStringLiteral("Online · shared by ") + email,
            QStringLiteral("オンライン · ") + email + QStringLiteral(" さんが共有"),
            QStringLiteral("在线 · 由 ") + email + QStringLiteral(" 共享"),
            QStringLiteral("線上 · 由 ") + email + QStringLiteral(" 共享")};
}

inline TextSet folderCount(int n) {
    const QString c = QString::number(n);
    return {QStringLiteral("폴더 ") + c + QStringLiteral("개 ›"),
            c + (n == 1 ? QStringLiteral(" folder ›") : QStringLiteral(" folders ›")),
            QStringLiteral("フォルダー ") + c + QStringLiteral(" 個 ›"),
            c + QStringLiteral(" 个文件夹 ›"), c + QStringLiteral(" 個資料夾 ›")};
}

inline constexpr TextEntry kTable[] = {
    {"kScopeMine", kScopeMine},
    {"kScopeCompany", kScopeCompany},
    {"kShareFolder", kShareFolder},
    {"kTileFolders", kTileFolders},
    {"kUnitFolder", kUnitFolder},
    {"kUnitFolders", kUnitFolders},
    {"kTileDevices", kTileDevices},
    {"kTileReceived", kTileReceived},
    {"kUnitDevice", kUnitDevice},
    {"kUnitDevices", kUnitDevices},
    {"kTileAddress", kTileAddress},
    {"kAddressHelp", kAddressHelp},
    {"kCopy", kCopy},
    {"kLinkCopied", kLinkCopied},
    {"kNoShares", kNoShares},
    {"kNoSharesHint", kNoSharesHint},
    {"kCollapse", kCollapse},
    {"kConnectSection", kConnectSection},
    {"kConnectNote", kConnectNote},
    {"kSharingOnline", kSharingOnline},
    {"kSharingOffline", kSharingOffline},
    {"kOpen", kOpen},
    {"kLocked", kLocked},
    {"kStop", kStop},
    {"kToday", kToday},
    {"kNoOtherDevices", kNoOtherDevices},
    {"kMountOffline", kMountOffline},
    {"kMountChecking", kMountChecking},
    {"kMountNoResponse", kMountNoResponse},
    {"kMountNoShares", kMountNoShares},
    {"kConnectedAsDrive", kConnectedAsDrive},
    {"kDisconnect", kDisconnect},
    {"kConnect", kConnect},
    {"kConnecting", kConnecting},
    {"kRetry", kRetry},
    {"kIpv6Refused", kIpv6Refused},
    {"kVolumeNotFound", kVolumeNotFound},
    {"kCatPhoto", kCatPhoto},
    {"kCatVideo", kCatVideo},
    {"kCatAudio", kCatAudio},
    {"kCatCallRec", kCatCallRec},
    {"kCatDoc", kCatDoc},
    {"kReceivedChecking", kReceivedChecking},
    {"kNoReceived", kNoReceived},
    {"kNoReceivedHint", kNoReceivedHint},
    {"kOpenFolder", kOpenFolder},
    {"kShareFormText", kShareFormText},
    {"kPathHint", kPathHint},
    {"kSelect", kSelect},
    {"kShareFormNote", kShareFormNote},
    {"kShare", kShare},
    {"kShareThisFolder", kShareThisFolder},
    {"kSelectAFolder", kSelectAFolder},
    {"kShareStarted", kShareStarted},
    {"kRoomFolderRefused", kRoomFolderRefused},
    {"kNasRefused", kNasRefused},
    {"kNasTitle", kNasTitle},
    {"kNasText", kNasText},
    {"kAccount", kAccount},
    {"kPassword", kPassword},
    {"kCancel", kCancel},
    {"kNasConnect", kNasConnect},
    {"kAccessLabel", kAccessLabel},
    {"kMyAccountDevices", kMyAccountDevices},
    {"kAccessText", kAccessText},
    {"kAllowed", kAllowed},
    {"kNotAllowed", kNotAllowed},
    {"kAccessNote", kAccessNote},
    {"kApply", kApply},
    {"kReadingStatus", kReadingStatus},
    {"kCheckNow", kCheckNow},
    {"kAddFolder", kAddFolder},
    {"kTileAuto", kTileAuto},
    {"kOn", kOn},
    {"kOff", kOff},
    {"kTileFiles", kTileFiles},
    {"kUnitFile", kUnitFile},
    {"kUnitFiles", kUnitFiles},
    {"kTileTarget", kTileTarget},
    {"kNotChosen", kNotChosen},
    {"kTileNow", kTileNow},
    {"kFoldersToBackUp", kFoldersToBackUp},
    {"kEntireDrive", kEntireDrive},
    {"kNoRoots", kNoRoots},
    {"kNoRootsHint1", kNoRootsHint1},
    {"kNoRootsHint2", kNoRootsHint2},
    {"kWhereTo", kWhereTo},
    {"kBrowseBackups", kBrowseBackups},
    {"kBrowseNote", kBrowseNote},
    {"kBadgeDenied", kBadgeDenied},
    {"kBadgePartial", kBadgePartial},
    {"kBadgeMissing", kBadgeMissing},
    {"kExclude", kExclude},
    {"kOpenPermissions", kOpenPermissions},
    {"kAfterAllowing", kAfterAllowing},
    {"kPermissionsHelp", kPermissionsHelp},
    {"kExcludeTitle", kExcludeTitle},
    {"kNoDrives", kNoDrives},
    {"kDriveDialogTitle", kDriveDialogTitle},
    {"kDriveDialogText", kDriveDialogText},
    {"kAlreadyBackedUp", kAlreadyBackedUp},
    {"kAddAnyway", kAddAnyway},
    {"kTargetNone", kTargetNone},
    {"kChoose", kChoose},
    {"kChange", kChange},
    {"kCheckOnce", kCheckOnce},
    {"kSearchHint", kSearchHint},
    {"kNoBackedUp", kNoBackedUp},
    {"kNoMatch", kNoMatch},
    {"kRetention", kRetention},
    {"kKept", kKept},
    {"kOriginalGone", kOriginalGone},
    {"kWhereToBackUp", kWhereToBackUp},
    {"kLooking", kLooking},
    {"kNoTargetDevice", kNoTargetDevice},
    {"kNoTargetHint", kNoTargetHint},
    {"kMyDevices", kMyDevices},
    {"kSharedWithMe", kSharedWithMe},
    {"kOnline", kOnline},
    {"kBack", kBack},
    {"kClose", kClose},
    {"kSearchAgain", kSearchAgain},
};

inline constexpr ValueTextEntry kValueTable[] = {
    {"devicesOnlineUnit", [] { return devicesOnlineUnit(3); }},
    {"foldersIShare", [] { return foldersIShare(2); }},
    {"filesAndSize", [] { return filesAndSize(12, QStringLiteral("3 KB")); }},
    {"lastChange", [] { return lastChange(QStringLiteral("3/4 09:05"), QStringLiteral("a")); }},
    {"stoppedSharing", [] { return stoppedSharing(QStringLiteral("Photos")); }},
    {"stopFailed", [] { return stopFailed(QStringLiteral("x")); }},
    {"oneSharedFolder", [] { return oneSharedFolder(QStringLiteral("Photos")); }},
    {"severalSharedFolders",
     [] {
         return severalSharedFolders({QStringLiteral("a"), QStringLiteral("b")});
     }},
    {"mountFailedExit", [] { return mountFailedExit(1); }},
    {"disconnectFailed", [] { return disconnectFailed(QStringLiteral("x")); }},
    {"connectedAsDrive", [] { return connectedAsDrive(QStringLiteral("mini")); }},
    {"disconnectedDevice", [] { return disconnectedDevice(QStringLiteral("mini")); }},
    {"receivedInto", [] { return receivedInto(QStringLiteral("B"), QStringLiteral("1 KB")); }},
    {"lastReceived", [] { return lastReceived(QStringLiteral("Today 09:05")); }},
    {"folderSelectionFailed", [] { return folderSelectionFailed(QStringLiteral("x")); }},
    {"shareFailed", [] { return shareFailed(QStringLiteral("x")); }},
    {"amongRoomFolders", [] { return amongRoomFolders(QStringLiteral("/home/me/Projects")); }},
    {"driveLetterNotVisible", [] { return driveLetterNotVisible(QStringLiteral("Z:")); }},
    {"serverUnreachable", [] { return serverUnreachable(QStringLiteral("unreachable")); }},
    {"folderMissing", [] { return folderMissing(QStringLiteral("/Users/me/Docs")); }},
    {"notAFolder", [] { return notAFolder(QStringLiteral("/Users/me/a.txt")); }},
    {"accountNumber", [] { return accountNumber(7); }},
    {"accessDialogTitle", [] { return accessDialogTitle(QStringLiteral("Photos")); }},
    {"noSharers", [] { return noSharers(QStringLiteral("console.example")); }},
    {"couldntReachBackup", [] { return couldntReachBackup(QStringLiteral("x")); }},
    {"rootsSub", [] { return rootsSub(2); }},
    {"pendingLeft", [] { return pendingLeft(2); }},
    {"excludeBody", [] { return excludeBody(QStringLiteral("Photos")); }},
    {"targetLine", [] { return targetLine(QStringLiteral("h"), QStringLiteral("s")); }},
    {"chooseAFolder", [] { return chooseAFolder(QStringLiteral("mini")); }},
    {"deviceNumber", [] { return deviceNumber(7); }},
    {"onlineSharedBy", [] { return onlineSharedBy(QStringLiteral("a@b.c")); }},
    {"folderCount", [] { return folderCount(3); }},
};

}  // namespace vq::cloud_texts
