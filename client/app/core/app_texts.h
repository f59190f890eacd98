#pragma once
// Texts the application state shows: registration and adapter status, and the errors it
// puts in front of the user. Log lines and protocol texts stay where they are written.
#include "i18n/tr.h"

namespace vq::app::texts {

//                                    ko, en, ja, zh (Simplified), zhHant
inline constexpr Texts kNotRegistered{"등록되지 않음", "Not registered", "未登録", "未注册",
                                      "未註冊"};
inline constexpr Texts kRegistering{"등록 중...", "Registering...", "登録中...", "注册中...",
                                    "註冊中..."};
inline constexpr Texts kConnected{"연결됨", "Connected", "接続済み", "已连接", "已連線"};
inline constexpr Texts kErrorPrefix{"오류: ", "Error: ", "エラー: ", "错误: ", "錯誤: "};
inline constexpr Texts kUnknown{"알 수 없음", "unknown", "不明", "未知", "未知"};

inline constexpr Texts kAlreadyRegistered{
    "이미 등록된 기기입니다. 상태 표시줄 메뉴에서 로그아웃하고 vq_virtual_id 파일을 삭제해 "
    "로컬 상태를 초기화한 뒤 다시 시도하세요.",
    "Device already registered. Log out and reset local state (delete vq_virtual_id) before "
    "re-registering.",
    "このデバイスは既に登録されています。メニューバーからログアウトし、vq_virtual_id "
    "ファイルを削除してローカル状態をリセットしてから、もう一度お試しください。",
    "此设备已注册。请从状态栏菜单退出登录，删除 vq_virtual_id 文件以重置本地状态，然后重试。",
    "此裝置已註冊。請從狀態列選單登出，刪除 vq_virtual_id 檔案以重設本機狀態，然後再試一次。"};

inline constexpr Texts kAdapterNotCreated{
    "네트워크 어댑터가 생성되지 않음", "Network adapter not created",
    "ネットワークアダプターが作成されていません", "未创建网络适配器", "未建立網路介面卡"};
inline constexpr Texts kAdapterCreating{"네트워크 어댑터 생성 중...", "Creating network adapter...",
                                        "ネットワークアダプターを作成中...",
                                        "正在创建网络适配器...", "正在建立網路介面卡..."};
// Followed by the adapter's address and ")".
inline constexpr Texts kAdapterActive{"어댑터 활성 (", "Adapter active (", "アダプター有効 (",
                                      "适配器已激活 (", "介面卡已啟用 ("};
inline constexpr Texts kHelperNeedsInstall{
    "어댑터(헬퍼) 설치가 필요합니다 — 연결을 다시 누르면 설치 창(관리자 암호)이 뜹니다.",
    "Adapter (helper) needs installing — press Connect again to get the install prompt.",
    "アダプター（ヘルパー）のインストールが必要です — "
    "もう一度「接続」を押すとインストール画面が表示されます。",
    "需要安装适配器（辅助程序）— 再次点击“连接”将弹出安装提示。",
    "需要安裝介面卡（輔助程式）— 再次點擊「連線」將彈出安裝提示。"};

inline constexpr Texts kVpnExitFailed{
    "선택한 출구가 인터넷 트래픽을 중계하지 못해 VPN 모드를 켜지 않았습니다. 기존 인터넷 연결은 "
    "그대로입니다 — 출구 기기가 켜져 있고 \"VPN 출구\"가 활성화되어 있는지 확인하세요.",
    "The selected exit could not relay internet traffic, so VPN mode was not enabled. Your "
    "existing internet connection is unchanged — check that the exit device is on and \"VPN "
    "exit\" is active.",
    "選択した出口がインターネット通信を中継できなかったため、VPN "
    "モードは有効になりませんでした。既存のインターネット接続は変わりません — "
    "出口デバイスの電源が入っていて「VPN 出口」が有効になっているか確認してください。",
    "所选出口无法中继互联网流量，因此未启用 VPN 模式。您现有的互联网连接保持不变 — "
    "请检查出口设备已开启且“VPN 出口”已启用。",
    "所選出口無法轉送網際網路流量，因此未啟用 VPN 模式。您現有的網際網路連線維持不變 — "
    "請確認出口裝置已開啟且「VPN 出口」已啟用。"};

// Followed by the number of devices listed; the limit is kMaxDevices.
inline constexpr Texts kTooManyDevices{
    "기기가 너무 많아 피어를 갱신하지 않음 — 최대 10,000대, 목록의 기기: ",
    "Too many devices, peers not updated — at most 10,000, devices listed: ",
    "デバイスが多すぎるためピアを更新していません — 最大 10,000 台、一覧のデバイス: ",
    "设备过多，未更新对等节点 — 最多 10,000 台，列表中的设备: ",
    "裝置過多，未更新對等節點 — 最多 10,000 台，清單中的裝置: "};

// `texts` with "%1" filled with `value` in every language.
inline TextSet withValue(const Texts& texts, const QString& value) {
    return {QString::fromUtf8(texts.ko).arg(value), QString::fromUtf8(texts.en).arg(value),
            QString::fromUtf8(texts.ja).arg(value), QString::fromUtf8(texts.zh).arg(value),
            QString::fromUtf8(texts.zhHant).arg(value)};
}

// The device list did not come whole within the coordination request's deadline of
// %1 seconds.
inline constexpr Texts kServerTooSlow{
    "서버 응답이 너무 느려 피어를 갱신하지 않음 — 기기 목록이 %1초 안에 오지 않음",
    "Server too slow, peers not updated — the device list did not arrive within %1 s",
    "サーバーの応答が遅すぎるためピアを更新していません — デバイス一覧が %1 秒以内に届きません",
    "服务器响应过慢，未更新对等节点 — 设备列表未在 %1 秒内送达",
    "伺服器回應過慢，未更新對等節點 — 裝置清單未在 %1 秒內送達"};
inline TextSet serverTooSlow(const QString& secs) {
    return withValue(kServerTooSlow, secs);
}
// The device list passed the %1 MB that this device takes.
inline constexpr Texts kDeviceListTooLarge{
    "기기 목록이 너무 커서 피어를 갱신하지 않음 — %1MB를 넘는 목록은 받지 않음",
    "Device list too large, peers not updated — lists over %1 MB are not taken",
    "デバイス一覧が大きすぎるためピアを更新していません — %1 MB を超える一覧は受け取りません",
    "设备列表过大，未更新对等节点 — 不接受超过 %1 MB 的列表",
    "裝置清單過大，未更新對等節點 — 不接受超過 %1 MB 的清單"};
inline TextSet deviceListTooLarge(const QString& mb) {
    return withValue(kDeviceListTooLarge, mb);
}

}  // namespace vq::app::texts
