// A public host's member folders as other accounts reach them, in this test's private
// namespace: the room host server over the chat room service, and the share server of
// the real core library (loaded as the app loads it) serving the folders the service
// shares, with the folder-access message the app builds from its folder access store.
// Every caller speaks from the overlay address its vid gives (all on loopback); the
// grants are a hand-set list, as the room host's own tests keep it.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/statvfs.h>

#include "chat/chat_service.h"
#include "chat/files/attachments.h"
#include "chat/folders/room_paths.h"
#include "chat/folders/root_prefs.h"
#include "chat/places_port.h"
#include "chat/shares/room_shares.h"
#include "chat/shares/share_core.h"
#include "chat/tests/chat_test_fakes.h"
#include "ffi/mesh_core_bindings.h"
#include "netns.h"
#include "overlay_on_lo.h"
#include "qt_testutil.h"
#include "room_host/chat_host_server.h"
#include "room_host_call.h"
#include "root/chat_wiring.h"
#include "share/folder_access.h"
#include "share/folder_acl_store.h"
#include "share/room_share_registry.h"
#include "util/app_time.h"
#include "util/json_fields.h"
#include "util/overlay_address.h"

namespace member_share_test {
namespace {

using namespace vq::app;
using vq::test::qtRun;
using vq::test::qtWaitFor;

constexpr qint64 kHostVid = 9;
constexpr qint64 kB = 310;       // b@example.test, account 77, with the AI engine
constexpr qint64 kC = 311;       // c@example.test, account 78, with the AI engine
constexpr qint64 kMirror = 312;  // a device of this account
constexpr qint64 kKiB = 1024;

// The device's shares as the app keeps them, over the real core library: registered
// and listed through its calls, opened through the folder access store, and handed over
// as the folder-access message the app builds.
class LibraryPlaces final : public ChatPlacesPort {
  public:
    LibraryPlaces(MacosNative& native, vq::test::FakeChatCore& core)
        : native_(native), core_(core) {}

    GuestShareLimits limits;
    FolderAclStore acl;
    RoomShareRegistry rooms;

    QList<PlaceShare> shares() const override { return list_; }
    QCoro::Task<> registerShare(QString path, QString origin) override {
        const Json req{{"path", path.toStdString()},
                       {"peers", "account"},
                       {"listen", ""},
                       {"user", ""},
                       {"pass", ""},
                       {"origin", origin.toStdString()}};
        const Json answer =
            Json::parse(native_.shareRegister(QString::fromStdString(req.dump())).toStdString());
        if (!answer.value("ok", false))
            throw std::runtime_error("share_register failed: " +
                                     answer.value("error", std::string()));
        co_await refreshShares();
    }
    QCoro::Task<> removeShare(QString path) override {
        native_.shareRemove(QString::fromStdString(Json{{"path", path.toStdString()}}.dump()));
        co_await refreshShares();
    }
    QCoro::Task<> refreshShares() override {
        const Json answer = Json::parse(native_.shareList().toStdString());
        list_.clear();
        for (const auto& s : answer.value("shares", Json::array()))
            list_.append({QString::fromStdString(s.value("path", "")),
                          QString::fromStdString(s.value("name", "")),
                          QString::fromStdString(s.value("origin", ""))});
        co_return;
    }
    std::set<qint64> shareAccounts(const QString& name) override {
        acl.load();
        return acl.allowed(name);
    }
    void setShareAccounts(const QString& name, const std::set<qint64>& ids) override {
        acl.load();
        acl.setAllowed(name, ids);
    }
    QCoro::Task<> pushFolderAcl() override {
        acl.load();
        const auto grants = core_.own ? core_.own->shares : QList<coordinator::DeviceShareGrant>();
        native_.talkSetFolderAcl(
            QString::fromStdString(folderAccessMessage(grants, acl, rooms, limits).dump()));
        co_return;
    }
    std::optional<QString> talkRoot() const override { return std::nullopt; }
    QCoro::Task<> registerTalkProject(QString, QString, QString, QString, QString, QString,
                                      QString) override {
        co_return;
    }
    QCoro::Task<std::optional<qint64>> fetchAccountAiHost(qint64) override {
        co_return std::nullopt;
    }
    QCoro::Task<bool> setAccountAiHost(qint64, qint64,
                                       std::function<void(const QString&)>) override {
        co_return false;
    }

  private:
    MacosNative& native_;
    vq::test::FakeChatCore& core_;
    QList<PlaceShare> list_;
};

// The share core the room service registers room shares through, over the same
// places: the library's shares, the folder access store and the room share registry.
class LibraryShareCore final : public ChatShareCore {
  public:
    explicit LibraryShareCore(LibraryPlaces& places) : places_(places) {}
    QList<LocalFolderShare> shares() const override {
        QList<LocalFolderShare> out;
        for (const auto& s : places_.shares()) out.append({s.name, s.path, false, s.origin});
        return out;
    }
    QCoro::Task<> refreshShares() override { return places_.refreshShares(); }
    QCoro::Task<> registerShare(QString path, QString origin) override {
        return places_.registerShare(std::move(path), std::move(origin));
    }
    QCoro::Task<> removeShare(QString path) override {
        return places_.removeShare(std::move(path));
    }
    void loadAcl() override { places_.acl.load(); }
    std::set<qint64> allowedAccounts(const QString& share) const override {
        return places_.acl.allowed(share);
    }
    void clearAllowed(const QString& share) override { places_.acl.setAllowed(share, {}); }
    void addFileGrant(const QString& share, qint64 account, const QString& rel) override {
        places_.acl.addFile(share, account, rel);
    }
    void removeFileGrants(qint64 account, const QList<QString>& keys) override {
        places_.acl.removeFiles(account, keys);
    }
    QString fileKey(const QString& share, const QString& rel) const override {
        return FolderAclStore::fileKey(share, rel);
    }
    QCoro::Task<> pushFolderAcl() override { return places_.pushFolderAcl(); }
    std::optional<RoomShareEntry> roomShare(const QString& name) const override {
        return roomShareEntry(places_.rooms, name);
    }
    bool setRoomShare(const QString& name, const RoomShareEntry& e) override {
        return setRoomShareEntry(places_.rooms, name, e);
    }
    qint64 roomShareRevision() const override { return places_.rooms.revision(); }
    // Every member here holds a grant already: nobody is invited.
    QCoro::Task<std::optional<QString>> issueRoomInviteToken(qint64, qint64, qint64,
                                                             QString) override {
        co_return std::nullopt;
    }
    QCoro::Task<bool> redeemRoomInviteToken(qint64, QString) override { co_return false; }

  private:
    LibraryPlaces& places_;
};

struct Dav {
    int status = 0;
    QByteArray body;
};

class MemberShare : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(vq::test::overlayOnLoopback({kHostVid, kB, kC, kMirror}));
    }
    static void TearDownTestSuite() { vq::test::name_tunnel_interfaces(""); }

    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        QDir().mkpath(tmp.path() + "/appdir/core");
        native = MacosNative::load();
        native->setLogFile(tmp.path() + "/appdir/dax_log.txt");
        native->talkInit(tmp.path() + "/appdir/core");
        places = std::make_unique<LibraryPlaces>(*native, core);
        roots.publicHost.reset();
        roots.publicHost.save(tmp.path() + "/pub");
        core.vidValue = kHostVid;
        core.own = vq::test::listedDevice(kHostVid, std::nullopt);
        core.own->shares = {vq::test::shareGrantTo(kB, 24, 77, "b@example.test"),
                            vq::test::shareGrantTo(kC, 24, 78, "c@example.test")};
        core.others = {vq::test::listedDevice(kMirror, std::nullopt),
                       vq::test::listedDevice(kB, 77), vq::test::listedDevice(kC, 78)};
        start();
        ChatThread room("1700000000000_aaaa", "Plans", 1,
                        {ChatMessage(ChatRole::user, "first", 1)});
        room.isRoom = true;
        room.members = {"owner@example.test"};
        ASSERT_TRUE(qtRun(svc->importThread(room.toJson())));
    }
    void start() {
        svc =
            std::make_unique<ChatService>(time, ChatService::Options{tmp.path() + "/app", &roots});
        svc->wire(&core, &starter, nullptr, &ai);
        svc->wirePlaces(places.get(), nullptr);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
    }
    void stop() {
        core.vidValue.reset();
        qtRun(svc->ensureServerForOverlay({}));
        qtRun(svc->settle(), 5000);
        svc.reset();
        core.vidValue = kHostVid;
    }
    void TearDown() override {
        if (svc) stop();
        roots.publicHost.reset();
    }

    std::unique_ptr<vq::test::RawCall> call(qint64 from, const QByteArray& method,
                                            const QByteArray& target, const QByteArray& body = {}) {
        return vq::test::callRoomHost(ulaForVid(from), ulaForVid(kHostVid), method, target, body);
    }
    // The member folder of a caller, as "/memberdir" gives it (made and shared then).
    QString memberDir(qint64 from) {
        auto r = call(from, "GET", "/memberdir");
        EXPECT_EQ(r->status(), 200) << r->body().toStdString();
        return QString::fromStdString(r->json().value("share", std::string()));
    }
    // One WebDAV request to the share server on the host's overlay address.
    Dav dav(qint64 from, const QString& method, const QString& path, QStringList extra = {}) {
        const QString host = "[" + QHostAddress(ulaForVid(kHostVid)).toString() + "]:9800";
        const QString out = tmp.path() + "/curl.out";
        QFile::remove(out);
        QStringList args = {"-s",           "-g", "-o",   out,           "-w",
                            "%{http_code}", "-X", method, "--interface", ulaForVid(from)};
        // A copy's or move's last word is its destination.
        if (method == "COPY" || method == "MOVE")
            args << "-H"
                 << "Destination: http://" + host + extra.takeLast();
        args << extra << "http://" + host + path;
        auto r = vq::test::qtRunProcess("/usr/bin/curl", args);
        QFile f(out);
        f.open(QIODevice::ReadOnly);
        return Dav{r.out.trimmed().toInt(), f.readAll()};
    }
    // A write of a guest, once its folder has been counted (until then it waits: 503).
    Dav write(qint64 from, const QString& method, const QString& path, QStringList extra = {}) {
        Dav d;
        EXPECT_TRUE(qtWaitFor([&] {
            d = dav(from, method, path, extra);
            return d.status != 503;
        }));
        return d;
    }
    // The bytes of the files in a folder, all the way down.
    static qint64 filesIn(const QString& dir) {
        qint64 n = 0;
        QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) n += QFileInfo(it.next()).size();
        return n;
    }
    // B's writes of 100 KiB files into `at` until one is refused: the last answer, and
    // how many were taken.
    std::pair<Dav, int> fill(const QString& at) {
        Dav last;
        int written = 0;
        for (int i = 0; i < 20; ++i) {
            last = write(kB, "PUT", at + "/f" + QString::number(i), {"--data-binary", hundred()});
            if (last.status != 201) break;
            ++written;
        }
        return {last, written};
    }
    struct Step {
        qint64 from;
        const char* method;
        QString path;
        QStringList extra;
        int status;
    };
    void expectSteps(std::initializer_list<Step> steps) {
        for (const auto& c : steps) {
            const Dav d = write(c.from, c.method, c.path, c.extra);
            EXPECT_EQ(d.status, c.status)
                << c.method << " " << c.path.toStdString() << ": " << d.body.toStdString();
            if (c.status == 507) {
                EXPECT_TRUE(d.body.contains("insufficient storage")) << d.body.toStdString();
            }
        }
    }
    // Whether uploads or copies under way were left in a folder.
    static bool partsLeftIn(const QString& folder) {
        QDirIterator parts(folder, {".vq-put-*"}, QDir::AllEntries | QDir::Hidden,
                           QDirIterator::Subdirectories);
        return parts.hasNext();
    }
    // A floor one GiB above what the disk of `path` has free now.
    static qint64 floorAboveFree(const QString& path) {
        struct statvfs v {};
        EXPECT_EQ(::statvfs(path.toUtf8().constData(), &v), 0);
        constexpr qint64 kGiB = 1024 * 1024 * kKiB;
        return (qint64(v.f_bavail) * qint64(v.f_frsize) / kGiB + 1) * kGiB;
    }
    QString hundred() {
        const QString path = tmp.path() + "/hundred.bin";
        QFile f(path);
        if (!f.exists() && f.open(QIODevice::WriteOnly)) f.write(QByteArray(100 * kKiB, 'h'));
        return "@" + path;
    }

    QTemporaryDir tmp;
    vq::test::EnvGuard appDir{"CORVANE_APP_DIR", tmp.path().toUtf8() + "/appdir"};
    std::unique_ptr<MacosNative> native;
    std::unique_ptr<LibraryPlaces> places;
    ManualAppTime time;
    vq::test::FakeChatCore core;
    vq::test::RecordingAi ai;
    ChatHostStarter starter;
    rooms::FolderRootPrefs roots;
    std::unique_ptr<ChatService> svc;
};

// B writes into its member folder until the folder's quota is used: 507, nothing of the
// refused writes left. The owner's writes are still served, there and in its rooms, and
// C's folder counts apart. Under the disk's floor B is refused and the owner served.
TEST_F(MemberShare, AMembersFolderHoldsItsWritesToItsQuota) {
    places->limits.memberQuota = 1024 * kKiB;
    const QString b = memberDir(kB);
    ASSERT_EQ(b, "b@example.test");
    const QString folder = tmp.path() + "/pub/b@example.test";
    const auto [last, written] = fill("/" + b);
    EXPECT_EQ(last.status, 507);
    EXPECT_TRUE(last.body.contains("this folder holds at most 1 MiB")) << last.body.toStdString();
    EXPECT_GE(written, 5);
    EXPECT_LE(filesIn(folder), 1024 * kKiB);
    EXPECT_FALSE(QFile::exists(folder + "/f" + QString::number(written)));
    expectSteps({
        {kB,
         "PUT",
         "/" + b + "/chunked",
         {"-H", "Transfer-Encoding: chunked", "--data-binary", hundred()},
         507},
        {kB, "COPY", "/" + b + "/f0", {"/" + b + "/copy"}, 507},
        {kMirror, "PUT", "/" + b + "/owner.bin", {"--data-binary", hundred()}, 201},
        {kB, "PUT", "/" + b + "/after", {"--data-binary", "x"}, 507},
    });
    EXPECT_FALSE(QFile::exists(folder + "/chunked"));
    EXPECT_FALSE(QFile::exists(folder + "/copy"));
    EXPECT_FALSE(partsLeftIn(folder));
    // The owner's post in its room is stored as ever; C's folder counts on its own.
    EXPECT_EQ(call(kMirror, "POST", "/message?id=1700000000000_aaaa",
                   R"({"text":"still here","sender":"owner@example.test"})")
                  ->status(),
              200);
    const QString c = memberDir(kC);
    EXPECT_EQ(write(kC, "PUT", "/" + c + "/mine", {"--data-binary", hundred()}).status, 201);

    // The disk's floor, one GiB above what is free now: B is refused, the owner served.
    places->limits.memberQuota = 0;
    places->limits.minFree = floorAboveFree(folder);
    ASSERT_TRUE(qtRun(places->pushFolderAcl()));
    const Dav floor = write(kB, "PUT", "/" + b + "/small", {"--data-binary", "x"});
    EXPECT_EQ(floor.status, 507);
    EXPECT_TRUE(floor.body.contains("the host keeps")) << floor.body.toStdString();
    EXPECT_EQ(write(kMirror, "PUT", "/" + b + "/owner2", {"--data-binary", "x"}).status, 201);
}

// A room's share, made, registered and opened to the room's members as the room service
// does it, served by the real library: B, a member, writes until the share's quota is
// used (507) and nothing of the refused writes is left; the owner's devices are still
// served. Under the disk's floor B is refused and the owner served. A folder the user
// shares with C keeps the floor as well.
TEST_F(MemberShare, ARoomShareHoldsItsMembersWritesToItsQuota) {
    LibraryShareCore shareCore(*places);
    FileHooks hooks(&shareCore);
    svc->setHooks(&hooks);
    struct Unhook {
        ChatService* s;
        ~Unhook() { s->setHooks(nullptr); }
    } unhook{svc.get()};
    places->limits.roomQuota = 1024 * kKiB;
    ChatThread t("1700000000001_bbbb", "Team", 1, {});
    t.isRoom = true;
    t.folder = tmp.path() + "/rooms/Team";
    ASSERT_TRUE(QDir().mkpath(*t.folder));
    t.members = {"owner@example.test", "b@example.test"};
    ASSERT_TRUE(qtRun(svc->importThread(t.toJson())));
    const auto made = *qtRun(ensureRoomShareFolder(*svc, svc->findThread(t.id)));
    ASSERT_TRUE(made);
    const QString folder = *made;
    const QString share = "/" + QFileInfo(folder).fileName();
    ASSERT_EQ(share, "/Team-share");

    const auto [last, written] = fill(share);
    EXPECT_EQ(last.status, 507);
    EXPECT_TRUE(last.body.contains("this folder holds at most 1 MiB")) << last.body.toStdString();
    EXPECT_GE(written, 5);
    EXPECT_LE(filesIn(folder), 1024 * kKiB);
    expectSteps({
        {kB,
         "PUT",
         share + "/chunked",
         {"-H", "Transfer-Encoding: chunked", "--data-binary", hundred()},
         507},
        {kB, "COPY", share + "/f0", {share + "/copy"}, 507},
        {kMirror, "PUT", share + "/owner.bin", {"--data-binary", hundred()}, 201},
        {kB, "GET", share + "/owner.bin", {}, 200},
        {kB, "PUT", share + "/after", {"--data-binary", "x"}, 507},
    });
    for (const char* name : {"/chunked", "/copy", "/after"})
        EXPECT_FALSE(QFileInfo::exists(folder + name)) << name;
    EXPECT_FALSE(partsLeftIn(folder));

    // The disk's floor, one GiB above what is free now: B is refused, the owner served;
    // and C in a folder the user shares with it.
    const QString mine = tmp.path() + "/mine";
    ASSERT_TRUE(QDir().mkpath(mine));
    ASSERT_TRUE(qtRun(places->registerShare(mine, "user")));
    places->setShareAccounts("mine", {78});
    places->limits.roomQuota = 0;
    places->limits.minFree = floorAboveFree(folder);
    ASSERT_TRUE(qtRun(places->pushFolderAcl()));
    const QStringList x = {"--data-binary", "x"};
    expectSteps({
        {kB, "PUT", share + "/small", x, 507},
        {kMirror, "PUT", share + "/owner2", x, 201},
        {kC, "PUT", "/mine/c.txt", x, 507},
        {kMirror, "PUT", "/mine/owner.txt", x, 201},
    });
    EXPECT_TRUE(write(kC, "PUT", "/mine/c.txt", x).body.contains("the host keeps"));
    places->limits.minFree = 0;
    ASSERT_TRUE(qtRun(places->pushFolderAcl()));
    EXPECT_EQ(write(kC, "PUT", "/mine/c.txt", {"--data-binary", "x"}).status, 201);
    EXPECT_EQ(write(kB, "PUT", share + "/small", {"--data-binary", "x"}).status, 201);
}

// C writes a record under the id of B's room into its own store through the share (its
// folders first), moves or copies one there: refused, as every change of the host's
// records is. After a restart
// of the host, the owner's device reads the room a route made in B's store.
TEST_F(MemberShare, ARecordWrittenThroughTheShareShadowsNoRoom) {
    auto made = call(kB, "POST", "/new", R"({"room":true,"title":"B's room"})");
    ASSERT_EQ(made->status(), 200);
    const QString id = QString::fromStdString(made->json()["id"].get<std::string>());
    auto holder = qtRun(svc->guestStoreHoldingRoom(id));
    ASSERT_TRUE(holder && *holder);
    ASSERT_TRUE(qtRun((*holder)->addRoomMember(id, "owner@example.test", 42)));

    const QString c = memberDir(kC);
    ASSERT_EQ(c, "c@example.test");
    const QString records = ".corvane/chat/chat_threads/";
    const QByteArray forged = QByteArray::fromStdString(Json{
        {"id", id.toStdString()},
        {"title", "C's copy"},
        {"room", true},
        {"seq", 99},
        {"members", {"owner@example.test", "c@example.test"}},
        {"messages", Json::array()}}.dump());
    QFile body(tmp.path() + "/forged.json");
    ASSERT_TRUE(body.open(QIODevice::WriteOnly));
    body.write(forged);
    body.close();
    const QString file = "@" + body.fileName();
    ASSERT_EQ(write(kC, "PUT", "/" + c + "/" + id + ".json", {"--data-binary", file}).status, 201);
    const struct {
        const char* method;
        QString path;
        QStringList extra;
    } refused[] = {
        // C's store keeps no room yet: its folders come first.
        {"MKCOL", ".corvane/chat", {}},
        {"MKCOL", ".corvane/chat/chat_threads", {}},
        {"PUT", records + id + ".json", {"--data-binary", file}},
        {"MOVE", id + ".json", {"/" + c + "/" + records + id + ".json"}},
        {"COPY", id + ".json", {"/" + c + "/" + records + id + ".json"}},
    };
    for (const auto& r : refused) {
        const Dav d = write(kC, r.method, "/" + c + "/" + r.path, r.extra);
        EXPECT_EQ(d.status, 403) << r.method << " " << r.path.toStdString();
        EXPECT_TRUE(d.body.contains("kept by the host")) << d.body.toStdString();
    }
    const QString cRecords = tmp.path() + "/pub/c@example.test/" + records;
    EXPECT_FALSE(QFile::exists(cRecords + id + ".json"));

    stop();
    start();
    auto read = call(kMirror, "GET", ("/thread?id=" + id).toUtf8());
    EXPECT_EQ(read->status(), 200);
    EXPECT_TRUE(read->body().contains("B's room")) << read->body().toStdString();
    EXPECT_FALSE(read->body().contains("C's copy"));
    auto found = qtRun(svc->guestStoreHoldingRoom(id));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->guestOwnerEmail(), "b@example.test");
}

}  // namespace
}  // namespace member_share_test
