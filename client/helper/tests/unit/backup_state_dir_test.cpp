#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "backup/config.h"
#include "backup/index.h"
#include "backup/state_dir.h"
#include "testutil.h"
#include "vq/common/files.h"

using namespace vq;
using namespace vq::backup;
namespace fs = std::filesystem;

namespace {

struct Migration : ::testing::Test {
    test::TempDir tmp;
    fs::path daemon = tmp / "daemon";
    fs::path agent = tmp / "home/Library/Application Support/com.corvane";
    std::vector<std::string> lines;

    Migration() { fs::create_directories(daemon); }
    void put(const fs::path& p, std::string_view text) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    void run(const fs::path& target) {
        migrate_state(daemon, target, [this](std::string_view l) { lines.emplace_back(l); });
    }
    std::string read(const fs::path& p) { return read_file(p).value_or("<missing>"); }
    size_t files_in(const fs::path& dir) {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir)) n += e.exists();
        return n;
    }
};

}  // namespace

TEST(StateDir, AgentUsesItsOwnDirectoryWhenKnown) {
    Paths p;
    p.daemon_dir = "/var/lib/corvane-helper";
    p.agent_dir = "/home/u/Library/Application Support/com.corvane";
    EXPECT_EQ(state_dir_for(true, p), p.agent_dir);
    EXPECT_EQ(state_dir_for(false, p), p.daemon_dir);
    p.agent_dir.clear();  // no HOME and no override
    EXPECT_EQ(state_dir_for(true, p), p.daemon_dir);
    // This test process is not the agent.
    EXPECT_EQ(state_dir(), Paths::get().daemon_dir);
}

TEST_F(Migration, BothFilesAreCopiedOnceWithTwoLines) {
    put(daemon / kConfigFile, "{}");
    put(daemon / kIndexFile, "{\"r\":\"a\"}\n");
    run(agent);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "backup: backup_config.json 이관 2 bytes → " +
                            (agent / "backup_config.json").string());
    EXPECT_EQ(lines[1], "backup: backup_index.jsonl 이관 10 bytes → " +
                            (agent / "backup_index.jsonl").string());
    EXPECT_EQ(read(agent / kConfigFile), "{}");
    EXPECT_EQ(read(agent / kIndexFile), "{\"r\":\"a\"}\n");
    struct stat st {};
    ASSERT_EQ(::stat((agent / kIndexFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(agent.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(files_in(agent), 2u);
    EXPECT_EQ(read(daemon / kConfigFile), "{}");  // left in place

    // Idempotent: the agent's own files are never replaced.
    put(daemon / kConfigFile, "{\"enabled\":true}");
    lines.clear();
    run(agent);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(read(agent / kConfigFile), "{}");
}

TEST_F(Migration, OnlyTheIndexWhenTheAgentHasAConfiguration) {
    put(daemon / kConfigFile, "{\"enabled\":true}");
    put(daemon / kIndexFile, "x\n");
    fs::create_directories(agent);
    put(agent / kConfigFile, "{}");
    run(agent);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("backup: backup_index.jsonl 이관 2 bytes")) << lines[0];
    EXPECT_EQ(read(agent / kConfigFile), "{}");
}

TEST_F(Migration, NothingInTheDaemonsOwnDirectoryOrWithoutFiles) {
    put(daemon / kConfigFile, "{}");
    run(daemon);
    run(tmp / "daemon/");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(files_in(daemon), 1u);
    fs::remove(daemon / kConfigFile);
    run(agent);  // nothing to take over
    EXPECT_TRUE(lines.empty());
}

TEST_F(Migration, AFailedCopyLeavesNothingBehindAndIsTriedAgain) {
    fs::create_directories(daemon / kConfigFile);  // readable name, unreadable content
    run(agent);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("backup: backup_config.json 이관 실패: Is a directory"))
        << lines[0];
    EXPECT_EQ(files_in(agent), 0u);

    fs::remove(daemon / kConfigFile);
    put(daemon / kConfigFile, "{}");
    lines.clear();
    run(agent);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(read(agent / kConfigFile), "{}");
}

TEST_F(Migration, ATargetThatCannotBeCreatedIsLogged) {
    put(tmp / "home", "a file where the home folder should be");
    run(agent);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("backup: 상태 폴더를 만들지 못함 " + agent.string() + ": "))
        << lines[0];
}
