#include "key_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "testutil.h"
#include "vq/common/files.h"

using namespace vq;
using namespace vq::helper;
namespace fs = std::filesystem;

namespace {

struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
    LogFn fn() {
        return [this](std::string_view t) {
            std::lock_guard lk(mu);
            lines.emplace_back(t);
        };
    }
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void put_file(const fs::path& p, std::string_view content) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

TEST(KeyFiles, FreshDirectoryGetsKeyAndPortOnce) {
    test::TempDir tmp;
    const fs::path dir = tmp / "a/b/daemon";
    Lines log;
    auto key = wg_keys::load_or_create_private_in(dir, log.fn());
    ASSERT_TRUE(key) << key.error().text;
    auto port = wg_keys::load_or_create_udp_port_in(dir, log.fn());
    ASSERT_TRUE(port) << port.error().text;
    EXPECT_GE(*port, 49152);

    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "wg_private.key"), 0600u);
    EXPECT_EQ(fs::file_size(dir / "wg_private.key"), 32u);
    EXPECT_EQ(*read_file(dir / "wg_port"), std::to_string(*port));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "wg_keys: generated a new WireGuard keypair");
    EXPECT_EQ(log.lines[1], "wg_keys: assigned per-device UDP port " + std::to_string(*port));
    // Nothing but the three files' worth: no temporary file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 2);

    EXPECT_EQ(*wg_keys::load_or_create_private_in(dir, log.fn()), *key);
    EXPECT_EQ(*wg_keys::load_or_create_udp_port_in(dir, log.fn()), *port);
    EXPECT_EQ(log.lines.size(), 2u);
}

TEST(KeyFiles, PortFileContents) {
    struct Case {
        const char* content;
        int expect;  // -1: replaced by a fresh random port
    } cases[] = {
        {" 51820\n", 51820},
        {"+1234", 1234},
        {"\t65535 \r\n", 65535},
        {"0051820", 51820},
        {"\xC2\xA0"
         "4242",
         4242},  // a no-break space is white space too
        {"0", -1},
        {"70000", -1},
        {"-5", -1},
        {"51820x", -1},
        {"", -1},
        {"+", -1},
        {"5 1", -1},
    };
    for (const auto& c : cases) {
        test::TempDir tmp;
        put_file(tmp / "wg_port", c.content);
        Lines log;
        auto port = wg_keys::load_or_create_udp_port_in(tmp.path(), log.fn());
        ASSERT_TRUE(port) << c.content;
        if (c.expect >= 0) {
            EXPECT_EQ(*port, c.expect) << c.content;
            EXPECT_TRUE(log.lines.empty());
            EXPECT_EQ(*read_file(tmp / "wg_port"), c.content);
        } else {
            EXPECT_GE(*port, 49152) << c.content;
            EXPECT_EQ(*read_file(tmp / "wg_port"), std::to_string(*port));
            ASSERT_EQ(log.lines.size(), 1u);
        }
    }
}

TEST(KeyFiles, PortFileThatIsNotUtf8IsAnErrorAndKept) {
    test::TempDir tmp;
    put_file(tmp / "wg_port",
             "\xff\xfe"
             "51820");
    Lines log;
    auto port = wg_keys::load_or_create_udp_port_in(tmp.path(), log.fn());
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(*read_file(tmp / "wg_port"),
              "\xff\xfe"
              "51820");
}

// Whatever sits at the key's path that is not a regular file of exactly 32 bytes is an
// error naming the path, at once, and is left as it was.
TEST(KeyFiles, OnlyARegularFileOfExactly32BytesIsAKey) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& key, const fs::path& dir)> make;
        const char* error;  // after the path
    };
    const std::vector<Case> cases = {
        {"FIFO", [](const fs::path& k, const fs::path&) { ::mkfifo(k.c_str(), 0600); },
         " is not a regular file; the key must be one"},
        {"symlink to /etc/passwd",
         [](const fs::path& k, const fs::path&) { fs::create_symlink("/etc/passwd", k); },
         " is a symbolic link; the key must be a regular file"},
        {"symlink to a 32-byte file",
         [](const fs::path& k, const fs::path& d) {
             put_file(d / "elsewhere", std::string(32, 'k'));
             fs::create_symlink(d / "elsewhere", k);
         },
         " is a symbolic link; the key must be a regular file"},
        {"dangling symlink",
         [](const fs::path& k, const fs::path& d) { fs::create_symlink(d / "nowhere", k); },
         " is a symbolic link; the key must be a regular file"},
        {"31 bytes", [](const fs::path& k, const fs::path&) { put_file(k, std::string(31, 'k')); },
         " holds 31 bytes; a key file holds exactly 32"},
        {"33 bytes", [](const fs::path& k, const fs::path&) { put_file(k, std::string(33, 'k')); },
         " holds 33 bytes; a key file holds exactly 32"},
        {"directory", [](const fs::path& k, const fs::path&) { fs::create_directory(k); },
         " is not a regular file; the key must be one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir tmp;
        const fs::path key_path = tmp / "wg_private.key";
        c.make(key_path, tmp.path());
        struct stat before {};
        ASSERT_EQ(::lstat(key_path.c_str(), &before), 0);
        Lines log;
        // Run apart, so that a call that blocks fails the case instead of the whole run.
        auto result = std::make_shared<std::optional<Result<Key32>>>();
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        std::thread([dir = tmp.path(), result, done, fn = log.fn()] {
            *result = wg_keys::load_or_create_private_in(dir, fn);
            done->set_value();
        }).detach();
        if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the key load blocked";
            int w = ::open(key_path.c_str(), O_WRONLY | O_NONBLOCK);  // lets a FIFO reader go
            if (w >= 0) ::close(w);
            finished.wait();
            continue;
        }
        ASSERT_TRUE(result->has_value());
        const auto& key = **result;
        ASSERT_FALSE(key) << "taken as a key";
        EXPECT_EQ(key.error().text, key_path.string() + c.error);
        struct stat after {};
        ASSERT_EQ(::lstat(key_path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_TRUE(log.lines.empty());
    }
}

TEST(KeyFiles, EightThreadsRacingFirstUseGetOneKey) {
    test::TempDir tmp;
    const fs::path dir = tmp / "daemon";
    Lines log;
    std::vector<Key32> keys(8);
    std::vector<uint16_t> ports(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            keys[i] = *wg_keys::load_or_create_private_in(dir, log.fn());
            ports[i] = *wg_keys::load_or_create_udp_port_in(dir, log.fn());
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<Key32>(keys.begin(), keys.end()).size(), 1u);
    EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), 1u);
    EXPECT_EQ(log.lines.size(), 2u);
}

TEST(KeyFiles, NewSecretFileNeverReplacesAnExistingOne) {
    test::TempDir tmp;
    auto first = write_new_secret_file(tmp / "s", "one");
    ASSERT_TRUE(first && *first);
    auto second = write_new_secret_file(tmp / "s", "two");
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(*read_file(tmp / "s"), "one");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), {}), 1);
}

TEST(KeyFiles, UnusableDirectoryFailsBothLoaders) {
    test::TempDir tmp;
    put_file(tmp / "file", "x");
    Lines log;
    EXPECT_FALSE(wg_keys::load_or_create_private_in(tmp / "file", log.fn()));
    EXPECT_FALSE(wg_keys::load_or_create_udp_port_in(tmp / "file/sub", log.fn()));
    EXPECT_FALSE(write_autostart_in(tmp / "file", {1, "100.64.0.1"}));
}

TEST(KeyFiles, RandomPortRange) {
    std::set<uint16_t> seen;
    for (int i = 0; i < 2000; ++i) {
        uint16_t p = random_wg_port();
        EXPECT_GE(p, 49152);
        seen.insert(p);
    }
    EXPECT_GT(seen.size(), 1500u);
}

TEST(Autostart, EncodeDecodeAndFile) {
    AutostartParams p{300, "100.64.1.44"};
    EXPECT_EQ(encode_autostart(p), R"({"virtual_id":300,"my_ipv4":"100.64.1.44"})");
    struct Case {
        const char* text;
        std::optional<AutostartParams> expect;
    } cases[] = {
        {R"({"virtual_id":300,"my_ipv4":"100.64.1.44"})", p},
        {R"({"my_ipv4":"100.64.1.44","extra":[1],"virtual_id":300})", p},
        {R"([300,"100.64.1.44"])", p},
        {R"({"virtual_id":4294967295,"my_ipv4":""})", AutostartParams{4294967295u, ""}},
        {R"({"virtual_id":300})", std::nullopt},
        {R"({"virtual_id":4294967296,"my_ipv4":"x"})", std::nullopt},
        {R"({"virtual_id":-1,"my_ipv4":"x"})", std::nullopt},
        {R"({"virtual_id":3.0,"my_ipv4":"x"})", std::nullopt},
        {R"({"virtual_id":"3","my_ipv4":"x"})", std::nullopt},
        {R"({"virtual_id":3,"my_ipv4":7})", std::nullopt},
        {R"([300])", std::nullopt},
        {R"([300,"a","b"])", std::nullopt},
        {R"({"virtual_id":300,"my_ipv4":"1.2.3.4"} x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_autostart(c.text), c.expect) << c.text;

    test::TempDir tmp;
    const fs::path dir = tmp / "d";
    EXPECT_FALSE(read_autostart_in(dir));
    ASSERT_TRUE(write_autostart_in(dir, p));
    EXPECT_EQ(read_autostart_in(dir), p);
    EXPECT_EQ(*read_file(dir / "tunnel_autostart.json"), encode_autostart(p));
    delete_autostart_in(dir);
    delete_autostart_in(dir);  // a missing record is fine
    EXPECT_FALSE(read_autostart_in(dir));
}
