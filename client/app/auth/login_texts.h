#pragma once
// Texts of the login window, in all five languages.

#include "i18n/tr.h"

namespace vq::login_texts {

//                                       ko, en, ja, zh (Simplified), zhHant
inline constexpr Texts kSigningIn{"로그인 중…", "Signing in…", "ログイン中…", "正在登录…",
                                  "正在登入…"};
inline constexpr Texts kCancel{"취소", "Cancel", "キャンセル", "取消", "取消"};
inline constexpr Texts kFailedPrefix{
    "소셜 로그인 실패: ", "Social login failed: ", "ソーシャルログインに失敗: ", "社交登录失败: ",
    "社群登入失敗: "};
inline constexpr Texts kNoBrowser{"브라우저를 열 수 없습니다", "could not open a browser",
                                  "ブラウザを開けません", "无法打开浏览器", "無法開啟瀏覽器"};

inline constexpr Texts kSignInInBrowser{"브라우저에서 로그인해 주세요…", "Sign in in your browser…",
                                        "ブラウザでログインしてください…", "请在浏览器中登录…",
                                        "請在瀏覽器中登入…"};
inline constexpr Texts kRegisteringDevice{"이 기기를 등록하는 중…", "Registering this device…",
                                          "このデバイスを登録しています…", "正在注册此设备…",
                                          "正在註冊此裝置…"};
inline constexpr Texts kCodeRefused{
    "로그인을 마치지 못했습니다 (로그인 서버가 로그인 코드를 받아들이지 않았습니다)",
    "the sign-in could not be completed (the login server did not accept its code)",
    "ログインを完了できませんでした（ログインサーバーがログインコードを受け付けませんでした）",
    "无法完成登录（登录服务器未接受登录代码）", "無法完成登入（登入伺服器未接受登入代碼）"};

TextSet signInWith(const QString& label);

inline TextSet loginServerUnreachable(const QString& error) {
    return {
        QStringLiteral("로그인 서버에 연결할 수 없습니다: ") + error +
            QStringLiteral(". 네트워크를 확인하고 다시 시도해 주세요"),
        QStringLiteral("could not reach the login server: ") + error,
        QStringLiteral("ログインサーバーに接続できません: ") + error +
            QStringLiteral("。ネットワークを確認してもう一度お試しください"),
        QStringLiteral("无法连接登录服务器: ") + error + QStringLiteral("。请检查网络后重试"),
        QStringLiteral("無法連線登入伺服器: ") + error + QStringLiteral("。請檢查網路後再試一次")};
}

inline TextSet notAvailableFor(const QString& provider) {
    return {provider + QStringLiteral(" 소셜 로그인을 사용할 수 없습니다"),
            QStringLiteral("social login is not available for ") + provider,
            provider + QStringLiteral(" のソーシャルログインは利用できません"),
            QStringLiteral("无法使用 ") + provider + QStringLiteral(" 社交登录"),
            QStringLiteral("無法使用 ") + provider + QStringLiteral(" 社群登入")};
}

inline constexpr TextEntry kTable[] = {
    {"signing_in", kSigningIn},
    {"cancel", kCancel},
    {"failed_prefix", kFailedPrefix},
    {"no_browser", kNoBrowser},
    {"sign_in_in_browser", kSignInInBrowser},
    {"registering_device", kRegisteringDevice},
    {"code_refused", kCodeRefused},
};
inline constexpr ValueTextEntry kValueTable[] = {
    {"sign_in_with", [] { return signInWith(QStringLiteral("Google")); }},
    {"login_server_unreachable", [] { return loginServerUnreachable(QStringLiteral("timeout")); }},
    {"not_available_for", [] { return notAvailableFor(QStringLiteral("apple")); }},
};

}  // namespace vq::login_texts
