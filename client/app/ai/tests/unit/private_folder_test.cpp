// The private folder of a run without a room folder: whom it is handed to, and that the
// engine's user (and only that user) can work in it.
#include "ai/run/private_folder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vq::app;

namespace {

std::optional<FolderOwner> account(const char* name) {
    const passwd* pw = getpwnam(name);
    if (!pw) return std::nullopt;
    return FolderOwner{pw->pw_uid, pw->pw_gid};
}

// Whether `who` can make a file in `dir`, tried in a child process running as that user.
bool canWriteAs(const FolderOwner& who, const QString& dir) {
    const QByteArray probe = QDir(dir).filePath(QStringLiteral("probe")).toLocal8Bit();
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) _exit(2);
        const int fd = open(probe.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
    EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not become the user";
    return WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(PrivateFolder, OwnerFollowsTheUserTheEngineRunsAs) {
    const auto nobody = account("nobody");
    ASSERT_TRUE(nobody);
    struct Case {
        const char* runAs;
        uid_t self;
        std::optional<FolderOwner> want;  // none: stays this process's
    };
    const Case cases[] = {
        {"", 0, std::nullopt}, {"  ", 0, std::nullopt}, {"root", 0, std::nullopt},
        {"nobody", 0, nobody}, {" nobody ", 0, nobody}, {"nobody", nobody->uid, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = privateFolderOwner(QString::fromUtf8(c.runAs), c.self);
        ASSERT_TRUE(got) << c.runAs << ": " << got.error().toStdString();
        EXPECT_EQ(*got, c.want) << "'" << c.runAs << "' self " << c.self;
    }
    const auto unknown = privateFolderOwner(QStringLiteral("no-such-user-zq7"), 0);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().contains(QStringLiteral("no-such-user-zq7")));
}

TEST(PrivateFolder, OnlyTheEngineUserWorksInIt) {
    if (geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    const auto nobody = account("nobody");
    const auto daemon = account("daemon");
    ASSERT_TRUE(nobody && daemon);
    struct Case {
        const char* runAs;
        FolderOwner owner;
        FolderOwner tries;
        bool can;
    };
    const Case cases[] = {
        {"nobody", *nobody, *nobody, true},
        {"nobody", *nobody, *daemon, false},
        {"", FolderOwner{0, 0}, *nobody, false},
    };
    for (const Case& c : cases) {
        // Under /tmp, which every user may pass through, like the run's own folders.
        QTemporaryDir scratch(QStringLiteral("/tmp/private-folder-XXXXXX"));
        ASSERT_TRUE(scratch.isValid());
        ASSERT_EQ(chmod(QFile::encodeName(scratch.path()).constData(), 0755), 0);
        const auto error = handPrivateFolderTo(scratch.path(), QString::fromUtf8(c.runAs));
        ASSERT_FALSE(error) << error->toStdString();
        struct stat st {};
        ASSERT_EQ(stat(QFile::encodeName(scratch.path()).constData(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner.uid) << c.runAs;
        EXPECT_EQ(st.st_gid, c.owner.gid) << c.runAs;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.runAs;
        EXPECT_EQ(canWriteAs(c.tries, scratch.path()), c.can)
            << "'" << c.runAs << "' tried by uid " << c.tries.uid;
    }
    EXPECT_TRUE(handPrivateFolderTo(QStringLiteral("/tmp/x"), QStringLiteral("no-such-user-zq7")));
}
