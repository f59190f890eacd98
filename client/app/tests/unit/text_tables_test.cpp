#include <gtest/gtest.h>

#include <span>

#include "auth/login_texts.h"
#include "links/link_texts.h"
#include "tray/tray_texts.h"
#include "ui/home/shell_texts.h"

using namespace vq;

namespace {

// Every text the app shows exists in all five languages.
TEST(TextTables, EveryKeyHasFiveTexts) {
    const std::span<const TextEntry> tables[] = {link_texts::kTable, tray_texts::kTable,
                                                 login_texts::kTable, shell_texts::kTable};
    const std::span<const ValueTextEntry> valueTables[] = {
        link_texts::kValueTable, tray_texts::kValueTable, login_texts::kValueTable,
        shell_texts::kValueTable};
    for (const auto& table : tables) {
        for (const TextEntry& e : table) {
            SCOPED_TRACE(e.key);
            for (const char* text :
                 {e.texts.ko, e.texts.en, e.texts.ja, e.texts.zh, e.texts.zhHant})
                EXPECT_TRUE(text && *text);
        }
    }
    for (const auto& table : valueTables) {
        for (const ValueTextEntry& e : table) {
            SCOPED_TRACE(e.key);
            const TextSet t = e.sample();
            for (const QString& text : {t.ko, t.en, t.ja, t.zh, t.zhHant})
                EXPECT_FALSE(text.isEmpty());
        }
    }
}

TEST(TextTables, JoinedTextNamesTheRoomOrSaysRoom) {
    const TextSet titled = link_texts::joinedText(QStringLiteral("팀"));
    EXPECT_EQ(titled.ko, QStringLiteral("「팀」에 참여했습니다"));
    EXPECT_EQ(titled.ja, QStringLiteral("「팀」に参加しました"));
    const TextSet untitled = link_texts::joinedText(QString());
    EXPECT_EQ(untitled.en, QStringLiteral("Joined \"room\""));
    EXPECT_EQ(untitled.ko, QStringLiteral("「방」에 참여했습니다"));
    EXPECT_EQ(untitled.zh, QStringLiteral("已加入「房间」"));
}

}  // namespace
