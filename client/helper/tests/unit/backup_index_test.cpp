#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "backup/index.h"
#include "testutil.h"
#include "vq/common/files.h"

using namespace vq;
using namespace vq::backup;
namespace fs = std::filesystem;

namespace {

struct Index : ::testing::Test {
    test::TempDir tmp;
    fs::path file = tmp / "backup_index.jsonl";

    void put(std::string_view text) { std::ofstream(file, std::ios::binary) << text; }
    std::string text() { return read_file(file).value_or("<missing>"); }
    static IndexEntry entry(std::string path, int64_t uploaded = 100, int64_t mtime = 5) {
        return {"r1", std::move(path), 12, mtime, uploaded, "거실"};
    }
    static std::string line(const IndexEntry& e) { return e.to_line() + "\n"; }
};

}  // namespace

TEST(IndexLine, WriterForm) {
    IndexEntry e{"r1", "Docs/a.txt", 12, -5, 1700000000000, "맥"};
    EXPECT_EQ(e.to_line(),
              R"({"r":"r1","p":"Docs/a.txt","s":12,"m":-5,"u":1700000000000,"d":"맥"})");
}

TEST(IndexLine, EscapesRoundTrip) {
    // The four escapes, a raw control character, a lone backslash before "u".
    IndexEntry e{"r\\1", "a\"b\\c\td\ne\rf\x01g", 1, 2, 3, "x"};
    std::string l = e.to_line();
    EXPECT_NE(l.find(R"(a\"b\\c\td\ne\rf)"), std::string::npos) << l;
    EXPECT_NE(l.find('\x01'), std::string::npos);
    EXPECT_EQ(parse_line(l), e);
    EXPECT_EQ(unesc(R"(\u0041)"), "u0041");
    EXPECT_EQ(unesc("ab\\"), "ab");
}

TEST(IndexLine, TokenScanners) {
    struct NumCase {
        const char* line;
        std::optional<int64_t> want;
    } nums[] = {
        {R"({"s":12})", 12},
        {R"({"s":-7,})", -7},
        {R"({"s":007})", 7},
        {R"({"s": 12})", std::nullopt},  // white space after the colon
        {R"({"s":})", std::nullopt},
        {R"({"s":-})", std::nullopt},
        {R"({"s":1-2})", std::nullopt},
        {R"({"s":--1})", std::nullopt},
        {R"({"s":9223372036854775807})", INT64_MAX},
        {R"({"s":9223372036854775808})", std::nullopt},
        {R"({"s":"12"})", std::nullopt},
        {R"({"x":1})", std::nullopt},
    };
    for (const auto& c : nums) EXPECT_EQ(field_num(c.line, "\"s\":"), c.want) << c.line;

    struct StrCase {
        const char* line;
        std::optional<std::string_view> want;
    } strs[] = {
        {R"({"p":"a\"b","d":"x"})", R"(a\"b)"},
        {R"({"p":""})", ""},
        {R"({"p": "a"})", std::nullopt},
        {R"({"p":"abc)", std::nullopt},
        {R"({"p":"abc\")", std::nullopt},
        {R"({"p":5})", std::nullopt},
        {R"({"p":)", std::nullopt},
    };
    for (const auto& c : strs) EXPECT_EQ(field_str(c.line, "\"p\":"), c.want) << c.line;
}

TEST_F(Index, SameKeyTwiceKeepsTheLaterUploadWithoutCompaction) {
    put(line(entry("A", 1)) + line(entry("B", 2)) + line(entry("A", 3)));
    auto idx = BackupIndex::load(file);
    EXPECT_EQ(idx.entries().size(), 2u);
    EXPECT_EQ(idx.line_count(), 3u);
    EXPECT_EQ(idx.find({"r1", "A", 12, 5})->uploaded_ms, 3);
    EXPECT_EQ(idx.compact_if_needed(), false);
}

TEST_F(Index, CompactionRunsAfterMoreThanThreeLinesPerEntry) {
    put(line(entry("A", 1)) + line(entry("A", 2)) + line(entry("A", 3)));
    auto idx = BackupIndex::load(file);
    EXPECT_EQ(idx.entries().size(), 1u);
    EXPECT_EQ(idx.line_count(), 3u);
    EXPECT_EQ(idx.compact_if_needed(), false);
    ASSERT_TRUE(idx.record(entry("A", 4)));
    EXPECT_EQ(idx.compact_if_needed(), true);
    EXPECT_EQ(idx.line_count(), 1u);
    EXPECT_EQ(text(), line(entry("A", 4)));
    EXPECT_FALSE(fs::exists(tmp / "backup_index.jsonl.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Index, UnreadableAndBlankLines) {
    put("garbage\n");
    auto idx = BackupIndex::load(file);
    EXPECT_EQ(idx.entries().size(), 0u);
    EXPECT_EQ(idx.line_count(), 1u);
    EXPECT_EQ(idx.unreadable_lines(), 1u);
    EXPECT_EQ(idx.compact_if_needed(), true);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(idx.unreadable_lines(), 0u);

    put("\n   \n\t\r\n" + line(entry("A")) + "\r\n" +
        R"({"r": "r1","p":"B","s":1,"m":1,"u":1,"d":""})"
        "\n"  // general JSON writer style
        R"({"r":"r1","p":"C","s":1,"m":1,"u":1})"
        "\r\n"  // no "d", CRLF
        R"({"r":"r1","p":"D","m":1,"u":1,"d":""})"
        "\n");  // no "s"
    idx = BackupIndex::load(file);
    EXPECT_EQ(idx.line_count(), 4u);
    EXPECT_EQ(idx.unreadable_lines(), 2u);
    EXPECT_EQ(idx.entries().size(), 2u);
    EXPECT_EQ(idx.find({"r1", "C", 1, 1})->dest, "");
}

TEST_F(Index, InvalidUtf8MidFileDoesNotHideLaterLines) {
    put(line(entry("A")) + "{\"r\":\"r1\",\"p\":\"\xC3\x28\",\"s\":1,\"m\":1,\"u\":1}\n" +
        line(entry("B")));
    auto idx = BackupIndex::load(file);
    EXPECT_EQ(idx.entries().size(), 2u);
    EXPECT_EQ(idx.line_count(), 3u);
    EXPECT_EQ(idx.unreadable_lines(), 1u);
    EXPECT_TRUE(idx.contains("r1", "B", 12, 5));
}

TEST_F(Index, TornLastLineThenRecordGivesTwoReadableEntries) {
    std::string b = line(entry("B"));
    put(line(entry("A")) + b.substr(0, b.size() / 2));  // cut short by a crash
    auto idx = BackupIndex::load(file);
    EXPECT_EQ(idx.entries().size(), 1u);
    EXPECT_EQ(idx.unreadable_lines(), 1u);
    ASSERT_TRUE(idx.record(entry("C")));
    auto again = BackupIndex::load(file);
    EXPECT_EQ(again.entries().size(), 2u);
    EXPECT_TRUE(again.contains("r1", "A", 12, 5));
    EXPECT_TRUE(again.contains("r1", "C", 12, 5));
    EXPECT_EQ(again.unreadable_lines(), 1u);
    EXPECT_TRUE(text().ends_with("\n" + line(entry("C"))));
}

TEST_F(Index, ContainsIsExactAndRecordCreatesTheDirectory) {
    fs::path deep = tmp / "new/dir/backup_index.jsonl";
    BackupIndex idx(deep);
    ASSERT_TRUE(idx.record(entry("Docs/a.txt")));
    EXPECT_TRUE(idx.contains("r1", "Docs/a.txt", 12, 5));
    EXPECT_FALSE(idx.contains("r1", "Docs/a.txt", 12, 6));
    EXPECT_FALSE(idx.contains("r1", "Docs/a.txt", 13, 5));
    EXPECT_FALSE(idx.contains("r2", "Docs/a.txt", 12, 5));
    EXPECT_EQ(read_file(deep).value_or(""), line(entry("Docs/a.txt")));
    struct stat st {};
    ASSERT_EQ(::stat(deep.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Fields are never confused across their boundaries.
    ASSERT_TRUE(idx.record({"a|b", "c", 1, 1, 1, ""}));
    EXPECT_FALSE(idx.contains("a", "b|c", 1, 1));

    // A record that cannot reach the file still counts in memory.
    fs::create_directories(tmp / "blocked");
    BackupIndex blocked(tmp / "blocked");  // a directory: cannot be opened for appending
    EXPECT_FALSE(blocked.record(entry("x")));
    EXPECT_TRUE(blocked.contains("r1", "x", 12, 5));
    EXPECT_EQ(blocked.line_count(), 1u);
}

TEST_F(Index, MissingFileIsEmpty) {
    auto idx = BackupIndex::load(tmp / "none");
    EXPECT_TRUE(idx.entries().empty());
    EXPECT_EQ(idx.line_count(), 0u);
}

TEST_F(Index, LinesLongerThanTheReadBuffer) {
    IndexEntry big{"r1", std::string(20000, 'x'), 1, 2, 3, "d"};
    put(line(entry("A")) + line(big) + line(entry("B")));
    auto idx = BackupIndex::load(file);
    EXPECT_EQ(idx.entries().size(), 3u);
    EXPECT_TRUE(idx.contains("r1", big.path, 1, 2));
}
