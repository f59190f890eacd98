#include "backup/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "vq/common/files.h"
#include "vq/common/utf8.h"

namespace vq::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRoot = "\"r\":";
constexpr std::string_view kPath = "\"p\":";
constexpr std::string_view kSize = "\"s\":";
constexpr std::string_view kMtime = "\"m\":";
constexpr std::string_view kUploaded = "\"u\":";
constexpr std::string_view kDest = "\"d\":";

template <typename T>
void append_number(std::string& out, T v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Empty or only white space; a line of ours starts with "{" and is told at once.
bool is_blank(std::string_view line) {
    for (char c : line) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
        if (static_cast<unsigned char>(c) < 0x80) return false;
        return vq::utf8::trim(line).empty();
    }
    return true;
}

}  // namespace

size_t BackupIndex::KeyHash::operator()(const IndexKey& k) const {
    size_t h = std::hash<std::string_view>{}(k.path);
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string_view>{}(k.root));
    mix(std::hash<uint64_t>{}(k.size));
    mix(std::hash<int64_t>{}(k.mtime_ms));
    return h;
}

std::string esc(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string unesc(std::string_view raw) {
    if (raw.find('\\') == std::string_view::npos) return std::string(raw);
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == raw.size()) break;  // a lone backslash at the end is dropped
        switch (raw[i]) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            default:
                out += raw[i];
        }
    }
    return out;
}

std::optional<std::string_view> field_str(std::string_view line, std::string_view token) {
    size_t at = line.find(token);
    if (at == std::string_view::npos) return std::nullopt;
    size_t i = at + token.size();
    if (i >= line.size() || line[i] != '"') return std::nullopt;
    size_t start = ++i;
    while (i < line.size()) {
        if (line[i] == '\\') {
            i += 2;
            continue;
        }
        if (line[i] == '"') return line.substr(start, i - start);
        ++i;
    }
    return std::nullopt;
}

std::optional<int64_t> field_num(std::string_view line, std::string_view token) {
    size_t at = line.find(token);
    if (at == std::string_view::npos) return std::nullopt;
    size_t start = at + token.size();
    size_t end = start;
    while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '-')) ++end;
    if (end == start) return std::nullopt;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(line.data() + start, line.data() + end, v);
    if (ec != std::errc() || ptr != line.data() + end) return std::nullopt;
    return v;
}

std::optional<IndexEntry> parse_line(std::string_view line) {
    auto r = field_str(line, kRoot);
    auto p = field_str(line, kPath);
    auto s = field_num(line, kSize);
    auto m = field_num(line, kMtime);
    auto u = field_num(line, kUploaded);
    if (!r || !p || !s || !m || !u) return std::nullopt;
    auto d = field_str(line, kDest);
    return IndexEntry{unesc(*r), unesc(*p), static_cast<uint64_t>(*s),
                      *m,        *u,        d ? unesc(*d) : std::string()};
}

std::string IndexEntry::to_line() const {
    std::string out;
    out.reserve(root.size() + path.size() + dest.size() + 96);
    out += "{\"r\":\"";
    out += esc(root);
    out += "\",\"p\":\"";
    out += esc(path);
    out += "\",\"s\":";
    append_number(out, size);
    out += ",\"m\":";
    append_number(out, mtime_ms);
    out += ",\"u\":";
    append_number(out, uploaded_ms);
    out += ",\"d\":\"";
    out += esc(dest);
    out += "\"}";
    return out;
}

void BackupIndex::insert(IndexEntry entry) {
    auto it = entries_.find(IndexKey(entry));
    if (it == entries_.end()) {
        entries_.insert(std::move(entry));
        return;
    }
    // The same version recorded again: the later upload replaces the earlier one.
    auto node = entries_.extract(it);
    node.value() = std::move(entry);
    entries_.insert(std::move(node));
}

BackupIndex BackupIndex::load(const fs::path& file) {
    BackupIndex index(file);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return index;
    // Lines are some 64 to 100 bytes: size the table once instead of rehashing as it grows.
    if (struct stat st{}; ::fstat(fd, &st) == 0 && st.st_size > 0)
        index.entries_.reserve(size_t(std::min<off_t>(st.st_size / 64, off_t(1) << 24)));
    auto finish_line = [&index](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_ascii(line) && !vq::utf8::is_valid(line)) {
            // One damaged line must not hide the ones after it: count it and go on.
            ++index.line_count_;
            ++index.unreadable_lines_;
            return;
        }
        if (is_blank(line)) return;
        ++index.line_count_;
        if (auto entry = parse_line(line))
            index.insert(std::move(*entry));
        else
            ++index.unreadable_lines_;
    };
    std::string pending;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            pending.clear();  // an I/O error: the line in progress is not counted
            break;
        }
        if (n == 0) break;
        std::string_view chunk(buf, size_t(n));
        while (!chunk.empty()) {
            size_t lf = chunk.find('\n');
            if (lf == std::string_view::npos) {
                pending.append(chunk);
                break;
            }
            if (pending.empty()) {
                finish_line(chunk.substr(0, lf));
            } else {
                pending.append(chunk.substr(0, lf));
                finish_line(pending);
                pending.clear();
            }
            chunk.remove_prefix(lf + 1);
        }
    }
    if (!pending.empty()) finish_line(pending);
    ::close(fd);
    return index;
}

bool BackupIndex::contains(std::string_view root, std::string_view path, uint64_t size,
                           int64_t mtime_ms) const {
    return entries_.find(IndexKey(root, path, size, mtime_ms)) != entries_.end();
}

const IndexEntry* BackupIndex::find(const IndexKey& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &*it;
}

Result<void> BackupIndex::record(IndexEntry entry) {
    std::string line = entry.to_line();
    line += '\n';
    insert(std::move(entry));
    ++line_count_;
    if (path_.has_parent_path()) (void)create_dir_keep_existing(path_.parent_path(), 0700);
    int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(error_from_errno(errno));
    // A line cut short by a crash must stay a line of its own.
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n')
        line.insert(line.begin(), '\n');
    auto w = write_all(fd, line);
    ::close(fd);
    return w;
}

Result<bool> BackupIndex::compact_if_needed() {
    const uint64_t n = entries_.size();
    if (n > UINT64_MAX / 3 || line_count_ <= 3 * n) return false;
    fs::path tmp = path_;
    tmp.replace_extension("jsonl.tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(error_from_errno(errno));
    ::fchmod(fd, 0600);
    std::string batch;
    batch.reserve(1 << 16);
    for (const auto& entry : entries_) {
        batch += entry.to_line();
        batch += '\n';
        if (batch.size() >= (1 << 16)) {
            if (auto w = write_all(fd, batch); !w) {
                ::close(fd);
                return std::unexpected(w.error());
            }
            batch.clear();
        }
    }
    if (auto w = write_all(fd, batch); !w) {
        ::close(fd);
        return std::unexpected(w.error());
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(error_from_errno(e));
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path_.c_str()) != 0) return std::unexpected(error_from_errno(errno));
    fsync_dir(path_.parent_path());
    line_count_ = n;
    unreadable_lines_ = 0;
    return true;
}

}  // namespace vq::backup
