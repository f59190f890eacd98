#include <gtest/gtest.h>

#include "backup/status.h"
#include "testutil.h"

using namespace vq;
using namespace vq::backup;
namespace fs = std::filesystem;

namespace {

TEST(BackupStatusTest, FreshRecordAndPhaseWords) {
    StatusCell cell;
    EXPECT_EQ(cell.snapshot(), BackupStatus{});
    EXPECT_EQ(cell.snapshot().phase, Phase::Off);
    cell.update([](BackupStatus& s) {
        s.phase = Phase::WaitingTarget;
        s.root_states.push_back({"r1", "Docs", "ok", ""});
    });
    auto snap = cell.snapshot();
    EXPECT_EQ(snap.phase, Phase::WaitingTarget);
    EXPECT_EQ(snap.root_states.size(), 1u);

    const std::pair<Phase, std::string> words[] = {{Phase::Off, "off"},
                                                   {Phase::Watching, "watching"},
                                                   {Phase::Scanning, "scanning"},
                                                   {Phase::Uploading, "uploading"},
                                                   {Phase::WaitingTarget, "waiting_target"}};
    for (const auto& [p, w] : words) EXPECT_EQ(phase_word(p), w);
}

TEST(BackupStatusTest, FoldsQueryText) {
    const std::pair<std::string, std::string> cases[] = {
        {"  PHOTOS\t", "photos"},
        {"\u00a0\u3000Ab C\u2003\n", "ab c"},  // no-break and ideographic spaces trimmed
        {"\u0130", "i\u0307"},                 // full mapping, not the Turkish dotless rule
        {"STRASSE \u00c9t\u00c9", "strasse \u00e9t\u00e9"},
        {" \u00a0 ", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(engine::fold_query_text(in), want) << in;
}

struct QueryTest : ::testing::Test {
    test::TempDir tmp;
    fs::path file = tmp / "backup_index.jsonl";

    void add(std::string root, std::string path, uint64_t size, int64_t uploaded,
             std::string dest = "nas") {
        BackupIndex idx = BackupIndex::load(file);
        ASSERT_TRUE(
            idx.record({std::move(root), std::move(path), size, 1000, uploaded, std::move(dest)}));
    }
    std::vector<std::string> paths(std::string_view q, uint64_t limit) {
        std::vector<std::string> out;
        for (const auto& e : engine::query(file, q, limit))
            out.push_back(e.path + "@" + std::to_string(e.uploaded_ms));
        return out;
    }
};

TEST_F(QueryTest, MatchesPathOnlyNewestFirst) {
    EXPECT_TRUE(paths("", 10).empty()) << "missing index file";
    add("r1", "Photos/a.jpg", 10, 100);
    add("r1", "my photos.txt", 11, 300);
    add("photos-root", "notes.txt", 12, 400, "photos share");
    add("r1", "report.pdf", 13, 200);
    add("r1", "report.pdf", 14, 500);  // a second version of the same file
    add("r1", "\u0130stanbul.txt", 15, 50);

    const struct {
        const char* q;
        uint64_t limit;
        std::vector<std::string> want;
    } cases[] = {
        {"PHOTOS", 10, {"my photos.txt@300", "Photos/a.jpg@100"}},
        {"  \u00a0", 2, {"report.pdf@500", "notes.txt@400"}},
        {"", 0, {}},
        {"report", 10, {"report.pdf@500", "report.pdf@200"}},
        {"\u0130STANBUL", 10, {"\u0130stanbul.txt@50"}},
        {"i\u0307stan", 10, {"\u0130stanbul.txt@50"}},
        {"share", 10, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(paths(c.q, c.limit), c.want) << c.q << " / " << c.limit;
}

}  // namespace
