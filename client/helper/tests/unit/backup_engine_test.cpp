#include <gtest/gtest.h>

#include <set>

#include "backup/engine.h"
#include "backup/upload.h"

using namespace vq::backup;

namespace {

TEST(BackupEngineRules, OnOnlyWithTargetAndFolders) {
    BackupConfig on{true, "nas", "backup", "NAS", "mac", {{"r1", "Docs", "/home/u/Docs", {}}}};
    EXPECT_TRUE(engine::is_on(on));
    const struct {
        const char* name;
        void (*change)(BackupConfig&);
    } offs[] = {
        {"disabled", [](BackupConfig& c) { c.enabled = false; }},
        {"no host", [](BackupConfig& c) { c.target_host.clear(); }},
        {"no share", [](BackupConfig& c) { c.target_share.clear(); }},
        {"no roots", [](BackupConfig& c) { c.roots.clear(); }},
    };
    for (const auto& o : offs) {
        BackupConfig c = on;
        o.change(c);
        EXPECT_FALSE(engine::is_on(c)) << o.name;
    }
}

TEST(BackupEngineRules, SameNamedRootsGetTheirOwnFolders) {
    std::vector<RootConfig> roots = {{"r1", "Docs", "/a/Docs", {}},
                                     {"r2", "Photos", "/a/Photos", {}},
                                     {"r3", "Docs", "/b/Docs", {}},
                                     {"r4", "Docs", "/c/Docs", {}}};
    auto names = engine::upload_names(roots);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0].name, "Docs");
    EXPECT_FALSE(names[0].disambiguated);
    EXPECT_EQ(names[1].name, "Photos");
    EXPECT_EQ(names[2].name, "Docs (r3)");
    EXPECT_TRUE(names[2].disambiguated);
    EXPECT_EQ(names[3].name, "Docs (r4)");
    // Every remote folder differs.
    std::set<std::string> segs;
    for (const auto& n : names) segs.insert(sanitize_segment(n.name));
    EXPECT_EQ(segs.size(), 4u);
}

}  // namespace
