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

TextSet signInWith(const QString& label);

inline constexpr TextEntry kTable[] = {
    {"signing_in", kSigningIn},
    {"cancel", kCancel},
    {"failed_prefix", kFailedPrefix},
    {"no_browser", kNoBrowser},
};
inline constexpr ValueTextEntry kValueTable[] = {
    {"sign_in_with", [] { return signInWith(QStringLiteral("Google")); }},
};

}  // namespace vq::login_texts
