#pragma once
// The backup index: one line per uploaded file version in backup_index.jsonl, appended
// as uploads finish and rewritten only by compaction. In memory it holds the latest
// entry recorded for each key (root, path, size, mtime_ms), hashed on that key, so the
// scan asks "is this version backed up?" with one lookup and no copy of the key.
//
// Lines are compact JSON objects written and read by the small codec below, not by a
// general JSON library: {"r":root,"p":path,"s":size,"m":mtime_ms,"u":uploaded_ms,"d":dest}
// with only \ " CR LF TAB escaped. The reader finds each member by its key token and
// accepts no white space after a colon.
//
// One owner, no lock: the engine thread. Readers elsewhere load their own copy.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "vq/common/error.h"

namespace vq::backup {

inline constexpr const char* kIndexFile = "backup_index.jsonl";

struct IndexEntry {
    std::string root;  // the root's id
    std::string path;  // relative to the root, "/" separators
    uint64_t size = 0;
    int64_t mtime_ms = 0;
    int64_t uploaded_ms = 0;
    std::string dest;  // the target's label at upload time

    // The line without its LF.
    std::string to_line() const;

    friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// What names one version of one file: a changed size or modification time is a new key.
struct IndexKey {
    std::string_view root;
    std::string_view path;
    uint64_t size = 0;
    int64_t mtime_ms = 0;

    IndexKey(std::string_view r, std::string_view p, uint64_t s, int64_t m)
        : root(r), path(p), size(s), mtime_ms(m) {}
    IndexKey(const IndexEntry& e) : IndexKey(e.root, e.path, e.size, e.mtime_ms) {}
    friend bool operator==(const IndexKey&, const IndexKey&) = default;
};

// Line codec.
std::string esc(std::string_view text);
std::string unesc(std::string_view raw);
// `token` is the key in quotes and a colon ("\"p\":"). The raw (still escaped) text
// right after the token's first occurrence, or nothing.
std::optional<std::string_view> field_str(std::string_view line, std::string_view token);
std::optional<int64_t> field_num(std::string_view line, std::string_view token);
// The entry a line stands for, or nothing when "r", "p", "s", "m" or "u" is unreadable.
std::optional<IndexEntry> parse_line(std::string_view line);

class BackupIndex {
  public:
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(const IndexKey& k) const;
    };
    struct KeyEqual {
        using is_transparent = void;
        bool operator()(const IndexKey& a, const IndexKey& b) const { return a == b; }
    };
    using Entries = std::unordered_set<IndexEntry, KeyHash, KeyEqual>;

    BackupIndex() = default;
    explicit BackupIndex(std::filesystem::path file) : path_(std::move(file)) {}

    // Never fails: a missing or unopenable file gives an empty index. Unreadable lines
    // (also lines that are not valid UTF-8) are counted and skipped; reading stops only
    // at an I/O error.
    static BackupIndex load(const std::filesystem::path& file);

    bool contains(std::string_view root, std::string_view path, uint64_t size,
                  int64_t mtime_ms) const;
    // The entry recorded under that key, or null.
    const IndexEntry* find(const IndexKey& key) const;

    // The entry is in memory whatever happens to the file. Appends the line and its LF
    // in one write (0600 file, parent directory created 0700 when missing); when the file
    // ends in a torn line, a LF goes first so the two never merge.
    Result<void> record(IndexEntry entry);

    // Rewrites the file with one line per entry when it holds more than three lines per
    // entry: backup_index.jsonl.tmp, fsync, rename. True when it compacted.
    Result<bool> compact_if_needed();

    const std::filesystem::path& path() const { return path_; }
    const Entries& entries() const { return entries_; }
    uint64_t line_count() const { return line_count_; }
    uint64_t unreadable_lines() const { return unreadable_lines_; }

  private:
    void insert(IndexEntry entry);

    std::filesystem::path path_;
    Entries entries_;
    uint64_t line_count_ = 0;
    uint64_t unreadable_lines_ = 0;
};

}  // namespace vq::backup
