#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "log.h"
#include "log_capture.h"
#include "testutil.h"

using vq::test::LogCapture;

TEST(DaemonLog, LineFormat) {
    auto line = vq::log::format_line("a\nb");
    ASSERT_TRUE(line.starts_with("["));
    EXPECT_TRUE(line.ends_with("] a\nb\n")) << line;  // text unchanged, one stamp
    auto stamp = std::stoll(line.substr(1, line.find(']') - 1));
    EXPECT_GT(stamp, 1'600'000'000);
}

TEST(DaemonLog, BurstWhileWriterStalledCountsDropsAndReportsThemOnce) {
    auto& cap = LogCapture::get();
    cap.stall(true);
    vq::log::log("burst: first");
    ASSERT_TRUE(vq::test::wait_until([&] { return cap.writer_stalled(); }));
    // The writer holds "first"; the queue takes kQueueCapacity more, the rest drop.
    const size_t extra = 37;
    for (size_t i = 0; i < vq::log::kQueueCapacity + extra; ++i)
        vq::log::log("burst " + std::to_string(i));
    EXPECT_EQ(vq::log::dropped(), extra);
    cap.stall(false);
    ASSERT_TRUE(cap.wait_for_line("logger: 37 lines dropped (queue full)"));
    EXPECT_TRUE(cap.contains("burst " + std::to_string(vq::log::kQueueCapacity - 1)));
    EXPECT_FALSE(cap.contains("burst " + std::to_string(vq::log::kQueueCapacity)));
    EXPECT_EQ(vq::log::dropped(), 0u);
    size_t notices = 0;
    for (const auto& l : cap.lines())
        if (l.find("lines dropped") != std::string::npos) ++notices;
    EXPECT_EQ(notices, 1u);
}

TEST(DaemonLog, FileIsCreatedReadableNotWritableByOthers) {
    auto& cap = LogCapture::get();
    auto path = vq::log::log_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, cap.dir() / "dax_service.log");
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(DaemonLog, PanicReportReachesTheFileDirectly) {
    auto& cap = LogCapture::get();
    std::thread([] { vq::log::report_panic("boom"); }).join();
    // With the test sink in place the queue's copy goes to the sink, the direct copy to
    // the file.
    EXPECT_TRUE(cap.wait_for_line("panic in thread '<unnamed>': boom"));
    std::ifstream f(*vq::log::log_path());
    std::string all((std::istreambuf_iterator<char>(f)), {});
    EXPECT_NE(all.find("] panic in thread '<unnamed>': boom\n"), std::string::npos);
}

// Run in a process of its own (the writer is one per process): every line logged before
// shutdown() is in the file when it returns, and the writer thread is gone.
TEST(DaemonLogShutdown, WritesWhatIsQueuedAndJoinsTheWriter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            char tmpl[] = "/tmp/vq-logjoin-XXXXXX";
            const std::filesystem::path dir = ::mkdtemp(tmpl);
            vq::log::init_in(dir);
            for (int i = 0; i < 500; ++i) vq::log::log("line " + std::to_string(i));
            vq::log::shutdown();
            std::ifstream f(dir / vq::log::kFileName);
            std::string all((std::istreambuf_iterator<char>(f)), {});
            int found = 0;
            for (int i = 0; i < 500; ++i)
                if (all.find("] line " + std::to_string(i) + "\n") != std::string::npos) ++found;
            std::filesystem::remove_all(dir);
            std::_Exit(found == 500 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
