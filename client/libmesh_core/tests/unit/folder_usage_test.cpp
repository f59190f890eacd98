// The count of a folder with limits: what a file counts, how walks and changes through
// the share move it, and when a guest's hold is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <filesystem>

#include "folder_usage.h"
#include "testutil.h"
#include "vq/common/files.h"

using namespace vq::core;
namespace fs = std::filesystem;
using Verdict = FolderUsage::Verdict;

TEST(FolderUsage, FilesCountWholeBlocksAndNamesOneAtLeast) {
    const struct {
        int64_t size, counts;
    } cases[] = {{0, 4096}, {1, 4096}, {4096, 4096}, {4097, 8192}, {102400, 102400}};
    for (const auto& c : cases) EXPECT_EQ(FolderUsage::charge(c.size), c.counts) << c.size;

    vq::test::TempDir tmp;
    fs::create_directories(tmp / "f/sub/deeper");
    ASSERT_TRUE(vq::write_file_atomic(tmp / "f/a.bin", std::string(5000, 'a'), 0644));
    ASSERT_TRUE(vq::write_file_atomic(tmp / "f/sub/empty", "", 0644));
    ASSERT_TRUE(vq::write_file_atomic(tmp / "f/sub/.vq-put-0123", std::string(9000, 'p'), 0644));
    ASSERT_TRUE(vq::write_file_atomic(tmp / "outside.bin", std::string(90000, 'o'), 0644));
    fs::create_symlink(tmp / "outside.bin", tmp / "f/link");
    fs::create_directory_symlink(tmp.path(), tmp / "f/up");
    // Properties in attributes count beside their file or folder, other attributes not
    // (where the file system keeps user attributes).
    const std::string value(300, 'v');
    int withProperties = 0;
    for (const char* at : {"f/a.bin", "f/sub"})
        withProperties +=
            ::setxattr((tmp / at).c_str(), "user.dav:{urn:z}c", value.data(), value.size(), 0) == 0;
    ::setxattr((tmp / "f/sub/empty").c_str(), "user.other", "1", 1, 0);
    auto m = measure_folder(vq::Fd(::open((tmp / "f").c_str(), O_RDONLY | O_DIRECTORY)));
    ASSERT_TRUE(m);
    // a.bin 8 KiB, sub and deeper a block each, the empty file one, each link one, the
    // properties of a.bin and sub one each; the upload under way is held, not counted;
    // no link is followed.
    EXPECT_EQ(m->bytes, 8192 + 4096 * 5 + 4096 * withProperties);
    EXPECT_TRUE(m->complete);
    std::atomic<bool> stop{true};
    EXPECT_FALSE(
        measure_folder(vq::Fd(::open((tmp / "f").c_str(), O_RDONLY | O_DIRECTORY)), &stop));
}

TEST(FolderUsage, WalksChangesAndHolds) {
    int64_t now = 0;
    FolderUsage u([&] { return now; });
    vq::test::TempDir tmp;
    vq::Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
    FolderLimit limit;
    limit.quota = 100'000;
    const std::string k = "/srv/bob";

    // Not counted yet: a guest's hold waits, the owner's does not.
    auto guest = u.hold(k, limit, true);
    EXPECT_EQ(guest.take(10, dir.get()), Verdict::unmeasured);
    auto owner = u.hold(k, limit, false);
    EXPECT_EQ(owner.take(500'000, dir.get()), Verdict::ok);
    owner = FolderUsage::Hold();
    EXPECT_EQ(u.held(k), 0);

    // The first walk is taken even when a change landed meanwhile.
    auto walk = u.begin_walk(k);
    ASSERT_TRUE(walk);
    EXPECT_FALSE(u.begin_walk(k));  // one at a time
    u.freed(k, 4096);
    u.end_walk(k, *walk, FolderMeasure{60'000, true});
    EXPECT_TRUE(u.known(k));
    EXPECT_EQ(u.used(k), 60'000);

    // What is held counts against the quota with what is there.
    EXPECT_EQ(guest.take(30'000, dir.get()), Verdict::ok);
    auto second = u.hold(k, limit, true);
    EXPECT_EQ(second.take(20'000, dir.get()), Verdict::over_quota);
    EXPECT_EQ(second.take(10'000, dir.get()), Verdict::ok);
    EXPECT_EQ(u.held(k), 40'000);
    guest.land(30'000);
    second = FolderUsage::Hold();  // gone without landing: nothing counts
    EXPECT_EQ(u.used(k), 90'000);
    EXPECT_EQ(u.held(k), 0);

    // Fresh for a minute; then walked again. A walk that ran while a change landed is
    // dropped (and the next chance walks again); a walk that saw only part of the folder
    // never lowers the count.
    EXPECT_FALSE(u.begin_walk(k));
    now += FolderUsage::kFreshMs;
    walk = u.begin_walk(k);
    ASSERT_TRUE(walk);
    u.freed(k, 10'000);
    u.end_walk(k, *walk, FolderMeasure{20'000, true});
    EXPECT_EQ(u.used(k), 80'000);
    walk = u.begin_walk(k);
    ASSERT_TRUE(walk);
    u.end_walk(k, *walk, FolderMeasure{20'000, false});
    EXPECT_EQ(u.used(k), 80'000);
    u.stale(k);
    walk = u.begin_walk(k);
    ASSERT_TRUE(walk);
    u.end_walk(k, *walk, FolderMeasure{20'000, true});
    EXPECT_EQ(u.used(k), 20'000);
    EXPECT_FALSE(u.begin_walk(k));

    // The disk's floor: a guest's bytes may not bring its free space under it.
    struct statvfs v {};
    ASSERT_EQ(::fstatvfs(dir.get(), &v), 0);
    const int64_t free = int64_t(v.f_bavail) * int64_t(v.f_frsize);
    FolderLimit floor;
    floor.min_free = free + (int64_t(1) << 30);
    auto low = u.hold(k, floor, true);
    EXPECT_EQ(low.take(1, dir.get()), Verdict::low_disk);
    EXPECT_EQ(low.held(), 0);
    EXPECT_EQ(u.hold(k, floor, false).take(1, dir.get()), Verdict::ok);
    floor.min_free = 1;
    EXPECT_EQ(u.hold(k, floor, true).take(1, dir.get()), Verdict::ok);
    // A floor alone is judged without a count of the folder.
    const std::string never = "/srv/never-counted";
    floor.min_free = free + (int64_t(1) << 30);
    EXPECT_EQ(u.hold(never, floor, true).take(1, dir.get()), Verdict::low_disk);
    floor.min_free = 1;
    EXPECT_EQ(u.hold(never, floor, true).take(1, dir.get()), Verdict::ok);
    EXPECT_FALSE(u.known(never));
}
