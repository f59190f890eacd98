#pragma once
// Texts of the status-bar icon and its menu, in all five languages.

#include "i18n/tr.h"

namespace vq::tray_texts {

//                                   ko, en, ja, zh (Simplified), zhHant
inline constexpr Texts kTipGate{"corvane — VPN 게이트 (이 기기)",
                                "corvane — VPN gate (this device)",
                                "corvane — VPN ゲート（この機器）", "corvane — VPN 网关（此设备）",
                                "corvane — VPN 閘道（此裝置）"};
inline constexpr Texts kTipConnected{"corvane — 연결됨", "corvane — Connected",
                                     "corvane — 接続済み", "corvane — 已连接", "corvane — 已連線"};
inline constexpr Texts kTipDisconnected{"corvane — 연결 끊김", "corvane — Disconnected",
                                        "corvane — 切断", "corvane — 已断开", "corvane — 已中斷"};
inline constexpr Texts kLogIn{"로그인", "Log in", "ログイン", "登录", "登入"};
inline constexpr Texts kQuit{"종료", "Quit", "終了", "退出", "結束"};
inline constexpr Texts kStatusConnected{"corvane - 연결됨", "corvane - Connected",
                                        "corvane - 接続済み", "corvane - 已连接",
                                        "corvane - 已連線"};
inline constexpr Texts kStatusConnecting{"corvane - 연결 중...", "corvane - Connecting...",
                                         "corvane - 接続中...", "corvane - 连接中...",
                                         "corvane - 連線中..."};
inline constexpr Texts kStatusDisconnected{"corvane - 연결 끊김", "corvane - Disconnected",
                                           "corvane - 切断", "corvane - 已断开",
                                           "corvane - 已中斷"};
inline constexpr Texts kSignedIn{"로그인됨", "Signed in", "ログイン済み", "已登录", "已登入"};
inline constexpr Texts kWebConsole{"웹 관리자...", "Web Console...", "ウェブコンソール...",
                                   "网页控制台...", "網頁主控台..."};
inline constexpr Texts kLogOut{"로그아웃", "Log out", "ログアウト", "退出登录", "登出"};
inline constexpr Texts kVpnGateHeader{
    "VPN 모드: VPN 게이트 (이 기기)", "VPN mode: VPN gate (this device)",
    "VPN モード: VPN ゲート（この機器）", "VPN 模式: VPN 网关（此设备）",
    "VPN 模式: VPN 閘道（此裝置）"};
inline constexpr Texts kVpnOffHeader{"VPN 모드: 꺼짐", "VPN mode: OFF", "VPN モード: オフ",
                                     "VPN 模式: 关闭", "VPN 模式: 關閉"};
inline constexpr Texts kVpnOff{"  끄기 (직접 연결)", "  Off (direct)", "  オフ（直接接続）",
                               "  关闭（直接连接）", "  關閉（直接連線）"};
inline constexpr Texts kNoCandidates{
    "  사용 가능한 VPN 게이트가 없습니다", "  No VPN gates available",
    "  利用可能な VPN ゲートがありません", "  没有可用的 VPN 网关", "  沒有可用的 VPN 閘道"};
inline constexpr Texts kShareAsExit{
    "  이 기기를 VPN 게이트로 사용", "  Use this device as a VPN gate",
    "  この機器を VPN ゲートとして使う", "  将此设备用作 VPN 网关", "  將此裝置用作 VPN 閘道"};
inline constexpr Texts kServingNote{
    "    (다른 기기가 이 기기로 나갑니다)", "    (others exit through this device)",
    "    （他の機器がこの機器から出ます）", "    （其他设备经由此设备出口）",
    "    （其他裝置經由此裝置出口）"};

TextSet tipVpn(const QString& name);
TextSet vpnOnHeader(const QString& name);
TextSet exitVia(const QString& name);

inline constexpr TextEntry kTable[] = {
    {"tip_gate", kTipGate},
    {"tip_connected", kTipConnected},
    {"tip_disconnected", kTipDisconnected},
    {"log_in", kLogIn},
    {"quit", kQuit},
    {"status_connected", kStatusConnected},
    {"status_connecting", kStatusConnecting},
    {"status_disconnected", kStatusDisconnected},
    {"signed_in", kSignedIn},
    {"web_console", kWebConsole},
    {"log_out", kLogOut},
    {"vpn_gate_header", kVpnGateHeader},
    {"vpn_off_header", kVpnOffHeader},
    {"vpn_off", kVpnOff},
    {"no_candidates", kNoCandidates},
    {"share_as_exit", kShareAsExit},
    {"serving_note", kServingNote},
};
inline constexpr ValueTextEntry kValueTable[] = {
    {"tip_vpn", [] { return tipVpn(QStringLiteral("mac-mini")); }},
    {"vpn_on_header", [] { return vpnOnHeader(QStringLiteral("mac-mini")); }},
    {"exit_via", [] { return exitVia(QStringLiteral("mac-mini")); }},
};

}  // namespace vq::tray_texts
