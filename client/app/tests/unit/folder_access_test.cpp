// The folder access store and the room share registry: their file, keys, payloads and
// revisions; and the folder-access message built from them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>

#include "chat/folders/room_paths.h"
#include "share/folder_access.h"
#include "share/folder_acl_store.h"
#include "share/room_share_registry.h"
#include "testutil.h"
#include "util/overlay_address.h"

namespace {

using vq::app::FolderAclStore;
using vq::app::RoomShareInfo;
using vq::app::RoomShareRegistry;
using Json = nlohmann::ordered_json;

class FolderAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = QString::fromStdString(tmp.path().string());
        qputenv("CORVANE_APP_DIR", dir.toUtf8());
    }
    void write(const QByteArray& bytes) {
        QFile f(dir + "/folder_acl.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray read() {
        QFile f(dir + "/folder_acl.json");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    vq::test::TempDir tmp;
    QString dir;
};

TEST_F(FolderAccess, FileForms) {
    struct Case {
        const char* file;
        const char* acl;
        const char* files;
    } cases[] = {
        {R"({"Docs": [1, 2]})", R"([{"share":"Docs","accounts":[1,2]}])", "[]"},
        {R"({"shares": {"B": [3, 1.9, "x"], "A": [2]}, "files": {"4": ["A/x", 5], "z": ["B/y"]}})",
         R"([{"share":"B","accounts":[1,3]},{"share":"A","accounts":[2]}])",
         R"([{"account":4,"paths":["A/x"]}])"},
        {R"({"shares": [1], "Docs": [7], "files": 3})", R"([{"share":"Docs","accounts":[7]}])",
         "[]"},
        {"not json", "[]", "[]"},
        {"[1, 2]", "[]", "[]"},
    };
    for (const auto& c : cases) {
        FolderAclStore s;
        write(c.file);
        s.load();
        EXPECT_EQ(s.aclPayload().dump(), c.acl) << c.file;
        EXPECT_EQ(s.fileAclPayload().dump(), c.files) << c.file;
    }
}

TEST_F(FolderAccess, ChangesAndTheirRevisions) {
    FolderAclStore s;
    s.load();
    EXPECT_TRUE(s.loaded());
    EXPECT_EQ(FolderAclStore::normalizeRel("a\\b/./c//"), "a/b/c");
    EXPECT_EQ(FolderAclStore::normalizeRel("../x"), "../x");
    EXPECT_EQ(FolderAclStore::fileKey("Docs", "/a//b"), "Docs/a/b");

    s.setAllowed("Docs", {2, 1});
    s.setAllowed("Pics", {5});
    s.setAllowed("Docs", {2, 1});  // the same set still counts as a change
    EXPECT_EQ(s.revision(), 3);
    EXPECT_EQ(s.aclPayload().dump(),
              R"([{"share":"Docs","accounts":[1,2]},{"share":"Pics","accounts":[5]}])");
    s.setAllowed("Docs", {});
    EXPECT_EQ(s.aclPayload().dump(), R"([{"share":"Pics","accounts":[5]}])");
    EXPECT_TRUE(s.allowed("Docs").empty());

    const qint64 before = s.revision();
    s.addFile("Docs", 9, ".");
    s.addFile("Docs", 9, "");
    EXPECT_EQ(s.revision(), before);
    s.addFile("Docs", 9, "b.txt");
    s.addFile("Docs", 9, "a/./x.txt");
    s.addFile("Docs", 9, "b.txt");
    EXPECT_EQ(s.revision(), before + 2);
    EXPECT_EQ(s.fileAclPayload().dump(),
              R"([{"account":9,"paths":["Docs/a/x.txt","Docs/b.txt"]}])");
    s.removeFiles(9, {"Docs/none"});
    s.removeFiles(8, {"Docs/b.txt"});
    EXPECT_EQ(s.revision(), before + 2);
    s.removeFiles(9, {"Docs/b.txt", "Docs/a/x.txt"});
    EXPECT_EQ(s.revision(), before + 3);
    EXPECT_EQ(s.fileAclPayload().dump(), "[]");

    // What was saved reads back the same, from a private file.
    s.addFile("Pics", 3, "p.png");
    EXPECT_EQ(read().toStdString(), R"({"shares":{"Pics":[5]},"files":{"3":["Pics/p.png"]}})");
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/folder_acl.json").toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    FolderAclStore again;
    again.load();
    EXPECT_EQ(again.aclPayload(), s.aclPayload());
    EXPECT_EQ(again.fileAclPayload(), s.fileAclPayload());
}

TEST_F(FolderAccess, LoadsOncePerRun) {
    write(R"({"Docs": [1]})");
    FolderAclStore s;
    s.load();
    write(R"({"Other": [2]})");
    s.load();
    EXPECT_EQ(s.aclPayload().dump(), R"([{"share":"Docs","accounts":[1]}])");
}

// The message bounds every share another account may write: each member folder (a
// share open to every member beside its member) with its quota, the floor and the
// folder's own records kept, whether or not a folder was made in this run; each room
// share open to another account with the room quota and the floor; each other share
// open to one with the floor alone. A share nobody else opens has no bounds.
TEST_F(FolderAccess, TheMessageBoundsEveryShareAnotherAccountWrites) {
    write(
        R"({"shares": {"Docs": [7], "bob@x.test": [77, 4294967295], "amy@x.test": [4294967295]}})");
    FolderAclStore s;
    s.load();
    RoomShareRegistry rooms;
    rooms.set("Plans-share", RoomShareInfo{"Plans", "owner", "mac-a", {77}, ""});
    rooms.set("Alone-share", RoomShareInfo{"Alone", "owner", "mac-a", {}, ""});
    vq::app::coordinator::DeviceShareGrant g;
    g.granteeIpv4 = "100.64.0.20";
    g.granteeAccountId = 77;
    vq::app::coordinator::DeviceShareGrant unplaced;
    unplaced.granteeIpv4 = "0.0.0.0";
    const Json msg = vq::app::folderAccessMessage({g, unplaced}, s, rooms, {});
    std::vector<std::string> keys;
    for (auto it = msg.begin(); it != msg.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"guest_addrs", "addr_accounts", "acl", "files",
                                              "rooms", "limits"}));
    EXPECT_EQ(msg["guest_addrs"].dump(), R"(["100.64.0.20"])");
    EXPECT_EQ(
        msg["limits"].dump(),
        R"([{"share":"bob@x.test","quota":4294967296,"min_free":10737418240,"kept":[".corvane"]},)"
        R"({"share":"amy@x.test","quota":4294967296,"min_free":10737418240,"kept":[".corvane"]},)"
        R"({"share":"Plans-share","quota":4294967296,"min_free":10737418240,"kept":[]},)"
        R"({"share":"Docs","quota":0,"min_free":10737418240,"kept":[]}])");
    EXPECT_EQ(vq::app::rooms::MemberFolder::privateDirFor("/pub/bob@x.test"),
              "/pub/bob@x.test/" + vq::app::GuestShareLimits{}.kept.front());
    // Closed to others: a member's folder no longer open to any member, a room without
    // other accounts, a folder no longer shared. The bounds the options give are sent.
    s.setAllowed("amy@x.test", {});
    s.setAllowed("Docs", {});
    rooms.set("Plans-share", RoomShareInfo{"Plans", "owner", "mac-a", {}, ""});
    vq::app::GuestShareLimits small;
    small.memberQuota = 1024;
    small.minFree = 2048;
    EXPECT_EQ(vq::app::folderAccessMessage({}, s, rooms, small)["limits"].dump(),
              R"([{"share":"bob@x.test","quota":1024,"min_free":2048,"kept":[".corvane"]}])");
}

TEST(RoomShares, RevisionRisesOnlyOnChange) {
    RoomShareRegistry r;
    RoomShareInfo info{"Room", "host", "mac-a", {3, 1}, ""};
    r.set("", info);
    EXPECT_EQ(r.revision(), 0);
    r.set("room-1", info);
    EXPECT_EQ(r.revision(), 1);
    RoomShareInfo reordered{"Room", "host", "mac-a", {1, 3}, ""};
    r.set("room-1", reordered);
    EXPECT_EQ(r.revision(), 1);
    r.set("room-1", RoomShareInfo{"Room", "host", "mac-a", {1, 3}, "parent"});
    EXPECT_EQ(r.revision(), 2);
    r.set("room-0", info);
    EXPECT_EQ(
        r.payload().dump(),
        R"([{"share":"room-1","room":"Room","host":"host","device":"mac-a","accounts":[1,3],"parent":"parent"},)"
        R"({"share":"room-0","room":"Room","host":"host","device":"mac-a","accounts":[1,3],"parent":""}])");
}

}  // namespace
