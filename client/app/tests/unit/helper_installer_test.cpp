// Finding and vetting the installation script before anything is elevated.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "core/helper_installer.h"
#include "qt_testutil.h"
#include "testutil.h"

namespace {

using vq::app::ScriptHelperInstaller;

TEST(HelperInstaller, ScriptBesideTheInstalledProgram) {
    vq::test::TempDir tmp;
    const QString prefix = QString::fromStdString(tmp.path().string());
    QDir().mkpath(prefix + "/bin");
    QDir().mkpath(prefix + "/share/corvane");
    QDir().mkpath(prefix + "/elsewhere");
    const QString script = prefix + "/share/corvane/install-helper.sh";
    EXPECT_FALSE(ScriptHelperInstaller::scriptFor(prefix + "/bin/Corvane"));
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/bash\nexit 0\n");
    f.close();
    EXPECT_EQ(ScriptHelperInstaller::scriptFor(prefix + "/bin/Corvane"), QDir::cleanPath(script));
    // Outside a "bin" directory there is no installation to take the script from, and
    // nothing runs.
    EXPECT_FALSE(ScriptHelperInstaller::scriptFor(prefix + "/elsewhere/Corvane"));
    ScriptHelperInstaller outside(prefix + "/elsewhere/Corvane");
    EXPECT_EQ(vq::test::qtRun(outside.install()), false);

    if (::geteuid() != 0) GTEST_SKIP() << "the ownership checks need root";
    ASSERT_EQ(::chmod(script.toUtf8().constData(), 0755), 0);
    EXPECT_FALSE(ScriptHelperInstaller::refuseScript(script));
    ASSERT_EQ(::chmod(script.toUtf8().constData(), 0775), 0);
    EXPECT_TRUE(ScriptHelperInstaller::refuseScript(script));
    ASSERT_EQ(::chmod(script.toUtf8().constData(), 0757), 0);
    EXPECT_TRUE(ScriptHelperInstaller::refuseScript(script));
    ASSERT_EQ(::chmod(script.toUtf8().constData(), 0755), 0);
    ASSERT_EQ(::chown(script.toUtf8().constData(), 65534, 65534), 0);
    EXPECT_TRUE(ScriptHelperInstaller::refuseScript(script));
    // A refused script is never run.
    ScriptHelperInstaller inside(prefix + "/bin/Corvane");
    EXPECT_EQ(vq::test::qtRun(inside.install()), false);
    ASSERT_EQ(::chown(script.toUtf8().constData(), 0, 0), 0);
    EXPECT_EQ(vq::test::qtRun(inside.install()), true);
    EXPECT_TRUE(ScriptHelperInstaller::refuseScript(prefix + "/missing"));
}

}  // namespace
