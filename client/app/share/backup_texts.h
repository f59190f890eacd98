#pragma once
// Texts of the backup folder rules and the backup status lines, in all five languages.
// The drive names ("시스템 디스크", "D 드라이브", "폴더") are not texts: they are the same
// in every language and live with the rules.

#include "i18n/tr.h"

namespace vq::backup_texts {

//                                       ko, en, ja, zh (Simplified), zhHant
inline constexpr Texts kSystemRootTitle{
    "이 폴더는 백업할 수 없습니다", "This folder cannot be backed up",
    "このフォルダーはバックアップできません", "无法备份此文件夹", "無法備份此資料夾"};
inline constexpr Texts kSystemRootBody{
    "macOS가 관리하는 시스템 폴더입니다. 백업본으로 복구에 쓸 수 없고, 파일 수만 "
    "늘어납니다.\n\n개인 파일이 있는 폴더를 골라 주세요.",
    "This is a system folder managed by macOS. Its backup cannot be used for recovery and "
    "only inflates the file count.\n\nPlease pick a folder with your personal files.",
    "macOS が管理するシステムフォルダーです。バックアップしても復元には使えず、ファイル数が"
    "増えるだけです。\n\n個人のファイルがあるフォルダーを選んでください。",
    "这是由 macOS 管理的系统文件夹。它的备份无法用于恢复，只会增加文件数量。\n\n"
    "请选择存放个人文件的文件夹。",
    "這是由 macOS 管理的系統資料夾。它的備份無法用於復原，只會增加檔案數量。\n\n"
    "請選擇存放個人檔案的資料夾。"};
inline constexpr Texts kProtectedTitle{"macOS 보호 폴더입니다", "This is a macOS-protected folder",
                                       "macOS で保護されたフォルダーです",
                                       "这是受 macOS 保护的文件夹", "這是受 macOS 保護的資料夾"};
inline constexpr Texts kProtectedBody{
    "데스크탑·문서·다운로드와 외장 볼륨은 macOS가 보호하는 폴더라, 백업이 파일을 읽으려면 "
    "허용이 한 번 필요합니다.\n\n첫 백업에서 \"파일 접근을 허용하시겠습니까?\" 창이 뜹니다 — "
    "[허용]을 누르면 그대로 백업이 진행됩니다. 거부하면 이 폴더는 파일이 하나도 올라가지 않고, "
    "폴더 카드에 \"권한 필요\"로 표시됩니다.\n\n(백업은 파일을 읽기만 합니다 — 원본을 고치거나 "
    "지우지 않습니다.)",
    "Desktop, Documents, Downloads, and external volumes are protected by macOS, so backup "
    "needs a one-time permission to read files.\n\nOn the first backup you will see an \"Allow "
    "file access?\" prompt — click [Allow] and the backup continues. If you deny it, no files "
    "from this folder are uploaded and the folder card shows \"Permission needed\".\n\n(Backup "
    "only reads files — it never modifies or deletes the originals.)",
    "デスクトップ・書類・ダウンロードと外部ボリュームは macOS が保護しているため、"
    "バックアップがファイルを読むには一度だけ許可が必要です。\n\n最初のバックアップで"
    "「ファイルへのアクセスを許可しますか？」と表示されます — [許可] を押すとそのまま"
    "バックアップが進みます。拒否すると、このフォルダーのファイルは一つもアップロードされず、"
    "フォルダーカードに「権限が必要」と表示されます。\n\n（バックアップはファイルを読むだけです — "
    "元のファイルを変更・削除することはありません。）",
    "桌面、文稿、下载和外接卷宗受 macOS 保护，备份读取文件前需要一次授权。\n\n"
    "首次备份时会出现“允许访问文件吗？”提示 — 点击 [允许] 备份即继续。若拒绝，此文件夹的"
    "文件一个也不会上传，文件夹卡片会显示“需要权限”。\n\n（备份只读取文件 — 绝不修改或删除"
    "原文件。）",
    "桌面、文件、下載項目和外接卷宗受 macOS 保護，備份讀取檔案前需要一次授權。\n\n"
    "首次備份時會出現「允許存取檔案嗎？」提示 — 按下 [允許] 備份即繼續。若拒絕，此資料夾的"
    "檔案一個也不會上傳，資料夾卡片會顯示「需要權限」。\n\n（備份只讀取檔案 — 絕不修改或刪除"
    "原始檔案。）"};
inline constexpr Texts kVolumeTitle{"드라이브 전체를 백업합니다", "Backing up the entire drive",
                                    "ドライブ全体をバックアップします", "将备份整个驱动器",
                                    "將備份整個磁碟機"};

// Phase line.
inline constexpr Texts kLineOff{
    "폴더를 지정하고 켜면 그 안의 내용이 자동으로 보관됩니다",
    "Set a folder and turn it on, and its contents are kept automatically",
    "フォルダーを指定してオンにすると、その中身が自動で保管されます",
    "指定文件夹并开启后，其中的内容会自动保存", "指定資料夾並開啟後，其中的內容會自動保存"};
inline constexpr Texts kLineNoTarget{
    "백업을 받을 기기를 골라 주세요", "Choose a device to back up to",
    "バックアップ先の機器を選んでください", "请选择接收备份的设备", "請選擇接收備份的裝置"};
inline constexpr Texts kLineNoRoots{"백업할 폴더를 추가해 주세요", "Add a folder to back up",
                                    "バックアップするフォルダーを追加してください",
                                    "请添加要备份的文件夹", "請新增要備份的資料夾"};
inline constexpr Texts kLineScanning{"폴더를 훑는 중…", "Scanning folders…", "フォルダーを確認中…",
                                     "正在扫描文件夹…", "正在掃描資料夾…"};
inline constexpr Texts kLinePreparing{"준비 중…", "Preparing…", "準備中…", "准备中…", "準備中…"};
inline constexpr Texts kTargetDeviceWord{"대상 기기", "Target device", "バックアップ先", "目标设备",
                                         "目標裝置"};
inline constexpr Texts kSomePeriodic{
    " (일부 폴더는 주기 확인)", " (some folders checked periodically)",
    "（一部のフォルダーは定期確認）", "（部分文件夹定期检查）", "（部分資料夾定期檢查）"};

// Short phase.
inline constexpr Texts kShortOff{"꺼짐", "Off", "オフ", "关闭", "關閉"};
inline constexpr Texts kShortDenied{"권한 필요", "Permission needed", "権限が必要", "需要权限",
                                    "需要權限"};
inline constexpr Texts kShortNoTarget{"대상 없음", "No target", "送信先なし", "无目标", "無目標"};
inline constexpr Texts kShortNoFolders{"폴더 없음", "No folders", "フォルダーなし", "无文件夹",
                                       "無資料夾"};
inline constexpr Texts kShortScanning{"훑는 중", "Scanning", "確認中", "扫描中", "掃描中"};
inline constexpr Texts kShortSending{"보내는 중", "Sending", "送信中", "发送中", "傳送中"};
inline constexpr Texts kShortWaiting{"기다리는 중", "Waiting", "待機中", "等待中", "等待中"};
inline constexpr Texts kShortWatching{"감시 중", "Watching", "監視中", "监视中", "監視中"};
inline constexpr Texts kShortPreparing{"준비 중", "Preparing", "準備中", "准备中", "準備中"};

inline constexpr Texts kThisComputer{"이 컴퓨터", "This computer", "このコンピューター", "此电脑",
                                     "此電腦"};

// Texts with values.
inline TextSet volumeBody(const QString& drive) {
    return {
        drive + QStringLiteral(" 안의 모든 폴더가 대상이 됩니다. 파일이 많으면 첫 백업에 "
                               "오래 걸리고, 대상 기기의 저장 공간도 그만큼 필요합니다.\n\n"
                               "Windows·복구 영역 같은 OS 폴더와 휴지통은 자동으로 빠집니다."),
        QStringLiteral("Every folder in ") + drive +
            QStringLiteral(" becomes a backup target. With many files the first backup "
                           "takes a long time, and the target device needs matching "
                           "storage.\n\nOS folders like Windows and recovery areas, and the "
                           "recycle bin, are excluded automatically."),
        drive + QStringLiteral(" 内のすべてのフォルダーがバックアップ対象になります。"
                               "ファイルが多いと最初のバックアップに時間がかかり、"
                               "バックアップ先にも同じだけの容量が必要です。\n\nWindows や"
                               "回復領域などの OS フォルダーとごみ箱は自動的に除外されます。"),
        drive + QStringLiteral(" 中的所有文件夹都会成为备份对象。文件较多时首次备份耗时较长，"
                               "目标设备也需要相应的存储空间。\n\nWindows、恢复分区等系统文件夹"
                               "和回收站会自动排除。"),
        drive + QStringLiteral(" 中的所有資料夾都會成為備份對象。檔案較多時首次備份耗時較長，"
                               "目標裝置也需要相應的儲存空間。\n\nWindows、復原分割區等系統資料夾"
                               "和資源回收筒會自動排除。")};
}

inline TextSet lineDenied(qint64 n) {
    const QString c = QString::number(n);
    return {QStringLiteral("폴더 ") + c +
                QStringLiteral("곳이 권한 때문에 막혀 있습니다 — 아래에서 [권한 열기]"),
            c + QStringLiteral(" folder(s) blocked by permissions — [Open permissions] below"),
            c + QStringLiteral(" 個のフォルダーが権限でブロックされています — 下の [権限を開く]"),
            c + QStringLiteral(" 个文件夹因权限被阻止 — 见下方 [打开权限]"),
            c + QStringLiteral(" 個資料夾因權限被阻擋 — 見下方 [開啟權限]")};
}

inline TextSet lineSending(qint64 pending) {
    const QString c = QString::number(pending);
    return {QStringLiteral("보내는 중 — 남은 ") + c + QStringLiteral("개"),
            QStringLiteral("Sending — ") + c + QStringLiteral(" left"),
            QStringLiteral("送信中 — 残り ") + c + QStringLiteral(" 件"),
            QStringLiteral("发送中 — 剩余 ") + c + QStringLiteral(" 个"),
            QStringLiteral("傳送中 — 剩餘 ") + c + QStringLiteral(" 個")};
}

inline TextSet lineWaiting(const QString& label) {
    return {label + QStringLiteral("에 닿지 못해 기다리는 중 — 그 기기가 켜지면 이어서 보냅니다"),
            QStringLiteral("Waiting — can't reach ") + label +
                QStringLiteral("; will resume when it comes online"),
            QStringLiteral("待機中 — ") + label +
                QStringLiteral(" に接続できません。オンラインになると再開します"),
            QStringLiteral("等待中 — 无法连接 ") + label + QStringLiteral("；设备上线后将继续"),
            QStringLiteral("等待中 — 無法連線 ") + label + QStringLiteral("；裝置上線後將繼續")};
}

// `target` and `some` are already in the current language.
inline TextSet lineWatching(const QString& target, const QString& some) {
    return {QStringLiteral("감시 중 · ") + target + QStringLiteral("로 보냅니다") + some,
            QStringLiteral("Watching · sending to ") + target + some,
            QStringLiteral("監視中 · ") + target + QStringLiteral(" へ送信") + some,
            QStringLiteral("监视中 · 发送到 ") + target + some,
            QStringLiteral("監視中 · 傳送到 ") + target + some};
}

inline constexpr TextEntry kTable[] = {
    {"kSystemRootTitle", kSystemRootTitle},
    {"kSystemRootBody", kSystemRootBody},
    {"kProtectedTitle", kProtectedTitle},
    {"kProtectedBody", kProtectedBody},
    {"kVolumeTitle", kVolumeTitle},
    {"kLineOff", kLineOff},
    {"kLineNoTarget", kLineNoTarget},
    {"kLineNoRoots", kLineNoRoots},
    {"kLineScanning", kLineScanning},
    {"kLinePreparing", kLinePreparing},
    {"kTargetDeviceWord", kTargetDeviceWord},
    {"kSomePeriodic", kSomePeriodic},
    {"kShortOff", kShortOff},
    {"kShortDenied", kShortDenied},
    {"kShortNoTarget", kShortNoTarget},
    {"kShortNoFolders", kShortNoFolders},
    {"kShortScanning", kShortScanning},
    {"kShortSending", kShortSending},
    {"kShortWaiting", kShortWaiting},
    {"kShortWatching", kShortWatching},
    {"kShortPreparing", kShortPreparing},
    {"kThisComputer", kThisComputer},
};

inline constexpr ValueTextEntry kValueTable[] = {
    {"volumeBody", [] { return volumeBody(QStringLiteral("D 드라이브")); }},
    {"lineDenied", [] { return lineDenied(2); }},
    {"lineSending", [] { return lineSending(3); }},
    {"lineWaiting", [] { return lineWaiting(QStringLiteral("mini")); }},
    {"lineWatching", [] { return lineWatching(QStringLiteral("mini"), QString()); }},
};

}  // namespace vq::backup_texts
