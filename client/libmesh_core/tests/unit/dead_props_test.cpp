#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "dead_props.h"
#include "testutil.h"
#include "vq/common/fd.h"
#include "vq/common/files.h"

using namespace vq::core;

using vq::Fd;
using vq::write_file_atomic;

// A listing remembers the files it found without properties; a property set on one
// afterwards, by us or by another program, shows in the next listing all the same.
TEST(DeadProps, ARememberedBareFileShowsLaterProperties) {
    vq::test::TempDir tmp;
    const auto file = tmp / "a.txt";
    ASSERT_TRUE(write_file_atomic(file, "x", 0644));
    if (::setxattr(file.c_str(), "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "no user attributes here";
    ::removexattr(file.c_str(), "user.probe");
    Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    DeadProps props;
    auto look = [&](int64_t now) {
        props.setClock([now] { return now; });
        struct stat st {};
        EXPECT_EQ(::fstatat(dir.get(), "a.txt", &st, AT_SYMLINK_NOFOLLOW), 0);
        return props.may_have(dir.get(), "a.txt", st);
    };
    struct Step {
        const char* what;
        int64_t now;
        std::function<void()> change;
        bool expected;
    };
    const int64_t past = ::time(nullptr) - 3600, later = ::time(nullptr) + 3600;
    const Step steps[] = {
        // Seen at once after its last change: not remembered, looked at again.
        {"fresh, bare", past, [] {}, false},
        {"remembered bare", later, [] {}, false},
        {"a property set by another program", later,
         [&] { ASSERT_EQ(::setxattr(file.c_str(), "user.dav:{urn:z}color", "<z/>", 4, 0), 0); },
         true},
        {"removed again", later,
         [&] { ASSERT_EQ(::removexattr(file.c_str(), "user.dav:{urn:z}color"), 0); }, false},
        {"an attribute of another program only", later,
         [&] { ASSERT_EQ(::setxattr(file.c_str(), "user.other", "1", 1, 0), 0); }, false},
        {"set through the store", later,
         [&] {
             Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
             ASSERT_EQ(props.set(f.get(), "s/a.txt", {"urn:z", "size"}, "<z/>"), 0);
         },
         true},
    };
    for (const auto& s : steps) {
        s.change();
        EXPECT_EQ(look(s.now), s.expected) << s.what;
        EXPECT_EQ(look(s.now), s.expected) << s.what << " (again)";
    }
}
