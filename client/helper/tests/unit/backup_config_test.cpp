#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "backup/config.h"
#include "backup/scan.h"
#include "testutil.h"
#include "vq/common/files.h"
#include "vq/schema/commands.h"

using namespace vq;
using namespace vq::backup;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string read_all(const fs::path& p) {
    return read_file(p).value_or("<missing>");
}

BackupConfig sample() {
    BackupConfig c;
    c.enabled = true;
    c.target_host = "fd00::1";
    c.target_share = "S";
    c.target_label = "거실 맥";
    c.roots = {{"r1", "문서", "/home/u/Documents", {"Secret", "a\"b"}}, {"r2", "x", "/x", {}}};
    return c;
}

constexpr const char* kDefaultText =
    "{\n"
    "  \"enabled\": false,\n"
    "  \"target_host\": \"\",\n"
    "  \"target_share\": \"\",\n"
    "  \"target_label\": \"\",\n"
    "  \"my_device\": \"\",\n"
    "  \"roots\": []\n"
    "}";

}  // namespace

TEST(BackupConfig, DefaultIsEightLinesAndMissingFileReadsAsDefault) {
    EXPECT_EQ(BackupConfig{}.to_file_text(), kDefaultText);
    test::TempDir tmp;
    EXPECT_EQ(load_config_from(tmp / "none.json"), BackupConfig{});
    ASSERT_TRUE(save_config_to(BackupConfig{}, tmp / "c.json"));
    EXPECT_EQ(read_all(tmp / "c.json"), kDefaultText);
}

TEST(BackupConfig, SaveThenLoadRoundTripsWithTheFileLayout) {
    test::TempDir tmp;
    fs::path file = tmp / "state/backup_config.json";  // the directory is created
    ASSERT_TRUE(save_config_to(sample(), file));
    EXPECT_EQ(load_config_from(file), sample());
    EXPECT_EQ(read_all(file),
              "{\n"
              "  \"enabled\": true,\n"
              "  \"target_host\": \"fd00::1\",\n"
              "  \"target_share\": \"S\",\n"
              "  \"target_label\": \"거실 맥\",\n"
              "  \"my_device\": \"\",\n"
              "  \"roots\": [\n"
              "    {\n"
              "      \"id\": \"r1\",\n"
              "      \"name\": \"문서\",\n"
              "      \"path\": \"/home/u/Documents\",\n"
              "      \"excludes\": [\n"
              "        \"Secret\",\n"
              "        \"a\\\"b\"\n"
              "      ]\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"r2\",\n"
              "      \"name\": \"x\",\n"
              "      \"path\": \"/x\",\n"
              "      \"excludes\": []\n"
              "    }\n"
              "  ]\n"
              "}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(sample().to_json().dump().starts_with(
        R"({"enabled":true,"target_host":"fd00::1","target_share":"S","target_label":)"));
}

TEST(BackupConfig, FileTable) {
    const std::string root = R"({"id":"a","name":"A","path":"/p"})";
    struct Case {
        std::string text;
        bool is_default;  // else: one root "a" with the given excludes, enabled as written
        bool enabled = false;
    } cases[] = {
        {"{}", true},
        {"", true},
        {"  \n{ \"enabled\" :true ,\"roots\":[ " + root + " ] }\n\t", false, true},
        {R"({"roots":[{"id":"a","path":"/p"}]})", true},                    // no "name"
        {R"({"roots":[{"id":"a","name":"A","path":"/p","x":1}]})", false},  // unknown inside
        {R"({"version":3,"roots":[)" + root + "]}", false},                 // unknown on top
        {R"({"enabled":"true","roots":[)" + root + "]}", true},             // no coercion
        {R"({"enabled":1})", true},
        {R"({"target_host":null})", true},
        {R"({"roots":[)" + root + "]} x", true},  // trailing text
        {R"({"roots":[)" + root + "]}{}", true},
        {R"({"enabled":true,"enabled":true,"roots":[)" + root + "]}", true},  // duplicate key
        {R"({"roots":[{"id":"a","id":"a","name":"A","path":"/p"}]})", true},
        {R"({"roots":[)" + root + R"(],"roots":[]})", true},
        {"{\"target_label\":\"\xC3\"}", true},  // not UTF-8
        {"\xEF\xBB\xBF{}", true},
        {R"({"roots":{}})", true},
        {R"({"roots":[5]})", true},
        {R"({"roots":[{"id":"a","name":"A","path":"/p","excludes":[1]}]})", true},
        {"[]", true},
    };
    test::TempDir tmp;
    for (const auto& c : cases) {
        put(tmp / "c.json", c.text);
        BackupConfig got = load_config_from(tmp / "c.json");
        if (c.is_default) {
            EXPECT_EQ(got, BackupConfig{}) << c.text;
            continue;
        }
        ASSERT_EQ(got.roots.size(), 1u) << c.text;
        EXPECT_EQ(got.roots[0], (RootConfig{"a", "A", "/p", {}})) << c.text;
        EXPECT_EQ(got.enabled, c.enabled) << c.text;
        // What was not ours is not written back.
        ASSERT_TRUE(save_config_to(got, tmp / "again.json"));
        std::string saved = read_all(tmp / "again.json");
        EXPECT_EQ(saved.find("version"), std::string::npos);
        EXPECT_EQ(saved.find("\"x\""), std::string::npos);
    }
}

TEST(BackupConfig, HalfWrittenFileIsDefaultAndAFailedSaveKeepsTheOldFile) {
    test::TempDir tmp;
    fs::path file = tmp / "backup_config.json";
    std::string full = sample().to_file_text();
    put(file, full.substr(0, full.size() / 2));
    EXPECT_EQ(load_config_from(file), BackupConfig{});

    ASSERT_TRUE(save_config_to(BackupConfig{}, file));
    // A save that cannot write its whole text (file size limit in a child process).
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        _exit(save_config_to(sample(), file) ? 0 : 7);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(read_all(file), kDefaultText);
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) entries += e.exists();
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST(BackupConfig, TargetsTable) {
    const struct {
        const char* host;
        const char* share;
        bool taken;
    } cases[] = {
        {"", "", true},
        {"100.64.0.2", "Backups", true},
        {"100.127.255.255", "백업", true},
        {"fd2f:9c0a:71e4::2", "S", true},
        {"[fd2f:9c0a:71e4::2]", "S", true},
        {"100.64.0.2", "a..b", true},
        {"100.64.0.2", "...", true},
        {"100.64.0.2", "a b%2F", true},
        {"10.0.0.2", "S", false},
        {"192.168.1.10", "S", false},
        {"127.0.0.1", "S", false},
        {"100.63.255.255", "S", false},
        {"100.128.0.1", "S", false},
        {"100.64.0.0", "S", false},
        {"nas.local", "S", false},
        {"localhost", "S", false},
        {"2001:db8::1", "S", false},
        {"::ffff:100.64.0.2", "S", false},
        {"fd2f:9c0a:71e5::2", "S", false},
        {"fd2f:9c0a:71e4:ffff::2", "S", false},  // in the /48, outside the devices' /96
        {"[fd2f:9c0a:71e4:0:1::2]", "S", false},
        {"100.64.0.2:9800", "S", false},
        {"100.64.0.2", "../../escape", false},
        {"100.64.0.2", "..", false},
        {"100.64.0.2", ".", false},
        {"100.64.0.2", "a/b", false},
        {"100.64.0.2", "/S", false},
        {"100.64.0.2", "a\\b", false},
        {"100.64.0.2", "S\n", false},
    };
    for (const auto& c : cases) {
        BackupConfig config;
        config.target_host = c.host;
        config.target_share = c.share;
        EXPECT_EQ(!target_refusal(config), c.taken) << c.host << " " << c.share;
    }
}

TEST(BackupConfig, ToRootKeepsIdPathAndExclusions) {
    RootConfig r{"r9", "Name", "/home/u/Docs", {"Secret"}};
    scan::BackupRoot root = to_root(r);
    EXPECT_EQ(root.id, "r9");
    EXPECT_EQ(root.path, fs::path("/home/u/Docs"));
    EXPECT_EQ(root.excludes, std::vector<std::string>{"Secret"});
}

TEST(BackupConfig, SetBackupConfigCarriesTheRecordAndRefusesOneThatBreaksTheRules) {
    auto ok = helper::read_request(
        R"({"cmd":"set_backup_config","config":{"enabled":true,"roots":[{"id":"a","name":"A","path":"/p"}]}})");
    ASSERT_TRUE(ok);
    const auto& cfg = std::get<helper::SetBackupConfig>(*ok).config;
    EXPECT_TRUE(cfg.enabled);
    ASSERT_EQ(cfg.roots.size(), 1u);
    EXPECT_EQ(cfg.roots[0].name, "A");

    struct Case {
        const char* config;
        const char* error;
    } bad[] = {
        {R"({"roots":[{"id":"a","path":"/p"}]})", "missing field `name`"},
        {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
        {R"({"enabled":"true"})", "invalid type: string"},
        {R"({"target_host":null})", "invalid type: null"},
        {R"("x")", "invalid type: string"},
    };
    for (const auto& c : bad) {
        auto r = helper::read_request(std::string(R"({"cmd":"set_backup_config","config":)") +
                                      c.config + "}");
        ASSERT_FALSE(r) << c.config;
        EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.config << ": " << r.error().text;
    }
}
