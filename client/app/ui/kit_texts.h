#pragma once
// Texts shown by the widget kit and the appearance settings, in all five languages.

#include "i18n/tr.h"

namespace vq::kit_texts {

//                                  ko, en, ja, zh (Simplified), zhHant
inline constexpr Texts kThemeDark{"어두움", "Dark", "ダーク", "深色", "深色"};
inline constexpr Texts kThemeLight{"밝음", "Light", "ライト", "浅色", "淺色"};
inline constexpr Texts kThemeMidnight{"미드나잇", "Midnight", "ミッドナイト", "午夜蓝", "午夜藍"};

inline constexpr Texts kThemeDarkDescription{
    "딥 바이올렛. 밤에 오래 켜 두기 좋습니다.", "Deep violet. Easier on the eyes late at night.",
    "ディープバイオレット。夜間の長時間利用に。", "深紫色。适合夜间长时间使用。",
    "深紫色。適合夜間長時間使用。"};
inline constexpr Texts kThemeLightDescription{
    "흰 바탕. 홈페이지와 같은 톤입니다.", "White canvas — the same tone as the website.",
    "白基調 — ウェブサイトと同じトーンです。", "白色背景，与网站同一色调。",
    "白色背景，與網站同一色調。"};
inline constexpr Texts kThemeMidnightDescription{
    "짙은 감청. 보라 대신 푸른 계열로 어둡게.", "Deep navy — dark, but blue instead of violet.",
    "ディープネイビー。紫ではなく青系の暗さ。", "深藏青。以蓝色系取代紫色。",
    "深藏青。以藍色系取代紫色。"};

// Chat text size steps, smallest first.
inline constexpr Texts kChatFontSteps[6] = {
    {"아주 작게", "Smallest", "最小", "最小", "最小"},
    {"작게", "Small", "小", "小", "小"},
    {"보통", "Normal", "標準", "标准", "標準"},
    {"크게", "Large", "大", "大", "大"},
    {"더 크게", "Larger", "より大きく", "更大", "更大"},
    {"아주 크게", "Largest", "最大", "最大", "最大"},
};

inline constexpr Texts kClose{"닫기", "Close", "閉じる", "关闭", "關閉"};

// A dialog or picker opened for a room that was deleted while it was open.
inline constexpr Texts kRoomGone{"이 방은 삭제되었습니다 — 아무것도 바꾸지 않았습니다.",
                                 "This room was deleted — nothing was changed.",
                                 "このルームは削除されました — 何も変更していません。",
                                 "此房间已被删除 — 未做任何更改。",
                                 "此房間已被刪除 — 未做任何變更。"};

}  // namespace vq::kit_texts
