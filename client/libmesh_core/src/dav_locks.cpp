#include "dav_locks.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>

namespace vq::core {

namespace {

int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string new_token() {
    uint8_t r[16];
    randombytes_buf(r, sizeof r);
    r[6] = uint8_t((r[6] & 0x0f) | 0x40);  // a version 4 UUID
    r[8] = uint8_t((r[8] & 0x3f) | 0x80);
    char buf[64];
    std::snprintf(buf, sizeof buf,
                  "opaquelocktoken:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x"
                  "%02x",
                  r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12],
                  r[13], r[14], r[15]);
    return buf;
}

bool applies(const DavLock& l, const std::string& path) {
    return l.path == path || (l.deep && path_within(path, l.path));
}

void skip_blanks(std::string_view s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
}

// Text up to `close` (not included) from `i`, which then stands after `close`.
std::optional<std::string> until(std::string_view s, size_t& i, char close) {
    auto end = s.find(close, i);
    if (end == std::string_view::npos) return std::nullopt;
    std::string out(s.substr(i, end - i));
    i = end + 1;
    return out;
}

}  // namespace

bool path_within(const std::string& a, const std::string& b) {
    if (b.empty()) return true;
    return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/');
}

LockTable::LockTable(Clock clock) : now_(std::move(clock)) {
    if (!now_) now_ = monotonic_ms;
}

int64_t LockTable::timeout_from(std::string_view header) {
    // "Second-600, Infinite": the first form we understand wins.
    size_t i = 0;
    while (i < header.size()) {
        skip_blanks(header, i);
        auto comma = header.find(',', i);
        std::string_view item =
            header.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item == "Infinite") return kMaxTimeoutS;
        if (item.size() > 7 && item.substr(0, 7) == "Second-") {
            int64_t v = 0;
            bool digits = true;
            for (char c : item.substr(7)) {
                if (c < '0' || c > '9') {
                    digits = false;
                    break;
                }
                v = v > kMaxTimeoutS ? v : v * 10 + (c - '0');
            }
            if (digits) return v <= 0 ? kDefaultTimeoutS : (v > kMaxTimeoutS ? kMaxTimeoutS : v);
        }
        if (comma == std::string_view::npos) break;
        i = comma + 1;
    }
    return kDefaultTimeoutS;
}

void LockTable::expire() {
    const int64_t now = now_();
    std::erase_if(locks_, [now](const auto& kv) { return kv.second.expires_ms <= now; });
}

std::vector<DavLock> LockTable::on(const std::string& path) {
    expire();
    std::vector<DavLock> out;
    for (const auto& [token, l] : locks_)
        if (applies(l, path)) out.push_back(l);
    return out;
}

std::vector<DavLock> LockTable::within(const std::string& path) {
    expire();
    std::vector<DavLock> out;
    for (const auto& [token, l] : locks_)
        if (applies(l, path) || path_within(l.path, path)) out.push_back(l);
    return out;
}

std::expected<DavLock, LockTable::LockError> LockTable::lock(DavLock wanted) {
    auto meets = wanted.deep ? within(wanted.path) : on(wanted.path);
    for (const auto& l : meets)
        if (wanted.exclusive || l.exclusive) return std::unexpected(LockError::Conflict);
    if (locks_.size() >= kMaxLocks) return std::unexpected(LockError::Full);
    if (wanted.principal != kOwnerPrincipal) {
        size_t outside = 0, mine = 0;
        for (const auto& [token, l] : locks_) {
            if (l.principal == kOwnerPrincipal) continue;
            ++outside;
            if (l.principal == wanted.principal) ++mine;
        }
        if (mine >= kMaxPerGuest) return std::unexpected(LockError::TooManyOfYours);
        if (outside >= kMaxLocks - kOwnerReserve) return std::unexpected(LockError::Full);
    }
    wanted.token = new_token();
    if (wanted.timeout_s <= 0 || wanted.timeout_s > kMaxTimeoutS)
        wanted.timeout_s = kDefaultTimeoutS;
    wanted.expires_ms = now_() + wanted.timeout_s * 1000;
    locks_[wanted.token] = wanted;
    return wanted;
}

std::optional<DavLock> LockTable::refresh(const std::string& token, const std::string& path,
                                          const std::string& principal, int64_t timeout_s) {
    expire();
    auto it = locks_.find(token);
    if (it == locks_.end() || !applies(it->second, path) || it->second.principal != principal)
        return std::nullopt;
    it->second.timeout_s = timeout_s;
    it->second.expires_ms = now_() + timeout_s * 1000;
    return it->second;
}

LockTable::UnlockResult LockTable::unlock(const std::string& token, const std::string& path,
                                          const std::string& principal, std::string* broken) {
    expire();
    auto it = locks_.find(token);
    if (it == locks_.end() || !applies(it->second, path)) return UnlockResult::NotFound;
    if (it->second.principal != principal) {
        if (principal != kOwnerPrincipal) return UnlockResult::NotYours;
        if (broken) *broken = it->second.principal;
    }
    locks_.erase(it);
    return UnlockResult::Done;
}

void LockTable::drop_within(const std::string& path) {
    std::erase_if(locks_, [&](const auto& kv) { return path_within(kv.second.path, path); });
}

std::optional<std::vector<IfList>> parse_if_header(std::string_view s) {
    std::vector<IfList> lists;
    size_t i = 0;
    bool tagged = false, untagged = false;
    std::string tag;
    for (;;) {
        skip_blanks(s, i);
        if (i >= s.size()) break;
        if (s[i] == '<') {
            // A resource tag: the lists after it are about that resource.
            ++i;
            auto t = until(s, i, '>');
            if (!t || t->empty()) return std::nullopt;
            tag = std::move(*t);
            tagged = true;
            skip_blanks(s, i);
            if (i >= s.size() || s[i] != '(') return std::nullopt;
            continue;
        }
        if (s[i] != '(') return std::nullopt;
        ++i;
        if (tag.empty()) untagged = true;
        IfList list;
        list.tag = tag;
        for (;;) {
            skip_blanks(s, i);
            if (i >= s.size()) return std::nullopt;
            if (s[i] == ')') {
                ++i;
                break;
            }
            IfCondition c;
            if (s.substr(i, 3) == "Not") {
                c.negated = true;
                i += 3;
                skip_blanks(s, i);
                if (i >= s.size()) return std::nullopt;
            }
            const char open = s[i++];
            std::optional<std::string> v;
            if (open == '<') {
                v = until(s, i, '>');
            } else if (open == '[') {
                c.etag = true;
                v = until(s, i, ']');
            } else {
                return std::nullopt;
            }
            if (!v || v->empty()) return std::nullopt;
            c.value = std::move(*v);
            list.conditions.push_back(std::move(c));
            if (list.conditions.size() > 64) return std::nullopt;
        }
        if (list.conditions.empty()) return std::nullopt;
        lists.push_back(std::move(list));
        if (lists.size() > 64) return std::nullopt;
    }
    // One header holds tagged lists or untagged ones, never both.
    if (lists.empty() || (tagged && untagged)) return std::nullopt;
    return lists;
}

}  // namespace vq::core
