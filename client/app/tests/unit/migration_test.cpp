#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "util/support_migration.h"

using namespace vq::app;

namespace {

class MigrationTest : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_TRUE(home.isValid() && support.isValid());
        savedHome = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
        legacy = legacySupportDir(home.path());
    }
    void TearDown() override { qputenv("HOME", savedHome); }
    static void put(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    static QByteArray read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    QTemporaryDir home, support;
    QByteArray savedHome;
    QString legacy;
};

TEST_F(MigrationTest, CopiesTheOldTreeOnceWithoutOverwriting) {
    put(legacy + "/vq_identity_key.bin", "OLD-KEY");
    put(legacy + "/vq_registration.json", "{\"old\":1}");
    put(legacy + "/identities/5/vq_wg_port", "51820");
    put(legacy + "/.hidden", "h");
    QDir().mkpath(legacy + "/empty");
    put(support.path() + "/vq_registration.json", "{\"new\":1}");
    ASSERT_TRUE(QFile::link("/etc/hostname", legacy + "/link"));

    EXPECT_EQ(migrateSupportDirIfNeeded(support.path()), 3);
    EXPECT_EQ(read(support.path() + "/vq_identity_key.bin"), "OLD-KEY");
    EXPECT_EQ(read(support.path() + "/vq_registration.json"), "{\"new\":1}");
    EXPECT_EQ(read(support.path() + "/identities/5/vq_wg_port"), "51820");
    EXPECT_EQ(read(support.path() + "/.hidden"), "h");
    EXPECT_TRUE(QFileInfo(support.path() + "/empty").isDir());
    EXPECT_FALSE(QFileInfo::exists(support.path() + "/link"));
    EXPECT_EQ(read(legacy + "/vq_identity_key.bin"), "OLD-KEY");
    // With an identity of its own the installation is never touched again.
    put(legacy + "/later", "x");
    EXPECT_EQ(migrateSupportDirIfNeeded(support.path()), 0);
    EXPECT_FALSE(QFileInfo::exists(support.path() + "/later"));
}

TEST_F(MigrationTest, NothingToCarryOver) {
    const struct {
        const char* name;
        std::function<void(MigrationTest&)> prepare;
    } cases[] = {
        {"no legacy directory", [](MigrationTest&) {}},
        {"legacy without an identity key",
         [](MigrationTest& t) { put(t.legacy + "/vq_registration.json", "{}"); }},
        {"HOME empty",
         [](MigrationTest& t) {
             put(t.legacy + "/vq_identity_key.bin", "K");
             qputenv("HOME", "");
         }},
        {"HOME unset",
         [](MigrationTest& t) {
             put(t.legacy + "/vq_identity_key.bin", "K");
             qunsetenv("HOME");
         }},
        {"support already has an identity",
         [](MigrationTest& t) {
             put(t.legacy + "/vq_identity_key.bin", "K");
             put(t.legacy + "/other", "o");
             put(t.support.path() + "/vq_identity_key.bin", "MINE");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(legacy).removeRecursively();
        QDir(support.path()).removeRecursively();
        QDir().mkpath(support.path());
        qputenv("HOME", home.path().toUtf8());
        c.prepare(*this);
        EXPECT_EQ(migrateSupportDirIfNeeded(support.path()), 0);
        EXPECT_FALSE(QFileInfo::exists(support.path() + "/other"));
        EXPECT_FALSE(QFileInfo::exists(support.path() + "/vq_registration.json"));
    }
}

}  // namespace
