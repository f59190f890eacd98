// One running copy: a second launch hands over its link; strangers are turned away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLocalSocket>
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
