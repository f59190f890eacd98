// The composer's, find's, the recording bar's and the model sheet's decisions, by tables.
#include <gtest/gtest.h>

#include "chat_test_util.h"
#include "ui/chat/composer/composer_rules.h"

namespace vq::chat::test {
namespace {

QByteArray bytes(std::initializer_list<int> b) {
    QByteArray out;
    for (int c : b) out.append(static_cast<char>(c));
    return out;
}

TEST(ComposerRules, ImageTypesBySignature) {
    struct Case {
        QByteArray data;
        const char* ext;
    };
    const QList<Case> cases{
        {bytes({0x42, 0x4D, 0, 0}), "bmp"},
        {bytes({0x89, 0x50, 0x4E, 0x47, 0x0D}), "png"},
        {bytes({0xFF, 0xD8, 0xFF, 0xE0}), "jpg"},
        {QByteArray("GIF89a"), "gif"},
        {QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
        {QByteArray("RIFF\x10\0\0\0WAVEfmt ", 16), "png"},  // RIFF but not WEBP
        {QByteArray("RIFF\x10\0\0\0WEB", 11), "png"},       // cut short: no match
        {bytes({0xFF, 0xD8}), "png"},
        {QByteArray(), "png"},
        {QByteArray("hello"), "png"},
    };
    for (const Case& c : cases) EXPECT_EQ(sniffImageExt(c.data), QLatin1String(c.ext)) << c.ext;
    for (const char* name : {"a.PNG", "b.jpeg", "c.webp", "d.bmp", "e.Gif", "f.jpg"})
        EXPECT_TRUE(looksLikeImage(QLatin1String(name))) << name;
    for (const char* name : {"a.pdf", "png", "b.png.txt", ""})
        EXPECT_FALSE(looksLikeImage(QLatin1String(name))) << name;
}

TEST(ComposerRules, MentionWordAtTheCaret) {
    struct Case {
        const char* text;
        int caret;
        std::optional<MentionAnchor> want;
    };
    const QList<Case> cases{
        {"@", 1, MentionAnchor{0, ""}},
        {"hi @", 4, MentionAnchor{3, ""}},
        {"hi @Ma", 6, MentionAnchor{3, "ma"}},
        {"hi @ma more", 6, MentionAnchor{3, "ma"}},  // caret inside the word
        {"hi@", 3, std::nullopt},                    // after a letter
        {"hi @ma x", 8, std::nullopt},               // white space before the caret
        {"a\n@b", 4, MentionAnchor{2, "b"}},
        {"@a@b", 4, std::nullopt},               // the second "@" follows a letter
        {"hi @ma", 99, MentionAnchor{3, "ma"}},  // caret clamped
        {"", 0, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mentionAnchorAt(u8(c.text), c.caret), c.want) << c.text << " @" << c.caret;
}

TEST(ComposerRules, MentionCandidatesAndPick) {
    QList<MentionCandidate> all;
    for (int i = 0; i < 10; ++i)
        all.append({i >= 7, QStringLiteral("name%1").arg(i), QString(), QString()});
    all.append({false, QStringLiteral("Mina"), QString(), QStringLiteral("me")});
    EXPECT_EQ(mentionCandidates(all, {}).size(), 8);
    EXPECT_EQ(mentionCandidates(all, QStringLiteral("mi")).size(), 1);
    EXPECT_EQ(mentionCandidates(all, QStringLiteral("zz")).size(), 0);
    const TextEdit e = applyMention(QStringLiteral("hi @mi and"), 3, 6, QStringLiteral("Mina"));
    EXPECT_EQ(e.text, QStringLiteral("hi @Mina  and"));
    EXPECT_EQ(e.caret, 9);
}

TEST(ComposerRules, KeysAndSending) {
    struct Key {
        int key;
        Qt::KeyboardModifiers mods;
        bool picker, canStop;
        ComposerKey want;
    };
    const QList<Key> keys{
        {Qt::Key_Down, {}, true, false, ComposerKey::pickerNext},
        {Qt::Key_Down, {}, false, false, ComposerKey::pass},
        {Qt::Key_Up, {}, true, false, ComposerKey::pickerPrev},
        {Qt::Key_Tab, {}, true, false, ComposerKey::pickerPick},
        {Qt::Key_Enter, {}, true, false, ComposerKey::pickerPick},
        {Qt::Key_Return, Qt::ShiftModifier, true, false, ComposerKey::lineBreak},
        {Qt::Key_Escape, {}, true, true, ComposerKey::pickerClose},
        {Qt::Key_Escape, {}, false, true, ComposerKey::stopAi},
        {Qt::Key_Escape, {}, false, false, ComposerKey::pass},
        {Qt::Key_V, Qt::ControlModifier, false, false, ComposerKey::pasteToo},
        {Qt::Key_V, Qt::MetaModifier, false, false, ComposerKey::pasteToo},
        {Qt::Key_V, {}, false, false, ComposerKey::pass},
        {Qt::Key_Return, {}, false, false, ComposerKey::pass},
        {Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier, false, false,
         ComposerKey::lineBreak},
    };
    for (const Key& k : keys)
        EXPECT_EQ(composerKey(k.key, k.mods, k.picker, k.canStop), k.want) << k.key;

    struct Send {
        const char* text;
        int files, quotes;
        bool thread, busy, query, room, aiOn;
        bool send, stop;
    };
    const QList<Send> sends{
        {"", 0, 0, true, false, false, false, false, false, false},
        {"   \n ", 0, 0, true, true, false, false, false, false, false},
        {"  ", 1, 0, true, false, false, false, false, true, false},
        {"", 0, 1, true, false, false, true, true, true, false},
        {"hi", 0, 0, true, true, false, false, false, true, true},    // busy chat
        {"hi", 0, 0, true, true, false, true, true, true, true},      // room, AI on
        {"hi", 0, 0, true, true, false, true, false, true, false},    // room, AI off
        {"hi", 0, 0, true, false, true, true, true, true, true},      // a query waits
        {"hi", 0, 0, false, true, false, false, false, true, false},  // no thread
    };
    for (const Send& c : sends) {
        const SendPlan p =
            planSend({u8(c.text), c.files, c.quotes, c.thread, c.busy, c.query, c.room, c.aiOn});
        EXPECT_EQ(p.send, c.send) << c.text << c.files << c.busy;
        EXPECT_EQ(p.stopFirst, c.stop) << c.text << c.files << c.busy << c.room << c.aiOn;
    }
    EXPECT_TRUE(aiEffectiveOn(1, false));
    EXPECT_FALSE(aiEffectiveOn(0, false));
}

app::ChatMessage msg(app::ChatRole role, const char* text, QStringList files = {}) {
    app::ChatMessage m(role, u8(text), 1);
    m.attachments = files;
    return m;
}

TEST(ComposerRules, FindMatchesEveryWord) {
    using R = app::ChatRole;
    const QStringList terms = findTermsOf(QStringLiteral("  Report\tMARCH "));
    EXPECT_EQ(terms, (QStringList{"report", "march"}));
    struct Case {
        app::ChatMessage m;
        bool hit;
    };
    const QList<Case> cases{
        {msg(R::user, "the March report is late"), true},
        {msg(R::assistant, "report for march"), true},
        {msg(R::user, "see the file", {"/x/y/march-report.pdf"}), true},
        {msg(R::user, "the report", {"C:\\docs\\March.xlsx"}), true},  // one word in a name
        {msg(R::user, "only the report"), false},
        {msg(R::system, "report march"), false},  // system notices never
        {msg(R::user, ""), false},
    };
    for (const Case& c : cases) EXPECT_EQ(findMatches(c.m, terms), c.hit) << c.m.text.toStdString();
    EXPECT_FALSE(findMatches(msg(R::user, "anything"), {}));

    // Three hits: newest first, Enter steps older, both wrap.
    EXPECT_EQ(stepHit(2, -1, 3), 1);
    EXPECT_EQ(stepHit(0, -1, 3), 2);
    EXPECT_EQ(stepHit(2, 1, 3), 0);
    EXPECT_EQ(stepHit(0, 1, 0), -1);
    EXPECT_EQ(keepCurrentHit({1, 4, 7}, 1, {1, 4, 7, 9}), 1);  // stays on message 4
    EXPECT_EQ(keepCurrentHit({1, 4, 7}, 1, {1, 7}), 1);        // gone: the newest
    EXPECT_EQ(keepCurrentHit({1}, 0, {}), -1);
    Lang en(AppLang::en);
    EXPECT_EQ(findCounter(false, -1, 0), QString());
    EXPECT_EQ(findCounter(true, -1, 0), QStringLiteral("None"));
    EXPECT_EQ(findCounter(true, 1, 3), QStringLiteral("2/3"));
}

TEST(ComposerRules, RecordingClockBarsAndTexts) {
    struct Case {
        qint64 secs;
        const char* text;
    };
    for (const Case& c : QList<Case>{{0, "00:00"},
                                     {59, "00:59"},
                                     {59 * 60 + 59, "59:59"},
                                     {3600, "1:00:00"},
                                     {3600 + 2 * 60 + 3, "1:02:03"},
                                     {10 * 3600 + 5, "10:00:05"}})
        EXPECT_EQ(recordingClock(c.secs), QLatin1String(c.text));

    const auto quiet = levelBars(0);
    for (double h : quiet) EXPECT_DOUBLE_EQ(h, 4);
    const auto half = levelBars(0.5);
    EXPECT_NEAR(half[0], 4 + 0.5 * 14 * (0.35 + 0.65 * std::abs(std::sin(1.1))), 1e-9);
    const auto loud = levelBars(1);
    for (double h : loud) {
        EXPECT_LE(h, 18);
        EXPECT_GE(h, 3);
    }
    EXPECT_NEAR(loud[0], 17.01, 0.01);
    EXPECT_NEAR(loud[9], 18, 0.01);         // |sin 11| ≈ 1: the tallest bar
    EXPECT_DOUBLE_EQ(levelBars(3)[9], 18);  // a level past 1 is capped

    Lang en(AppLang::en);
    EXPECT_EQ(meetingPartText(3),
              QStringLiteral("Meeting recording part 03 (1 hour) - the meeting is still running. "
                             "Transcribe this part and update the running notes."));
    EXPECT_EQ(meetingFinalText(2, 3723),
              QStringLiteral("Meeting recording final part 02 (1:02:03 total) - the meeting has "
                             "ended. Transcribe this part and finish the notes."));
    EXPECT_EQ(meetingFinalText(1, 125),
              QStringLiteral("Meeting recording (02:05) - please turn it into meeting notes."));
    Lang ko(AppLang::ko);
    EXPECT_EQ(meetingFinalText(1, 125), u8("회의 녹음 (02:05) — 회의록으로 정리해 주세요."));
    EXPECT_EQ(speechLocale(AppLang::ko), QStringLiteral("ko_KR"));
    EXPECT_EQ(speechLocale(AppLang::zhHant), QStringLiteral("zh_TW"));
    EXPECT_TRUE(transientSpeechError(QStringLiteral("error_network"), false));
    EXPECT_TRUE(transientSpeechError(QStringLiteral("error_no_match"), true));
    EXPECT_FALSE(transientSpeechError(QStringLiteral("error_permission"), true));
}

QList<TierStatus> statuses(const ModelSheet& sheet) {
    QList<TierStatus> out;
    for (const ModelRow& r : sheet.rows) out << r.status;
    return out;
}

TEST(ComposerRules, ModelSheetStatusesForCodex) {
    using T = TierStatus;
    Lang en(AppLang::en);
    // Pinned to "high", an answer running.
    ModelSheet pinned = modelSheet({app::AiEngineKind::codex, "high", "medium"}, true);
    ASSERT_EQ(pinned.rows.size(), 5);
    EXPECT_EQ(pinned.rows[0].tier, QStringLiteral("xhigh"));
    EXPECT_EQ(pinned.rows[4].tier, QStringLiteral("auto"));
    EXPECT_EQ(statuses(pinned),
              (QList<T>{T::rerunNow, T::answeringNow, T::nextTurn, T::nextTurn, T::nextTurn}));
    EXPECT_TRUE(pinned.rows[1].selected);
    EXPECT_EQ(pinned.header, QStringLiteral("Answering now · room setting: high"));
    // On auto, the last answer from "medium".
    ModelSheet onAuto = modelSheet({app::AiEngineKind::codex, "auto", "medium"}, true);
    EXPECT_EQ(statuses(onAuto),
              (QList<T>{T::rerunNow, T::rerunNow, T::rerunNow, T::nextTurn, T::nextTurn}));
    EXPECT_TRUE(onAuto.rows[2].selected);
    EXPECT_EQ(onAuto.header, QStringLiteral("Answering now · room setting: auto"));
    // Idle: no status, the next turn's header.
    ModelSheet idle = modelSheet({app::AiEngineKind::claude, "auto", "gpt"}, false);
    EXPECT_EQ(statuses(idle), (QList<T>(5, T::none)));
    EXPECT_EQ(idle.header, QStringLiteral("Model for the next turn"));
    EXPECT_TRUE(idle.rows[2].selected);  // sonnet: the default when modelLast is no choice
    // Engines without choices have no sheet.
    EXPECT_TRUE(modelSheet({app::AiEngineKind::gemini, "auto", ""}, false).rows.isEmpty());
    EXPECT_TRUE(modelSheet({app::AiEngineKind::custom, "opus", ""}, true).rows.isEmpty());
}

TEST(ComposerRules, ChoosingATier) {
    using K = ModelChoiceStep::Kind;
    Lang en(AppLang::en);
    const ModelRoom room{app::AiEngineKind::claude, "sonnet", "sonnet"};
    const ModelSheet running = modelSheet(room, true);
    auto row = [&](const ModelSheet& sh, const char* tier) {
        for (const ModelRow& r : sh.rows)
            if (r.tier == QLatin1String(tier)) return r;
        return ModelRow{};
    };
    struct Case {
        bool running;
        const char* tier;
        K kind;
        const char* source;
        const char* snack;
    };
    const QList<Case> cases{
        {true, "opus", K::switchNow, "typing-icon",
         "Stopping this answer and re-running on opus · room pinned to opus"},
        {true, "haiku", K::setModel, "typing-icon",
         "haiku applies from the next turn (this answer continues)"},
        {true, "auto", K::setModel, "typing-icon", "From the next turn: auto"},
        {true, "sonnet", K::nothing, "", ""},  // answering now on the pinned tier
        {false, "sonnet", K::nothing, "", ""},
        {false, "opus", K::setModel, "composer", "From the next turn: opus"},
    };
    for (const Case& c : cases) {
        const ModelSheet sh = c.running ? running : modelSheet(room, false);
        const ModelChoiceStep st = chooseModel(room, row(sh, c.tier), c.running);
        EXPECT_EQ(st.kind, c.kind) << c.tier << c.running;
        EXPECT_EQ(st.source, QLatin1String(c.source)) << c.tier;
        EXPECT_EQ(st.snack, QString::fromUtf8(c.snack)) << c.tier;
    }
    EXPECT_EQ(modelHint(app::AiEngineKind::codex, QStringLiteral("high")),
              QStringLiteral("reasoning effort high (model stays the CLI default)"));
    EXPECT_EQ(modelHint(app::AiEngineKind::antigravity, QStringLiteral("gemini-3.1-pro-low")),
              QStringLiteral("gemini-3.1-pro-low"));
}

TEST(ComposerRules, UploadRows) {
    struct Case {
        qint64 n;
        const char* text;
    };
    for (const Case& c : QList<Case>{{0, "0 B"},
                                     {1023, "1023 B"},
                                     {1536, "1.5 KB"},
                                     {157286400, "150 MB"},
                                     {104857600, "100 MB"},
                                     {10737418240LL, "10.0 GB"},
                                     {5LL << 40, "5.0 TB"},
                                     {5000LL << 40, "5000 TB"}})
        EXPECT_EQ(formatGateBytes(c.n), QLatin1String(c.text)) << c.n;
    Lang ko(AppLang::ko);
    UploadAsk ask{"1-7", "G-laptop", "Shared", "big.bin", 157286400, {"size", "quota"}};
    EXPECT_EQ(uploadDetailLine(ask), u8("150 MB · G-laptop · Shared"));
    EXPECT_EQ(uploadReasonLine(ask), u8("100MB 초과 · 1시간 누적 500MB 초과"));
    EXPECT_EQ(uploadTitle(2), u8("첨부 업로드 승인 (2건)"));
    ask.sender.clear();
    ask.room.clear();
    EXPECT_EQ(uploadDetailLine(ask), u8("150 MB"));
}

}  // namespace
}  // namespace vq::chat::test
