// One running copy: a second launch hands over its link; strangers are turned away.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "netns.h"
#include "qt_testutil.h"
#include "single_instance.h"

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

// Without XDG_RUNTIME_DIR the socket sits in a folder of the user's own in the shared
// temporary directory: made private, or refused when it is not the user's.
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

class NoRuntimeDir : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        saved_runtime = qgetenv("XDG_RUNTIME_DIR");
        saved_tmp = qgetenv("TMPDIR");
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    }
    void TearDown() override {
        qputenv("XDG_RUNTIME_DIR", saved_runtime);
        if (saved_tmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", saved_tmp);
    }
    QString folder() const { return tmp.filePath(QStringLiteral("corvane-%1").arg(::getuid())); }
    QTemporaryDir tmp;
    QByteArray saved_runtime, saved_tmp;
};

TEST_F(NoRuntimeDir, TheSocketIsInAPrivateFolderOfTheUsersOwn) {
    QString error;
    const QString name = instanceSocketName(&error);
    EXPECT_EQ(name, folder() + "/corvane.sock") << error.toStdString();
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder()), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    SingleInstance copy(name);
    EXPECT_EQ(copy.claim({}), SingleInstance::Role::primary);
}

TEST_F(NoRuntimeDir, AFolderTakenByAnotherUserIsNeverUsed) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Another user got there first and listens inside: no link is ever handed to it.
    ::chmod(QFile::encodeName(tmp.path()), 01777);  // shared, as /tmp is
    const QByteArray native = QFile::encodeName(folder());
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
         << folder() + "/corvane.sock";
    QProcess impostor;
    impostor.start(args.takeFirst(), args);
    ASSERT_TRUE(impostor.waitForReadyRead(10000));
    QString why;
    EXPECT_TRUE(instanceSocketName(&why).isEmpty());
    EXPECT_EQ(why, folder() + ": belongs to uid 65534, not to this user");
    SingleInstance copy(instanceSocketName());
    QString error;
    EXPECT_EQ(copy.claim({Kind::link, "corvane://oauth/done?code=secret"}, &error),
              SingleInstance::Role::failed);
    EXPECT_EQ(error, "no private folder of this user for the instance socket");
    ASSERT_TRUE(impostor.waitForFinished(10000));
    EXPECT_EQ(impostor.readAll().trimmed(), "ready");
}
