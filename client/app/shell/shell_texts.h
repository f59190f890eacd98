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

inline constexpr TextEntry kTable[] = {
    {"section_devices", kSections[0]},
    {"section_rooms", kSections[1]},
    {"section_settings", kSections[2]},
};

}  // namespace vq::shell_texts
