// Dictation over a scripted recogniser and a manual clock: holding, segments, restarts,
// release and the generations that cancel late steps; the voice mode preference.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "ui/chat/composer/composer_port.h"
#include "ui/chat/composer/voice_dictation.h"
#include "util/app_time.h"

namespace vq::chat::test {
namespace {

class ScriptedRecognizer final : public SpeechRecognizer {
  public:
    bool isAvailable = true;
    QStringList locales;
    int stops = 0;
    bool failListen = false;
    bool available() const override { return isAvailable; }
    void listen(const QString& locale) override {
        if (failListen) throw std::runtime_error("busy");
        locales.append(locale);
    }
    void stop() override { ++stops; }
};

struct Rig {
    QTemporaryDir dir;
    app::ManualAppTime time;
    ScriptedRecognizer rec;
    QString text;
    int sends = 0;
    std::unique_ptr<VoiceDictation> voice;
    explicit Rig(QString start = {}) : text(std::move(start)) {
        VoiceDictation::Hooks h;
        h.text = [this] { return text; };
        h.write = [this](const QString& t) { text = t; };
        h.send = [this] {
            ++sends;
            voice->reset();
            text.clear();
        };
        h.language = [] { return AppLang::ko; };
        voice = std::make_unique<VoiceDictation>(rec, time, pref(), h);
    }
    QString pref() const { return dir.path() + QStringLiteral("/vq_chat_voice_mode"); }
};

TEST(Voice, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> act;
        const char* text;
        int sends;
    };
    const QList<Case> cases{
        {"a long pause keeps dictating after 120 ms, one space between",
         [](Rig& r) {
             r.voice->press();
             emit r.rec.result(QStringLiteral("hello"), false);
             emit r.rec.status(QStringLiteral("done"));  // the recogniser ends the segment
             r.time.advance(119);
             EXPECT_EQ(r.rec.locales.size(), 1);
             r.time.advance(1);
             EXPECT_EQ(r.rec.locales.size(), 2);
             emit r.rec.result(QStringLiteral("world"), false);
         },
         "note hello world", 0},
        {"a shorter partial does not shrink the text",
         [](Rig& r) {
             r.voice->press();
             emit r.rec.result(QStringLiteral("turn on the"), false);
             emit r.rec.result(QStringLiteral("turn on"), false);
         },
         "note turn on the", 0},
        {"release sends after 1 s and 1.5 s",
         [](Rig& r) {
             r.voice->press();
             emit r.rec.result(QStringLiteral("go"), false);
             r.voice->release();
             r.time.advance(1000);
             EXPECT_EQ(r.rec.stops, 1);
             EXPECT_EQ(r.sends, 0);
             r.time.advance(1500);
         },
         "", 1},
        {"release, then Send within 2.5 s, sends once",
         [](Rig& r) {
             r.voice->press();
             emit r.rec.result(QStringLiteral("go"), false);
             r.voice->release();
             r.time.advance(1200);
             r.voice->reset();  // the user's Send
             ++r.sends;
             r.time.advance(5000);
         },
         "note go", 1},
        {"a final result after release sends at once, and only once",
         [](Rig& r) {
             r.voice->press();
             r.voice->release();
             emit r.rec.result(QStringLiteral("done now"), true);
             r.time.advance(5000);
         },
         "", 1},
        {"cancel stops without sending",
         [](Rig& r) {
             r.voice->press();
             emit r.rec.result(QStringLiteral("oops"), false);
             r.voice->release(false);
             r.time.advance(5000);
             EXPECT_EQ(r.rec.stops, 1);
         },
         "note oops", 0},
        {"transient errors restart; a permanent one ends the hold",
         [](Rig& r) {
             r.voice->press();
             emit r.rec.error(QStringLiteral("error_no_match"), true);
             r.time.advance(120);
             EXPECT_TRUE(r.voice->holding());
             EXPECT_EQ(r.rec.locales.size(), 2);
             emit r.rec.error(QStringLiteral("error_permission"), true);
             EXPECT_FALSE(r.voice->holding());
             EXPECT_FALSE(r.voice->listening());
         },
         "note", 0},
        {"the 121st restart ends the hold",
         [](Rig& r) {
             r.voice->press();
             for (int i = 0; i < 120; ++i) {
                 emit r.rec.status(QStringLiteral("notListening"));
                 r.time.advance(120);
             }
             EXPECT_TRUE(r.voice->holding());
             EXPECT_EQ(r.voice->restarts(), 120);
             emit r.rec.status(QStringLiteral("notListening"));
             EXPECT_FALSE(r.voice->holding());
             r.time.advance(120);
             EXPECT_EQ(r.rec.locales.size(), 121);
         },
         "note", 0},
        {"a late result of an older hold is ignored",
         [](Rig& r) {
             r.voice->press();
             r.voice->reset();
             emit r.rec.result(QStringLiteral("late"), false);
         },
         "note", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(QStringLiteral("note"));
        c.act(r);
        EXPECT_EQ(r.text, QString::fromUtf8(c.text));
        EXPECT_EQ(r.sends, c.sends);
        if (!r.rec.locales.isEmpty()) {
            EXPECT_EQ(r.rec.locales.first(), QStringLiteral("ko_KR"));
        }
    }
}

TEST(Voice, ModePreference) {
    struct Case {
        const char* file;  // nullptr: none
        bool available;
        bool on;
    };
    const QList<Case> cases{
        {"1", true, true},    {" 1\n", true, true}, {"0", true, false}, {nullptr, true, false},
        {"yes", true, false}, {"1", false, false},  // no recogniser: off whatever the file says
    };
    for (const Case& c : cases) {
        Rig r;
        r.rec.isAvailable = c.available;
        if (c.file) {
            QFile f(r.pref());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.file);
        }
        r.voice->init();
        EXPECT_EQ(r.voice->voiceMode(), c.on) << (c.file ? c.file : "none") << c.available;
    }
    Rig r;
    r.voice->toggle();
    QFile f(r.pref());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("1"));
    // A recogniser that cannot start restarts while the bar is held.
    Rig failing;
    failing.rec.failListen = true;
    failing.voice->press();
    EXPECT_EQ(failing.voice->restarts(), 1);
}

}  // namespace
}  // namespace vq::chat::test
