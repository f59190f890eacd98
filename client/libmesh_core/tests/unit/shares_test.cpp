#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shares.h"
#include "testutil.h"
#include "vq/common/files.h"

using namespace vq::core;
namespace fs = std::filesystem;

TEST(Shares, NamesCollisionsPersistenceAndRemoval) {
    vq::test::TempDir tmp;
    for (const char* d : {"a/Docs", "b/Docs", "c/Docs", "사진"}) fs::create_directories(tmp / d);
    const fs::path file = tmp / "shares.json";
    ShareRegistry r;
    ASSERT_TRUE(r.load(file));
    auto add = [&](const fs::path& p, const char* origin = "user") {
        return r.add(p.string(), origin, "account", "", "bob", "secret");
    };
    EXPECT_EQ(add(tmp / "a/Docs")->name, "Docs");
    EXPECT_EQ(add(tmp / "b/Docs/")->name, "Docs-2");
    EXPECT_EQ(add(tmp / "c/Docs", "app")->name, "Docs-3");
    EXPECT_EQ(add(tmp / "사진")->name, "사진");
    // The same folder again keeps its name and takes the new origin.
    EXPECT_EQ(add(tmp / "a/Docs", "app")->name, "Docs");

    auto missing = add(tmp / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "unreachable: " + (tmp / "nope").string());
    vq::write_file_atomic(tmp / "plain.txt", "x", 0644);
    EXPECT_FALSE(add(tmp / "plain.txt"));
    EXPECT_FALSE(r.add("relative/dir", "user", "", "", "", ""));

    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ShareRegistry again;
    ASSERT_TRUE(again.load(file));
    ASSERT_EQ(again.list().size(), 4u);
    EXPECT_EQ(again.by_name("Docs")->origin, "app");
    EXPECT_EQ(again.by_name("Docs-2")->pass, "secret");

    auto listed = again.list_answer();
    EXPECT_EQ(listed["ok"], true);
    EXPECT_EQ(listed["shares"].size(), 4u);
    EXPECT_FALSE(listed.dump().contains("secret"));  // credentials never listed
    EXPECT_EQ(listed["shares"][0]["peers"], nlohmann::ordered_json::array({"account"}));

    ASSERT_TRUE(again.remove((tmp / "b/Docs").string()));
    EXPECT_FALSE(again.remove((tmp / "b/Docs").string()));
    EXPECT_FALSE(again.by_name("Docs-2"));
    // A freed name is taken again by the next folder of that name.
    fs::create_directories(tmp / "d/Docs");
    EXPECT_EQ(again.add((tmp / "d/Docs").string(), "", "", "", "", "")->name, "Docs-2");
}

TEST(Shares, CountsFilesWithoutFollowingLinks) {
    vq::test::TempDir tmp;
    fs::create_directories(tmp / "s/a/b");
    for (const char* f : {"s/1", "s/a/2", "s/a/b/3"}) vq::write_file_atomic(tmp / f, "x", 0644);
    fs::create_directory_symlink("/usr", tmp / "s/link");
    EXPECT_EQ(count_files(tmp / "s"), 3);
    std::atomic<bool> stop{true};
    for (int i = 0; i < 2000; ++i)
        vq::write_file_atomic(tmp / ("s/f" + std::to_string(i)), "", 0644);
    EXPECT_EQ(count_files(tmp / "s", &stop), std::nullopt);
}

TEST(Shares, AnUnreadableListIsKeptAside) {
    vq::test::TempDir tmp;
    const fs::path file = tmp / "shares.json";
    ASSERT_TRUE(vq::write_file_atomic(file, "{not json", 0600));
    ShareRegistry r;
    EXPECT_FALSE(r.load(file));
    EXPECT_EQ(*vq::read_file(tmp / "shares.json.unreadable"), "{not json");
    fs::create_directories(tmp / "d");
    ASSERT_TRUE(r.add((tmp / "d").string(), "user", "", "", "", ""));
    EXPECT_EQ(*vq::read_file(tmp / "shares.json.unreadable"), "{not json");
}
