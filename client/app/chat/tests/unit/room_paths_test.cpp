// Room and member folder names and paths as tables of cases, the two root preference
// files under a temporary application directory and HOME, and the collision rules over
// a real folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "chat/folders/room_paths.h"
#include "chat/folders/root_prefs.h"
#include "chat/tests/chat_test_fakes.h"

namespace room_paths_test {
namespace {

using namespace vq::app::rooms;
using vq::test::EnvGuard;

TEST(RoomPaths, FolderNamesFromTitles) {
    const QString hundred(100, u'a');
    const QString pair = QString::fromUcs4(U"\U0001F600");
    struct Case {
        QString title, lang, want;
    } cases[] = {
        {"  Q3: plan / review?  ", "en", "Q3_plan_review"},
        {"???", "en", "new_room"},
        {"???", "ko", QStringLiteral("새_방")},
        {"???", "", QStringLiteral("새_방")},
        {"nul.md", "en", "nul.md_"},
        {"Com1", "en", "Com1_"},
        {"COM0", "en", "COM0"},
        {"lpt9.x.y", "en", "lpt9.x.y_"},
        {"a\tb\nc", "en", "abc"},
        // Nothing that would cut the name, split a line or turn it around.
        {QString::fromUtf16(u"a\u0000b\u007fc\u0085d\u009fe", 9), "en", "abcde"},
        {QString::fromUtf16(u"invoice\u202Etxt.exe"), "en", "invoicetxt.exe"},
        {QString::fromUtf16(u"\u2066x\u2069\u200E\u200F\u061Cy\u2028z"), "en", "xyz"},
        {QString("x") + QChar(0x3000) + "y", "en", "x_y"},
        {"trail. . .", "en", "trail"},
        {"._", "en", "new_room"},
        {"..__", "ko", QStringLiteral("새_방")},
        {"__a__b__", "en", "a_b"},
        {hundred, "en", QString(80, u'a')},
        {QString(79, u'a') + pair, "en", QString(79, u'a')},
        {QString(70, u'a') + QString(20, u'.') + "b", "en", QString(70, u'a')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitizeRoomDirName(c.title, c.lang), c.want) << c.title.toStdString();
}

TEST(RoomPaths, PathArithmetic) {
    EXPECT_EQ(joinPath("/r//", "x"), "/r/x");
    EXPECT_EQ(joinPath("C:\\r\\", "x"), "C:\\r/x");
    struct Base {
        QString in, base, parent;
    } bases[] = {
        {"/a/b/", "b", "/a"}, {"a\\b\\c", "c", "a\\b"}, {"relative", "relative", ""},
        {"/top", "top", ""},  {"///", "", ""},          {"", "", ""},
    };
    for (const auto& b : bases) {
        EXPECT_EQ(baseName(b.in), b.base) << b.in.toStdString();
        EXPECT_EQ(parentDir(b.in), b.parent) << b.in.toStdString();
    }
    struct Under {
        QString path, root;
        bool want;
    } unders[] = {
        {"/a/b", "/a/b/", false},    {"/a/bc", "/a/b", false}, {"/a/b/c", "/a/b", true},
        {"/a/b/c/", "/a/b//", true}, {"", "/a", false},        {"/a", "", false},
    };
    for (const auto& u : unders)
        EXPECT_EQ(isUnder(u.path, u.root), u.want)
            << u.path.toStdString() << " " << u.root.toStdString();
    EXPECT_EQ(normPath("a\\b\\/"), "a\\b");
    EXPECT_TRUE(samePath("/x/y/", "/x/y"));
    EXPECT_FALSE(samePath("/x\\y", "/x/y"));
    EXPECT_TRUE(isRoomSharePath("/r/Plan/Plan-share"));
    EXPECT_FALSE(isRoomSharePath("/r/Plan/other-share"));
    EXPECT_FALSE(isRoomSharePath("Plan-share"));
    EXPECT_EQ(roomShareDirPath("/r/Plan/"), "/r/Plan/Plan-share");
    EXPECT_EQ(roomAttachDirPath("/r/P", "en"), "/r/P/P-share/attach");
    EXPECT_EQ(roomAttachDirPath("/r/P", "xx"), QStringLiteral("/r/P/P-share/첨부"));
    EXPECT_EQ(roomRecordingDirPath("/r/P", " en "), "/r/P/P-share/docs/recordings");
    EXPECT_EQ(roomDocsDirPath("/r/P", "ko"), QStringLiteral("/r/P/P-share/문서"));
}

TEST(RoomPaths, TemporaryNames) {
    EXPECT_EQ(tempRoomDirName("room-7f3a9c", "ko"), QStringLiteral("새_방-3a9c"));
    EXPECT_EQ(tempRoomDirName("--", "en"), "new_room-0000");
    EXPECT_EQ(tempRoomDirName("ab", "en"), "new_room-ab");
    EXPECT_EQ(tempRoomDirName(QStringLiteral("가나1"), "en"), "new_room-1");
    for (const char* yes : {"new_room-1", "새_방-x", "새 방-y"})
        EXPECT_TRUE(isTempRoomDirName(QString::fromUtf8(yes))) << yes;
    for (const char* no : {"new_room", "Plan", " new_room-1"})
        EXPECT_FALSE(isTempRoomDirName(QString::fromUtf8(no))) << no;
}

TEST(RoomPaths, MemberFolderNames) {
    struct Case {
        QString email, name;
        bool member;
    } cases[] = {
        {"  Ann@Example.com. ", "Ann@Example.com", true},
        {"a/b@x.io", "a_b@x.io", true},
        {"no-at-sign", "no-at-sign", false},
        {"a@b", "a@b", false},
        {"a@b.c.", "a@b.c", true},
        {QString("a\x01@b.c"), "a_@b.c", true},
        {"...", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MemberFolder::dirNameForEmail(c.email), c.name) << c.email.toStdString();
        EXPECT_EQ(MemberFolder::isMemberDirName(c.name), c.member) << c.name.toStdString();
        EXPECT_EQ(MemberFolder::pathFor("/h/", c.email).has_value(), c.member);
    }
    EXPECT_EQ(MemberFolder::dirNameForEmail(QString(130, u'a')).size(), 120);
    EXPECT_EQ(*MemberFolder::pathFor("/h//", "a@b.cd"), "/h/a@b.cd");
    EXPECT_FALSE(MemberFolder::pathFor("  ", "a@b.cd"));
    EXPECT_EQ(MemberFolder::chatDirFor("/m/"), "/m/.corvane/chat");
    EXPECT_EQ(MemberFolder::myAiAttachDirFor("/m"), QStringLiteral("/m/My AI/첨부"));
    EXPECT_EQ(MemberFolder::legacyAttachDirFor("/m"), QStringLiteral("/m/첨부"));
    EXPECT_EQ(MemberFolder::legacyCloudDirFor("/m"), "/m/Cloud");
}

TEST(RoomPaths, AttachmentNamesNeverCollide) {
    QTemporaryDir dir;
    const QDate day(2024, 3, 1);
    EXPECT_EQ(roomAttachmentPath(dir.path(), "report.pdf", day), dir.path() + "/240301_report.pdf");
    EXPECT_EQ(roomAttachmentPath(dir.path(), "..", day), dir.path() + "/240301_attachment");
    EXPECT_EQ(roomAttachmentPath(dir.path(), "a/b/", day), dir.path() + "/240301_attachment");
    QFile(dir.path() + "/240301_c.tar.gz").open(QIODevice::WriteOnly);
    QDir().mkdir(dir.path() + "/240301_c.tar (2).gz");
    EXPECT_EQ(roomAttachmentPath(dir.path() + "/", "a\\b/c.tar.gz", day),
              dir.path() + "/240301_c.tar (3).gz");
    QFile(dir.path() + "/240301_noext").open(QIODevice::WriteOnly);
    EXPECT_EQ(roomAttachmentPath(dir.path(), "noext", day), dir.path() + "/240301_noext (2)");
}

TEST(RoomPaths, FreeAttachmentNamesInAFolder) {
    QTemporaryDir dir;
    const QString d = dir.path();
    auto taken = [](const QString& p) { return QFileInfo::exists(p); };
    auto touch = [&](const QString& name) {
        QFile f(d + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    };
    struct Case {
        const char* sent;
        const char* lands;
    } first[] = {{"..", "attachment"},   {".", "attachment"},           {"", "attachment"},
                 {"  ", "attachment"},   {"a/b/c.tar.gz", "c.tar.gz"},  {"x\\..\\y.txt", "y.txt"},
                 {".bashrc", ".bashrc"}, {"../../etc/passwd", "passwd"}};
    for (const auto& c : first)
        EXPECT_EQ(freeAttachmentPath(d, attachmentBaseName(c.sent), taken), d + "/" + c.lands)
            << c.sent;
    touch("c.tar.gz");
    touch(".bashrc");
    EXPECT_EQ(freeAttachmentPath(d, "c.tar.gz", taken), d + "/c.tar (2).gz");
    touch("c.tar (2).gz");
    EXPECT_EQ(freeAttachmentPath(d, "c.tar.gz", taken), d + "/c.tar (3).gz");
    // A leading dot starts no extension.
    EXPECT_EQ(freeAttachmentPath(d, ".bashrc", taken), d + "/.bashrc (2)");
    // Only the first 999 are tried.
    EXPECT_EQ(freeAttachmentPath(d, "x", [](const QString&) { return true; }), d + "/x (999)");
}

TEST(RoomRoots, PreferenceFiles) {
    QTemporaryDir app, home;
    const QByteArray appPath = app.path().toUtf8(), homePath = home.path().toUtf8();
    EnvGuard a("CORVANE_APP_DIR", &appPath), h("HOME", &homePath);
    FolderRootPrefs roots;
    auto& rooms = roots.rooms;
    auto& pub = roots.publicHost;
    QString email = "me@x.io";
    rooms.setEmailSource([&] { return email; });
    struct Case {
        const char* file;
        QString want;
    } cases[] = {
        {nullptr, home.path() + "/corvane/me@x.io"},
        {R"({"root":"/chosen"})", home.path() + "/corvane/me@x.io"},
        {R"({"root":"/chosen","v":1})", home.path() + "/corvane/me@x.io"},
        {R"({"root":"/chosen","v":"2"})", home.path() + "/corvane/me@x.io"},
        {R"({"root":"/chosen","v":2.5})", home.path() + "/corvane/me@x.io"},
        {R"({"root":"  /chosen ","v":2})", "/chosen"},
        {R"({"root":"  ","v":3})", home.path() + "/corvane/me@x.io"},
        {"not json", home.path() + "/corvane/me@x.io"},
    };
    for (const auto& c : cases) {
        QFile::remove(app.path() + "/xiltalk_root.json");
        if (c.file) {
            QFile f(app.path() + "/xiltalk_root.json");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.file);
        }
        rooms.reset();
        pub.reset();
        EXPECT_EQ(rooms.current().value_or("none"), c.want) << (c.file ? c.file : "no file");
    }
    // The default is never written.
    QFile::remove(app.path() + "/xiltalk_root.json");
    rooms.reset();
    ASSERT_TRUE(rooms.current());
    EXPECT_FALSE(QFile::exists(app.path() + "/xiltalk_root.json"));

    // Before sign-in there is no room root.
    email.clear();
    rooms.reset();
    EXPECT_FALSE(rooms.current());

    rooms.save(" /saved ");
    QFile saved(app.path() + "/xiltalk_root.json");
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), R"({"root":"/saved","v":2})");
    EXPECT_FALSE(QFile::permissions(saved.fileName()) &
                 (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther));
    rooms.reset();
    EXPECT_EQ(*rooms.current(), "/saved");

    pub.save("/pub");
    pub.reset();
    EXPECT_EQ(pub.current(), "/pub");
    QFile::remove(app.path() + "/public_host_root.json");
    {
        EnvGuard noHome("HOME", nullptr);
        pub.reset();
        EXPECT_EQ(pub.current(), "./corvane");
    }
    pub.reset();
    rooms.reset();
    rooms.setEmailSource({});
}

}  // namespace
}  // namespace room_paths_test
