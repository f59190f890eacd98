// The My Cloud page's and the backup screen's backend as the app builds it, over real
// parts in this test's own network namespace: the application state with the core
// library (shares, folder access), the chat room service bound to an account whose rooms
// live in a temporary folder, the folder access store, and the real backup agent
// (corvane_vudavir --backup-agent) on 127.0.0.1:17901. Only the file manager that
// "Open" starts is a stand-in.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "chat/chat_service.h"
#include "chat_store.h"
#include "coord_fixture.h"
#include "core/app_state.h"
#include "core/url_opener.h"
#include "i18n/tr.h"
#include "root/app_services.h"
#include "share/folder_acl_store.h"
#include "ui/cloud/app_cloud_backend.h"
#include "ui/cloud/backup_section.h"
#include "ui/cloud/cloud_texts.h"
#include "ui/cloud/received_backups_view.h"
#include "ui/cloud/share_folder_widgets.h"
#include "ui/cloud/share_section.h"
#include "ui/home/shell_nav.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "ui/vq_label.h"
#include "ui/vq_toast.h"
#include "ui/vq_ui_kit.h"

namespace {

using vq::app::ChatThread;
using vq::app::cloud::AppCloudBackend;
using vq::app::cloud::ShareSection;
using vq::test::qtRun;
using vq::test::qtWaitFor;
namespace sc = vq::app::service_client;

constexpr qint64 kAccount = 7;

// The file manager: what it was asked to open.
class RecordingOpener final : public vq::app::UrlOpener {
  public:
    QList<QUrl> opened;
    bool open(const QUrl& url) override {
        opened.append(url);
        return true;
    }
};

// A WebDAV target on port 9800 of `address` that reads each request's head and answers
// it a byte every 2 s, as long as the client stays.
class TricklingTarget {
  public:
    explicit TricklingTarget(const char* address) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9800);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        bound_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 ::listen(listen_, 8) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~TricklingTarget() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    bool bound() const { return bound_; }

  private:
    void run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, size_t(n));
            }
            const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
            for (char c : answer) {
                if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
                for (int i = 0; i < 20 && !stop_; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (stop_) break;
            }
            ::close(fd);
        }
    }
    int listen_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool agentAnswers() {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, sc::kAgentPort);
    const bool ok = s.waitForConnected(200);
    s.abort();
    return ok;
}

ChatThread roomAt(const QString& id, const QString& title, const QString& folder) {
    ChatThread t(id, title, 1'741'359'000, {});
    t.isRoom = true;
    t.folder = folder;
    return t;
}

QString sorted(QStringList items) {
    items.sort();
    return items.join(u'|');
}

class CloudBackendTest : public vq::test::AppDirFixture {
  protected:
    void SetUp() override {
        AppDirFixture::SetUp();
        vq::setCurrentLang(vq::AppLang::en);
        vq::setVqToastObserver([this](const QString& text, bool) { toasts.append(text); });
        rooms = appDir + QStringLiteral("/rooms");
        QDir().mkpath(rooms + QStringLiteral("/Alpha/Alpha-share"));
        ASSERT_NO_FATAL_FAILURE(vq::home::test::writeChatStore(
            appDir, kAccount,
            {roomAt(QStringLiteral("1741000000000_alpha"), QStringLiteral("Alpha"),
                    rooms + QStringLiteral("/Alpha"))}));
        vq::app::AppServices::Options o;
        o.time = &time;
        o.state.tickInterval = std::chrono::hours(1);
        services = std::make_unique<vq::app::AppServices>(o);
        services->native().setLogFile(appDir + QStringLiteral("/dax_log.txt"));
        ASSERT_TRUE(qtRun(services->state().initTalk()));
        ASSERT_TRUE(qtRun(services->chat().bindAccount(kAccount)));
        ASSERT_TRUE(services->chat().loaded());
        AppCloudBackend::Parts parts;
        parts.opener = opener;
        parts.alwaysActive = true;
        backend = std::make_shared<AppCloudBackend>(services->state(), services->chat(),
                                                    services->daemon(), section, parts);
    }
    void TearDown() override {
        vq::setVqToastObserver({});
        window.reset();
        backend.reset();
        if (services) {
            qtRun(services->chat().settle());
            qtRun(services->state().settle());
        }
        services.reset();
        if (agent) {
            agent->kill();
            agent->waitForFinished(5000);
        }
        AppDirFixture::TearDown();
    }
    // The backup agent of this test's own folders.
    void startAgent() {
        const QString dir = QString::fromStdString((tmp / "agent").string());
        QDir().mkpath(dir + QStringLiteral("/log"));
        agent = std::make_unique<QProcess>();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("CORVANE_LOG_DIR"), dir + QStringLiteral("/log"));
        env.insert(QStringLiteral("CORVANE_AGENT_DIR"), dir + QStringLiteral("/state"));
        env.insert(QStringLiteral("CORVANE_DAEMON_DIR"), dir + QStringLiteral("/daemon"));
        agent->setProcessEnvironment(env);
        agent->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        agent->setStandardOutputFile(QProcess::nullDevice());
        agent->start(
            QString::fromStdString(vq::test::build_path("client/helper/corvane_vudavir").string()),
            {QStringLiteral("--backup-agent")});
        ASSERT_TRUE(agent->waitForStarted());
        ASSERT_TRUE(qtWaitFor(agentAnswers));
    }
    QStringList sharePaths() const {
        QStringList out;
        for (const auto& s : backend->snapshot().shares) out.append(s.path);
        return out;
    }
    QString folder(const QString& name) const {
        const QString path = appDir + u'/' + name;
        QDir().mkpath(path);
        return path;
    }
    int coreLogLines(const char* text) const {
        return int(vq::test::readFileBytes(appDir + QStringLiteral("/dax_log.txt")).count(text));
    }
    // The My Cloud page over the backend, in a window that shows its toasts.
    ShareSection* openPage() {
        window = std::make_unique<QWidget>();
        window->resize(1000, 900);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* page = new ShareSection(backend);
        layout->addWidget(page);
        vq::SnackHost::install(window.get());
        window->show();
        qtWaitFor([page] { return page->receivedBackups()->loaded(); });
        return page;
    }

    vq::test::QuickSleeps time;
    QString rooms;
    std::unique_ptr<vq::app::AppServices> services;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    vq::app::ShellSection section;
    std::shared_ptr<AppCloudBackend> backend;
    std::unique_ptr<QProcess> agent;
    std::unique_ptr<QWidget> window;
    QStringList toasts;
};

// Each operation of the backend changes what it is for; an operation that did nothing,
// or answered a constant, would leave its observation where it was.
TEST_F(CloudBackendTest, EveryOperationChangesWhatItIsFor) {
    ASSERT_NO_FATAL_FAILURE(startAgent());
    const QString docs = folder(QStringLiteral("Docs")), photos = folder(QStringLiteral("Photos"));
    const QString alpha = rooms + QStringLiteral("/Alpha");
    QString chosen;
    QSignalSpy shownChanged(backend.get(), &vq::app::cloud::ShareBackend::sectionShownChanged);
    struct Row {
        const char* op;
        std::function<QString()> observe;
        std::function<void()> act;
        QString want;
    };
    const QList<Row> rows{
        {"registerShare: the core library serves the folder",
         [&] { return sharePaths().join(u'|'); },
         [&] { ASSERT_TRUE(qtRun(backend->registerShare(docs, {}, {}))); }, docs},
        {"refreshShares: a share registered behind the page's back shows",
         [&] { return sorted(sharePaths()); },
         [&] {
             services->native().shareRegister(
                 QStringLiteral(R"({"path":")") + photos +
                 QStringLiteral(
                     R"(","peers":"account","listen":"","user":"","pass":"","origin":"user"})"));
             ASSERT_TRUE(qtRun(backend->refreshShares()));
         },
         sorted({docs, photos})},
        {"removeShare: the core library stops serving it", [&] { return sorted(sharePaths()); },
         [&] { ASSERT_TRUE(qtRun(backend->removeShare(photos))); }, docs},
        {"setAllowedAccounts: the folder access store keeps the accounts",
         [&] {
             QStringList ids;
             for (qint64 id : backend->allowedAccounts(QStringLiteral("Docs")))
                 ids.append(QString::number(id));
             return ids.join(u',') + u' ' +
                    QString::fromUtf8(vq::test::readFileBytes(appDir + "/folder_acl.json"))
                        .remove(QRegularExpression(QStringLiteral("\\s")));
         },
         [&] {
             backend->setAllowedAccounts(QStringLiteral("Docs"), {9, 5});
         },
         QStringLiteral(R"(5,9 {"shares":{"Docs":[5,9]},"files":{}})")},
        {"pushFolderAcl: the folder access reaches the core library",
         [&] { return QString::number(coreLogLines("folder access: ")); },
         [&] { ASSERT_TRUE(qtRun(backend->pushFolderAcl())); },
         QString::number(coreLogLines("folder access: ") + 1)},
        {"rooms: the chat room service's room folders",
         [&] {
             return sorted(backend->rooms().roomFolderPaths().values()) + u' ' +
                    (backend->rooms().isRoomSharePath(alpha + QStringLiteral("/Alpha-share"))
                         ? QStringLiteral("share")
                         : QStringLiteral("-"));
         },
         [] {}, sorted({alpha, alpha + QStringLiteral("/Alpha-share")}) + QStringLiteral(" share")},
        {"log: a line of the app's log",
         [&] {
             return QString::number(vq::test::readFileBytes(appDir + "/vq_client.log")
                                        .count("cloud backend says hello"));
         },
         [&] { backend->log(QStringLiteral("cloud backend says hello")); }, QStringLiteral("1")},
        {"openPath: the file manager is asked for the folder",
         [&] { return opener->opened.isEmpty() ? QString() : opener->opened.last().toString(); },
         [&] { backend->openPath(docs); }, QUrl::fromLocalFile(docs).toString()},
        {"chooseFolder: the folder chooser's choice", [&] { return chosen; },
         [&] {
             QWidget parent;
             parent.show();
             std::optional<QString> answer;
             bool done = false;
             auto pick = [](AppCloudBackend* b, QWidget* p, std::optional<QString>* out,
                            bool* end) -> QCoro::Task<> {
                 *out = co_await b->chooseFolder(p, QStringLiteral("Share this folder"));
                 *end = true;
             }(backend.get(), &parent, &answer, &done);
             QPointer<QFileDialog> dialog;
             ASSERT_TRUE(qtWaitFor([&] {
                 dialog = parent.findChild<QFileDialog*>();
                 return dialog && dialog->isVisible();
             }));
             dialog->setDirectory(appDir);
             dialog->selectFile(photos);
             static_cast<QDialog*>(dialog.data())->accept();
             ASSERT_TRUE(qtWaitFor([&] { return done; }));
             chosen = answer.value_or(QString());
         },
         photos},
        {"sectionShown: My Cloud is the section shown",
         [&] {
             return QStringLiteral("%1 %2").arg(backend->sectionShown()).arg(shownChanged.count());
         },
         [&] { section.set(vq::app::cloud::kMyCloudSection); }, QStringLiteral("1 1")},
        {"setBackupConfig: the agent keeps the folder",
         [&] {
             auto status = qtRun(backend->getBackupStatus());
             if (!status || !*status) return QStringLiteral("no answer");
             QStringList paths;
             for (const auto& r : (*status)->config.roots) paths.append(r.path);
             return paths.join(u'|');
         },
         [&] {
             vq::app::BackupConfig config;
             config.roots.append({QStringLiteral("docs"), QStringLiteral("Docs"), docs, {}});
             auto set = qtRun(backend->setBackupConfig(config));
             ASSERT_TRUE(set && *set) << (set && !*set ? set->error().message.toStdString() : "");
         },
         docs},
        {"backupNow and queryBackupIndex: the agent answers them",
         [&] {
             auto rows = qtRun(backend->queryBackupIndex(QStringLiteral("Docs")));
             return rows && *rows ? QStringLiteral("index") : QStringLiteral("no answer");
         },
         [&] {
             auto now = qtRun(backend->backupNow());
             ASSERT_TRUE(now && *now) << (now && !*now ? now->error().message.toStdString() : "");
         },
         QStringLiteral("index")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.op);
        const bool fixed =
            QByteArray(r.op).startsWith("rooms") || QByteArray(r.op).startsWith("backupNow");
        if (!fixed) {
            EXPECT_NE(r.observe(), r.want) << "already so before the operation";
        }
        r.act();
        EXPECT_EQ(r.observe(), r.want);
    }
    // What the backup screen reads of the state and the machine.
    const auto snap = backend->backupSnapshot();
    EXPECT_EQ(snap.deviceName, services->state().hostname());
    EXPECT_EQ(backend->folderRules().home, qEnvironmentVariable("HOME"));
}

// A share among the room folders that is not a room's: hidden from the page; one still
// named as a new room is removed from the core library once and logged; the room's own
// folders are not touched.
TEST_F(CloudBackendTest, StrayRoomSharesAreHiddenAndSwept) {
    const QString docs = folder(QStringLiteral("Docs"));
    const QString temp = rooms + QStringLiteral("/새_방-ab12"),
                  notes = rooms + QStringLiteral("/Notes");
    for (const QString& path : {docs, temp, notes}) {
        QDir().mkpath(path);
        ASSERT_TRUE(qtRun(backend->registerShare(path, {}, {})));
    }
    ShareSection* page = openPage();
    ASSERT_TRUE(qtWaitFor([&] { return !sharePaths().contains(temp); }))
        << "the stray new-room share is swept";
    EXPECT_EQ(sorted(sharePaths()), sorted({docs, notes}));
    EXPECT_EQ(vq::test::readFileBytes(appDir + "/vq_client.log")
                  .count(("§6bd.9 ghost room share unregistered: " + temp).toUtf8()),
              1);
    qtRun(backend->refreshShares());
    QStringList cards;
    for (auto* c : page->cards()) cards.append(c->share().path);
    EXPECT_EQ(cards, QStringList{docs}) << "Notes sits among the rooms: hidden, kept";
    vq::shot(window.get(), QStringLiteral("cloud-real-backend-swept"));
}

// What the add form does with a folder, over the real share service: every folder it
// starts sharing gets its card (with its Stop); a folder whose share the page would keep
// out of its list (a room's own, one among the room folders) is refused with why, and
// nothing is served. Before, a folder beside the room folders with an ordinary name got
// "Folder sharing started", was served, and had no card to stop it from.
TEST_F(CloudBackendTest, AShareStartedFromTheFormGetsItsCardOrIsRefused) {
    const QString alpha = rooms + QStringLiteral("/Alpha");
    const QString among = vq::tr(vq::cloud_texts::amongRoomFolders(rooms));
    const QString ofRoom = vq::tr(vq::cloud_texts::kRoomFolderRefused);
    const QString started = vq::tr(vq::cloud_texts::kShareStarted);
    const struct {
        const char* name;
        QString path;
        QString said;  // the form's toast
        bool card;
    } cases[] = {
        {"a folder of its own", folder(QStringLiteral("Docs")), started, true},
        {"beside the room folders, an ordinary name", rooms + QStringLiteral("/Notes"), among,
         false},
        {"beside them, written with a trailing slash", rooms + QStringLiteral("/Drafts/"), among,
         false},
        {"a room's own folder", alpha, ofRoom, false},
        {"beside a room's share folder", alpha + QStringLiteral("/Exports"),
         vq::tr(vq::cloud_texts::amongRoomFolders(alpha)), false},
        {"a folder under the room folders' folder, one level down",
         rooms + QStringLiteral("/Archive/2024"), started, true},
    };
    ShareSection* page = openPage();
    page->openAddForm();
    auto* form = page->addForm();
    QStringList served;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir().mkpath(c.path);
        toasts.clear();
        form->pathField()->setText(c.path);
        form->shareButton()->click();
        ASSERT_TRUE(
            qtWaitFor([&] { return !toasts.isEmpty() && form->shareButton()->isEnabled(); }));
        EXPECT_EQ(toasts.join(u'\n').toStdString(), c.said.toStdString());
        if (c.card) served.append(QDir::cleanPath(c.path));
        ASSERT_TRUE(qtRun(backend->refreshShares()));
        EXPECT_EQ(sorted(sharePaths()).toStdString(), sorted(served).toStdString())
            << "what the core library serves";
        QStringList cards;
        for (auto* card : page->cards()) {
            cards.append(card->share().path);
            EXPECT_TRUE(card->stopButton() && card->stopButton()->isEnabled());
        }
        EXPECT_EQ(sorted(cards).toStdString(), sorted(served).toStdString())
            << "every share served has its card";
        EXPECT_EQ(form->pathField()->text().isEmpty(), c.card) << "kept when refused";
        if (&c == &cases[1])
            vq::shot(window.get(), QStringLiteral("cloud-real-backend-among-rooms"));
    }
}

// A folder of this device that is not there: the form says so, in place of the NAS text
// the core library's "unreachable" once became.
TEST_F(CloudBackendTest, AMissingFolderIsToldAsMissing) {
    ShareSection* page = openPage();
    page->openAddForm();
    auto* form = page->addForm();
    const QString missing = appDir + QStringLiteral("/No/Such/Folder");
    form->pathField()->setText(missing);
    form->shareButton()->click();
    const QString want = QStringLiteral("This folder does not exist: ") + missing +
                         QStringLiteral(" — check the path.");
    ASSERT_TRUE(qtWaitFor([&] { return toasts.contains(want); }))
        << toasts.join(u'\n').toStdString();
    EXPECT_TRUE(sharePaths().isEmpty());
    vq::shot(window.get(), QStringLiteral("cloud-folder-missing"));
}

// What a target too slow for the backup comes to, from the real agent to the backup
// screen over the backend the app builds: the agent gives up on a MKCOL whose status
// line comes a byte every 2 s and says why, and the screen shows that reason whole.
TEST_F(CloudBackendTest, ATooSlowTargetsReasonShowsOnTheBackupScreen) {
    // A target is a device's overlay address.
    ASSERT_EQ(std::system("ip addr add 100.64.0.9/32 dev lo"), 0);
    TricklingTarget target("100.64.0.9");
    ASSERT_TRUE(target.bound());
    ASSERT_NO_FATAL_FAILURE(startAgent());
    const QString docs = folder(QStringLiteral("Docs"));
    QFile file(docs + QStringLiteral("/notes.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("notes");
    file.close();
    vq::app::BackupConfig config;
    config.enabled = true;
    config.targetHost = QStringLiteral("100.64.0.9");
    config.targetShare = QStringLiteral("Backups");
    config.targetLabel = QStringLiteral("studio");
    config.roots.append({QStringLiteral("docs"), QStringLiteral("Docs"), docs, {}});
    auto set = qtRun(backend->setBackupConfig(config));
    ASSERT_TRUE(set && *set) << (set && !*set ? set->error().message.toStdString() : "");

    window = std::make_unique<QWidget>();
    window->resize(1000, 820);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* screen = new vq::app::cloud::BackupDesktopSection(backend);
    layout->addWidget(screen);
    window->show();
    const QString reason = QStringLiteral(
        "대상에 닿지 못함: MKCOL 응답 줄이 요청 뒤 20초 안에 다 오지 않음 — 받은 것 ");
    auto shown = [&]() -> vq::VqLabel* {
        for (auto* label : screen->findChildren<vq::VqLabel*>())
            if (label->isVisible() && label->text().startsWith(reason)) return label;
        return nullptr;
    };
    // 20 s for the agent to give up, and the screen's next read.
    ASSERT_TRUE(qtWaitFor([&] { return shown() != nullptr; }, 120'000))
        << (screen->status() ? screen->status()->lastError.toStdString() : "no status");
    const vq::VqLabel* label = shown();
    EXPECT_EQ(label->text(), screen->status()->lastError);
    EXPECT_TRUE(label->text().endsWith(QStringLiteral(" B (대상이 너무 느림)")))
        << label->text().toStdString();
    // All of it within the lines the panel gives it.
    EXPECT_LE(label->heightForWidth(label->width()), label->maximumHeight());
    EXPECT_EQ(screen->status()->phase, QStringLiteral("waiting_target"));
    vq::shot(window.get(), QStringLiteral("backup-real-too-slow-target"));
}

}  // namespace
