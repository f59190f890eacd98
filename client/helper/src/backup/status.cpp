#include "backup/status.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "backup/state_dir.h"

namespace vq::backup {

const char* phase_word(Phase p) {
    switch (p) {
        case Phase::Off:
            return "off";
        case Phase::Watching:
            return "watching";
        case Phase::Scanning:
            return "scanning";
        case Phase::Uploading:
            return "uploading";
        case Phase::WaitingTarget:
            return "waiting_target";
    }
    return "off";
}

namespace {

std::string lower_utf8(const icu::UnicodeString& u) {
    icu::UnicodeString lower(u);
    lower.toLower(icu::Locale::getRoot());
    std::string out;
    lower.toUTF8String(out);
    return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

namespace engine {

std::string fold_query_text(std::string_view text) {
    const icu::UnicodeString u = from_utf8(text);
    // The White_Space property, which counts no-break spaces too.
    int32_t start = 0, end = u.length();
    while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
    while (end > start) {
        int32_t prev = u.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(u.char32At(prev))) break;
        end = prev;
    }
    return lower_utf8(icu::UnicodeString(u, start, end - start));
}

std::vector<IndexEntry> query(const std::filesystem::path& index_file, std::string_view text,
                              uint64_t limit) {
    const BackupIndex index = BackupIndex::load(index_file);
    const std::string needle = fold_query_text(text);
    std::vector<IndexEntry> rows;
    for (const auto& e : index.entries())
        if (needle.empty() || lower_utf8(from_utf8(e.path)).find(needle) != std::string::npos)
            rows.push_back(e);
    std::stable_sort(rows.begin(), rows.end(), [](const IndexEntry& a, const IndexEntry& b) {
        return a.uploaded_ms > b.uploaded_ms;
    });
    if (rows.size() > limit) rows.resize(static_cast<size_t>(limit));
    return rows;
}

std::vector<IndexEntry> query(std::string_view text, uint64_t limit) {
    return query(state_dir() / kIndexFile, text, limit);
}

}  // namespace engine
}  // namespace vq::backup
