#pragma once
// Texts of the home page's frame, in all five languages.

#include "i18n/tr.h"

namespace vq::shell_texts {

//                                 ko, en, ja, zh (Simplified), zhHant
inline constexpr Texts kSections[3] = {
    {"기기", "Devices", "デバイス", "设备", "裝置"},
    {"채팅방", "Rooms", "ルーム", "聊天室", "聊天室"},
    {"설정", "Settings", "設定", "设置", "設定"},
};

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
    {"section_devices", kSections[0]},
    {"section_rooms", kSections[1]},
    {"section_settings", kSections[2]},
};
inline constexpr ValueTextEntry kValueTable[] = {
    {"core_library_missing", [] { return coreLibraryMissing(QStringLiteral("libmesh_core.so")); }},
};

}  // namespace vq::shell_texts
