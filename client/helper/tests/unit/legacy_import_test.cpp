#include "legacy_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "testutil.h"
#include "vq/common/files.h"
#include "vq/common/paths.h"

using namespace vq;
using namespace vq::helper;
namespace fs = std::filesystem;

namespace vq::helper {
static bool operator==(const MigratedFile& a, const MigratedFile& b) {
    return a.path == b.path && a.hex == b.hex;
}
static std::ostream& operator<<(std::ostream& os, const MigratedFile& f) {
    return os << f.path << "=" << f.hex;
}
}  // namespace vq::helper

namespace {

void put(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A legacy directory and a daemon directory under one temporary root, a fixed wall
// clock, and the log lines the import wrote.
struct Legacy : ::testing::Test {
    test::TempDir tmp;
    fs::path legacy = tmp / "com.vqdax.flutterApp";
    fs::path daemon = tmp / "daemon";
    FakeClock clock;
    std::vector<std::string> lines;

    Legacy() { clock.set_wall(SysTime(std::chrono::seconds(1'700'000'123))); }
    std::vector<MigratedFile> run() {
        return migrate_legacy_in(legacy, daemon, clock,
                                 [this](std::string_view t) { lines.emplace_back(t); });
    }
    fs::path retired() const { return tmp / "com.vqdax.flutterApp.migrated-1700000123"; }
};

const std::string kKeyHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";

}  // namespace

TEST_F(Legacy, NoLegacyDirectoryDoesNothing) {
    EXPECT_TRUE(run().empty());
    EXPECT_FALSE(fs::exists(daemon));
    EXPECT_TRUE(lines.empty());
    put(legacy, "a plain file");
    EXPECT_TRUE(run().empty());
    EXPECT_FALSE(fs::exists(daemon));
}

TEST_F(Legacy, SessionFileOnlyThenSecondCallIsEmpty) {
    put(legacy / "vq_session.json", "{}\n");
    auto files = run();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], (MigratedFile{"vq_session.json", "7b7d0a"}));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::is_directory(retired()));
    EXPECT_EQ(lines, std::vector<std::string>{
                         "migrate_legacy: 1 file(s) handed to the GUI, legacy dir retired"});
    EXPECT_EQ(import_reply(files).dump(),
              R"({"ok":true,"files":[{"path":"vq_session.json","hex":"7b7d0a"}]})");
    EXPECT_FALSE(fs::exists(daemon / "wg_private.key"));

    lines.clear();
    EXPECT_TRUE(run().empty());
    EXPECT_TRUE(lines.empty());
}

TEST_F(Legacy, KeyFileCases) {
    struct Case {
        std::string hex;
        const char* line;
        bool written;
    } cases[] = {
        {kKeyHex + "\n", "migrate_legacy: WireGuard key carried over (same keypair)", true},
        {"  " + kKeyHex + "\t", "migrate_legacy: WireGuard key carried over (same keypair)", true},
        {kKeyHex.substr(0, 63), "migrate_legacy: vq_wg_private.hex is not valid hex, skipping",
         false},
        {kKeyHex.substr(0, 62), "migrate_legacy: vq_wg_private.hex is not 32 bytes, skipping",
         false},
        {kKeyHex.substr(0, 62) + "zz",
         "migrate_legacy: vq_wg_private.hex is not valid hex, skipping", false},
    };
    for (const auto& c : cases) {
        fs::remove_all(daemon);
        fs::remove_all(retired());
        lines.clear();
        put(legacy / "vq_wg_private.hex", c.hex);
        EXPECT_TRUE(run().empty());
        ASSERT_GE(lines.size(), 1u) << c.hex;
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(fs::exists(daemon / "wg_private.key"), c.written) << c.hex;
        if (c.written) {
            auto bytes = read_file(daemon / "wg_private.key");
            EXPECT_EQ(to_hex(std::span<const uint8_t>(
                          reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())),
                      kKeyHex);
            struct stat st {};
            ::stat((daemon / "wg_private.key").c_str(), &st);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            // The loaders now answer the carried-over key without generating one.
            std::vector<std::string> loader_lines;
            auto key = wg_keys::load_or_create_private_in(
                daemon, [&](std::string_view t) { loader_lines.emplace_back(t); });
            EXPECT_EQ(to_hex(*key), kKeyHex);
            EXPECT_TRUE(loader_lines.empty());
        }
    }
}

TEST_F(Legacy, ExistingKeyAndPortAreKept) {
    put(daemon / "wg_private.key", std::string(32, 'x'));
    put(daemon / "wg_port", "50000");
    put(legacy / "vq_wg_private.hex", kKeyHex);
    put(legacy / "vq_wg_port", "51820");
    run();
    EXPECT_EQ(*read_file(daemon / "wg_private.key"), std::string(32, 'x'));
    EXPECT_EQ(*read_file(daemon / "wg_port"), "50000");
    EXPECT_EQ(lines.size(), 1u);  // only the retire line
}

TEST_F(Legacy, PortFileCases) {
    struct Case {
        const char* content;
        const char* written;  // nullptr: no port file
    } cases[] = {
        {"51820\n", "51820"}, {" +0042 ", "+0042"}, {"0", "0"},    {"65536", nullptr},
        {"-1", nullptr},      {"51820x", nullptr},  {"", nullptr},
    };
    for (const auto& c : cases) {
        fs::remove_all(daemon);
        fs::remove_all(retired());
        put(legacy / "vq_wg_port", c.content);
        run();
        if (c.written) {
            EXPECT_EQ(*read_file(daemon / "wg_port"), c.written) << c.content;
        } else {
            EXPECT_FALSE(fs::exists(daemon / "wg_port")) << c.content;
        }
    }
}

TEST_F(Legacy, HandedBackFilesInOrderWithThreads) {
    put(legacy / "chat_config.json", "");
    put(legacy / "vq_identity_key.bin", std::string("\x00\xff", 2));
    put(legacy / "vq_talk_root.txt", "/x");
    put(legacy / "chat_threads/a.json", "[]");
    put(legacy / "chat_threads/room.JSON", "no");
    put(legacy / "chat_threads/notes.txt", "no");
    put(legacy / "chat_threads/.json", "no");
    fs::create_directories(legacy / "chat_threads/dir.json");
    put(legacy / "chat_threads/dir.json/inner.json", "no");
    fs::create_directories(legacy / "vq_user_key.bin");  // unreadable as a file: skipped

    auto files = run();
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0], (MigratedFile{"vq_identity_key.bin", "00ff"}));
    EXPECT_EQ(files[1], (MigratedFile{"vq_talk_root.txt", "2f78"}));
    EXPECT_EQ(files[2], (MigratedFile{"chat_config.json", ""}));
    EXPECT_EQ(files[3], (MigratedFile{"chat_threads/a.json", "5b5d"}));
    EXPECT_EQ(lines.back(), "migrate_legacy: 4 file(s) handed to the GUI, legacy dir retired");
}

TEST_F(Legacy, FailedRetireIsLoggedAndTheNextCallHandsBackAgain) {
    put(legacy / "vq_session.json", "{}");
    // Occupy the retired name with a non-empty directory so the rename fails.
    put(retired() / "keep", "x");
    auto first = run();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("migrate_legacy: retire rename failed: ")) << lines[0];
    EXPECT_TRUE(fs::exists(legacy));
    EXPECT_EQ(run(), first);
}

TEST(DaemonFiles, DefaultsFollowTheEnvironment) {
    // Paths are resolved once per process, so the check runs in a child that sets the
    // overrides before anything reads them.
    test::TempDir tmp;
    put(tmp / "legacy/vq_wg_port", "50123");
    put(tmp / "legacy/vq_session.json", "{}");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("CORVANE_DAEMON_DIR", (tmp / "daemon").c_str(), 1);
        ::setenv("CORVANE_LEGACY_DIR", (tmp / "legacy").c_str(), 1);
        if (Paths::get().daemon_dir != tmp / "daemon") _exit(2);  // resolved before the fork
        auto files = migrate_legacy();
        auto port = wg_keys::load_or_create_udp_port();
        auto key = wg_keys::load_or_create_private();
        bool ok = files.size() == 1 && port && *port == 50123 && key &&
                  fs::file_size(tmp / "daemon/wg_private.key") == 32 &&
                  write_autostart({7, "100.64.0.7"}) &&
                  read_autostart() == AutostartParams{7, "100.64.0.7"};
        delete_autostart();
        ok = ok && !read_autostart();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "paths were resolved before the test";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
