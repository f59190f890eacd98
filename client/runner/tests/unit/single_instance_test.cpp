// One running copy: a second launch hands over its link, also after the running copy ran
// out of descriptors; strangers are turned away.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "netns.h"
#include "qt_testutil.h"
#include "single_instance.h"
#include "testutil.h"

using namespace vq::runner;
using vq::test::qtWaitFor;
using Kind = InstanceMessage::Kind;
using State = InstanceMessageReader::State;

TEST(InstanceMessageReader, OneLineOfAKnownVerb) {
    const QByteArray longLink = "open corvane://join/" + QByteArray(9000, 'a') + "\n";
    const struct {
        QByteArray bytes;
        State state;
        Kind kind;
        const char* link;
    } cases[] = {
        {"reopen\n", State::done, Kind::reopen, ""},
        {"open corvane://join/ABC\n", State::done, Kind::link, "corvane://join/ABC"},
        {"open corvane://join/%ED%95%9C\nrest", State::done, Kind::link,
         "corvane://join/%ED%95%9C"},
        {"open corvane://join/한\n", State::done, Kind::link, "corvane://join/한"},
        {"open \n", State::bad, Kind::reopen, ""},
        {"reopen", State::needMore, Kind::reopen, ""},
        {"quit\n", State::bad, Kind::reopen, ""},
        {"open a\rb\n", State::bad, Kind::reopen, ""},
        {"open \xff\xfe\n", State::bad, Kind::reopen, ""},
        {longLink, State::bad, Kind::reopen, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.left(40).toStdString());
        InstanceMessageReader reader;
        EXPECT_EQ(reader.feed(c.bytes), c.state);
        if (c.state != State::done) continue;
        EXPECT_EQ(reader.message()->kind, c.kind);
        EXPECT_EQ(reader.message()->link, QString::fromUtf8(c.link));
        InstanceMessageReader again;  // what a second launch writes reads back the same
        EXPECT_EQ(again.feed(encodeInstanceMessage(*reader.message())), State::done);
        EXPECT_EQ(again.message(), reader.message());
    }
}

TEST(InstanceMessageReader, BytesArrivingOneByOne) {
    InstanceMessageReader reader;
    const QByteArray bytes = "open corvane://oauth/done?app_state=x\n";
    for (qsizetype i = 0; i + 1 < bytes.size(); ++i)
        EXPECT_EQ(reader.feed(bytes.mid(i, 1)), State::needMore);
    EXPECT_EQ(reader.feed("\n"), State::done);
    EXPECT_EQ(reader.message()->link, "corvane://oauth/done?app_state=x");
}

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString socket() const { return dir.filePath("corvane.sock"); }
    QTemporaryDir dir;
};

TEST_F(SingleInstanceTest, TheSecondLaunchHandsOverItsLink) {
    SingleInstance first(socket());
    QSignalSpy received(&first, &SingleInstance::messageReceived);
    ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(socket()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the socket is the user's alone";

    // The second launch blocks while it waits for the answer; the first copy answers
    // from its own event loop, so the second runs in a child process here.
    const InstanceMessage link{Kind::link, "corvane://join/ABC"};
    bool done = false;
    SingleInstance::Role role{};
    std::thread second([&] {
        SingleInstance other(socket());
        role = other.claim(link);
        done = true;
    });
    ASSERT_TRUE(qtWaitFor([&] { return done && received.count() == 1; }));
    second.join();
    EXPECT_EQ(role, SingleInstance::Role::forwarded);
    EXPECT_EQ(received[0][0].value<InstanceMessage>(), link);
}

// An accept that fails for want of descriptors does not end the listening: the caller
// that came meanwhile is answered once descriptors are free, and a later launch still
// reaches the running copy instead of becoming a second one.
TEST_F(SingleInstanceTest, AnAcceptWithoutDescriptorsLeavesTheCopyReachable) {
    if (!vq::test::NoDescriptorsLeft::possible())
        GTEST_SKIP() << "a sanitizer's runtime needs descriptors";
    SingleInstance first(socket());
    QSignalSpy received(&first, &SingleInstance::messageReceived);
    ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
    // The caller's socket is made first; it connects once nothing is left.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socket());
    ASSERT_LT(size_t(path.size()), sizeof to.sun_path);
    std::memcpy(to.sun_path, path.constData(), size_t(path.size()));
    auto usedUp = std::make_unique<vq::test::NoDescriptorsLeft>();
    ASSERT_TRUE(usedUp->ok());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, "reopen\n", 7, MSG_NOSIGNAL), 7);
    // The running copy's accepts fail meanwhile.
    qtWaitFor([] { return false; }, 500);
    EXPECT_EQ(received.count(), 0);
    usedUp.reset();

    QByteArray answer;
    ASSERT_TRUE(qtWaitFor([&] {
        char buf[64];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) answer.append(buf, n);
        return n == 0;
    })) << answer.toStdString();
    ::close(fd);
    EXPECT_EQ(answer, "ok\n") << "the caller that waited is served";

    const InstanceMessage link{Kind::link, "corvane://join/ABC"};
    bool done = false;
    SingleInstance::Role role{};
    std::thread second([&] {
        SingleInstance other(socket());
        role = other.claim(link);
        done = true;
    });
    const bool ended = qtWaitFor([&] { return done; });
    second.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(role, SingleInstance::Role::forwarded) << "not a second running copy";
    EXPECT_TRUE(qtWaitFor([&] { return received.count() == 2; }));
    QList<InstanceMessage> messages;
    for (const auto& args : received) messages.append(args[0].value<InstanceMessage>());
    EXPECT_EQ(messages, (QList<InstanceMessage>{InstanceMessage{}, link}));
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashedCopyIsTakenOver) {
    {
        QFile stale(socket());
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    SingleInstance copy(socket());
    QString error;
    EXPECT_EQ(copy.claim({}, &error), SingleInstance::Role::primary) << error.toStdString();
}

TEST_F(SingleInstanceTest, AnotherUserCannotDeliverLinks) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    SingleInstance copy(socket());
    QSignalSpy received(&copy, &SingleInstance::messageReceived);
    ASSERT_EQ(copy.claim({}), SingleInstance::Role::primary);
    // Past the file modes (a stranger reaching the socket some other way): the
    // connection itself is checked.
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    ::chmod(QFile::encodeName(socket()).constData(), 0777);
    QStringList args;
    for (const auto& a : vq::test::as_uid_prefix(65534, 65534)) args << QString::fromStdString(a);
    args << "/usr/bin/python3"
         << "-c"
         << "import socket,sys\n"
            "s=socket.socket(socket.AF_UNIX)\n"
            "s.connect(sys.argv[1])\n"
            "try:\n"
            "  s.sendall(b'open corvane://join/EVIL\\n')\n"
            "  print(repr(s.recv(16)))\n"
            "except OSError: print(repr(b''))\n"
         << socket();
    const QString program = args.takeFirst();
    const auto r = vq::test::qtRunProcess(program, args);
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out.trimmed(), "b''") << "closed without an answer";
    QCoreApplication::processEvents();
    EXPECT_EQ(received.count(), 0);
}

TEST_F(SingleInstanceTest, ALinkIsNotHandedToAnotherUsersListener) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ::chmod(QFile::encodeName(dir.path()).constData(), 0777);
    QStringList args;
    for (const auto& a : vq::test::as_uid_prefix(65534, 65534)) args << QString::fromStdString(a);
    args << "/usr/bin/python3"
         << "-c"
         << "import socket,sys,time\n"
            "s=socket.socket(socket.AF_UNIX)\n"
            "s.bind(sys.argv[1]); s.listen(1)\n"
            "print('ready', flush=True)\n"
            "c,_=s.accept(); time.sleep(2)\n"
         << socket();
    QProcess impostor;
    impostor.start(args.takeFirst(), args);
    ASSERT_TRUE(impostor.waitForReadyRead(10000));
    SingleInstance copy(socket());
    QString error;
    EXPECT_EQ(copy.claim({Kind::link, "corvane://oauth/done?code=secret"}, &error),
              SingleInstance::Role::failed);
    EXPECT_TRUE(error.contains("another user")) << error.toStdString();
    impostor.kill();
    impostor.waitForFinished();
}

// The folder of the socket: made private, or refused when it is not the user's.
TEST(PrivateSocketFolder, Table) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const bool root = ::getuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const QByteArray&)> make;  // what is there before
        bool taken;
        const char* why;
        bool needs_root;
    } cases[] = {
        {"missing", [](const QByteArray&) {}, true, "", false},
        {"ours, private", [](const QByteArray& p) { ::mkdir(p, 0700); }, true, "", false},
        {"ours, open to all",
         [](const QByteArray& p) {
             ::mkdir(p, 0700);
             ::chmod(p, 01777);
         },
         true, "", false},
        {"a link to a folder of ours",
         [&](const QByteArray& p) {
             const QByteArray target = QFile::encodeName(base.filePath("elsewhere"));
             ::mkdir(target, 0700);
             ::symlink(target, p);
         },
         false, "not a folder", false},
        {"a file",
         [](const QByteArray& p) { QFile(QFile::decodeName(p)).open(QIODevice::WriteOnly); }, false,
         "not a folder", false},
        {"another user's",
         [](const QByteArray& p) {
             ::mkdir(p, 0777);
             ::chmod(p, 0777);
             ::chown(p, 65534, 65534);
         },
         false, "belongs to uid 65534, not to this user", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        const QString path = base.filePath(QStringLiteral("corvane-%1").arg(n++));
        const QByteArray native = QFile::encodeName(path);
        c.make(native);
        struct stat before {};
        const bool existed = ::lstat(native, &before) == 0;
        QString error;
        EXPECT_EQ(privateSocketFolder(path, &error), c.taken) << error.toStdString();
        struct stat after {};
        ASSERT_EQ(::lstat(native, &after), 0);
        if (c.taken) {
            EXPECT_TRUE(S_ISDIR(after.st_mode));
            EXPECT_EQ(after.st_mode & 07777, 0700u);
            EXPECT_EQ(after.st_uid, ::getuid());
        } else {
            EXPECT_EQ(error, path + ": " + c.why);
            ASSERT_TRUE(existed);
            EXPECT_EQ(after.st_mode, before.st_mode) << "left as it was";
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
    }
}

// Without XDG_RUNTIME_DIR the socket sits in a private folder in the user's cache folder,
// whatever another user made in the shared temporary directory.
class NoRuntimeDir : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        ASSERT_TRUE(cache.isValid());
        for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "XDG_CACHE_HOME"})
            saved.append({name, qgetenv(name)});
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.filePath("cache")));
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }
    QString ownFolder() const { return cache.filePath(QStringLiteral("cache/corvane-instance")); }
    // Where the shared temporary directory would have it.
    QString sharedFolder() const {
        return tmp.filePath(QStringLiteral("corvane-%1").arg(::getuid()));
    }
    QTemporaryDir tmp, cache;
    QList<std::pair<const char*, QByteArray>> saved;
};

TEST_F(NoRuntimeDir, TheSocketIsInAPrivateFolderOfTheUsersOwn) {
    QString error;
    const QString name = instanceSocketName(&error);
    EXPECT_EQ(name, ownFolder() + "/corvane.sock") << error.toStdString();
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(ownFolder()), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    SingleInstance copy(name);
    EXPECT_EQ(copy.claim({}), SingleInstance::Role::primary);
    EXPECT_FALSE(QFile::exists(sharedFolder()));
}

TEST_F(NoRuntimeDir, AFolderAnotherUserMadeInTheSharedTemporaryDirectoryChangesNothing) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Another user got there first and listens inside: no launch looks there, and a later
    // launch still reaches the running copy.
    ::chmod(QFile::encodeName(tmp.path()), 01777);  // shared, as /tmp is
    const QByteArray native = QFile::encodeName(sharedFolder());
    ASSERT_EQ(::mkdir(native, 0777), 0);
    ::chmod(native, 0777);
    ::chown(native, 65534, 65534);
    QStringList args;
    for (const auto& a : vq::test::as_uid_prefix(65534, 65534)) args << QString::fromStdString(a);
    args << "/usr/bin/python3"
         << "-c"
         << "import socket,sys,time\n"
            "s=socket.socket(socket.AF_UNIX)\n"
            "s.bind(sys.argv[1]); s.listen(1)\n"
            "print('ready', flush=True)\n"
            "s.settimeout(3)\n"
            "try:\n"
            "  c,_=s.accept(); print('reached', flush=True)\n"
            "except OSError: pass\n"
         << sharedFolder() + "/corvane.sock";
    QProcess impostor;
    impostor.start(args.takeFirst(), args);
    ASSERT_TRUE(impostor.waitForReadyRead(10000));

    QString error;
    SingleInstance first(instanceSocketName(&error));
    QSignalSpy received(&first, &SingleInstance::messageReceived);
    ASSERT_EQ(first.claim({}, &error), SingleInstance::Role::primary) << error.toStdString();
    const InstanceMessage link{Kind::link, "corvane://oauth/done?code=secret"};
    bool done = false;
    SingleInstance::Role role{};
    std::thread second([&] {
        SingleInstance other(instanceSocketName());
        role = other.claim(link);
        done = true;
    });
    ASSERT_TRUE(qtWaitFor([&] { return done && received.count() == 1; }));
    second.join();
    EXPECT_EQ(role, SingleInstance::Role::forwarded);
    EXPECT_EQ(received[0][0].value<InstanceMessage>(), link);
    ASSERT_TRUE(impostor.waitForFinished(10000));
    EXPECT_EQ(impostor.readAll().trimmed(), "ready") << "never reached";
    struct stat st {};
    ASSERT_EQ(::lstat(native, &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "left as it was";
}
