#include "dav_path.h"

#include <cctype>
#include <optional>

namespace vq::core {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::expected<DavPath, PathError> parse_path(std::string_view raw) {
    if (raw.empty() || raw.front() != '/') return std::unexpected(PathError::Malformed);
    DavPath out;
    out.trailing_slash = raw.size() > 1 && raw.back() == '/';
    size_t i = 1;
    while (i <= raw.size()) {
        size_t j = raw.find('/', i);
        if (j == std::string_view::npos) j = raw.size();
        std::string_view seg = raw.substr(i, j - i);
        i = j + 1;
        if (seg.empty()) continue;
        std::string dec;
        dec.reserve(seg.size());
        for (size_t k = 0; k < seg.size(); ++k) {
            char c = seg[k];
            if (c == '%') {
                if (k + 2 >= seg.size()) return std::unexpected(PathError::Malformed);
                int hi = hex_value(seg[k + 1]), lo = hex_value(seg[k + 2]);
                if (hi < 0 || lo < 0) return std::unexpected(PathError::Malformed);
                c = char(hi * 16 + lo);
                k += 2;
            }
            if (c == '/' || c == '\0') return std::unexpected(PathError::Forbidden);
            dec += c;
        }
        if (dec == "." || dec == "..") return std::unexpected(PathError::Forbidden);
        out.segments.push_back(std::move(dec));
    }
    return out;
}

struct AbsoluteForm {
    std::string_view scheme, authority, path;
};

// "scheme://authority/path" split in its parts; the path is "/" when absent.
std::optional<AbsoluteForm> split_absolute(std::string_view t) {
    auto scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    for (size_t k = 0; k < scheme_end; ++k) {
        char c = t[k];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    std::string_view rest = t.substr(scheme_end + 3);
    auto slash = rest.find_first_of("/?#");
    AbsoluteForm out{t.substr(0, scheme_end), rest.substr(0, slash), "/"};
    if (slash != std::string_view::npos && rest[slash] == '/') out.path = rest.substr(slash);
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view cut_query(std::string_view p) {
    auto q = p.find_first_of("?#");
    return q == std::string_view::npos ? p : p.substr(0, q);
}

}  // namespace

std::string DavPath::rel() const {
    std::string r;
    for (size_t k = 1; k < segments.size(); ++k) {
        if (!r.empty()) r += '/';
        r += segments[k];
    }
    return r;
}

std::string DavPath::href(bool collection) const {
    std::string h;
    for (const auto& s : segments) {
        h += '/';
        append_encoded(h, s);
    }
    if (h.empty() || collection) h += '/';
    return h;
}

void append_encoded(std::string& out, std::string_view seg) {
    static const char* hex = "0123456789ABCDEF";
    auto kept = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
    };
    size_t from = 0;
    for (size_t i = 0; i < seg.size(); ++i) {
        const auto c = static_cast<unsigned char>(seg[i]);
        if (kept(c)) continue;
        out.append(seg.substr(from, i - from));
        const char esc[3] = {'%', hex[c >> 4], hex[c & 15]};
        out.append(esc, 3);
        from = i + 1;
    }
    out.append(seg.substr(from));
}

std::string encode_segment(std::string_view seg) {
    std::string out;
    append_encoded(out, seg);
    return out;
}

std::expected<DavPath, PathError> parse_request_target(std::string_view target) {
    // A fragment never travels in a request: one that does is not a name to act on.
    if (target.find('#') != std::string_view::npos) return std::unexpected(PathError::Malformed);
    if (!target.empty() && target.front() != '/') {
        auto a = split_absolute(target);
        if (!a) return std::unexpected(PathError::Malformed);
        target = a->path;
    }
    return parse_path(cut_query(target));
}

std::expected<Destination, PathError> parse_destination(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    Destination d;
    if (value.find('#') != std::string_view::npos) return std::unexpected(PathError::Malformed);
    if (!value.empty() && value.front() != '/') {
        auto a = split_absolute(value);
        if (!a || a->authority.empty()) return std::unexpected(PathError::Malformed);
        d.scheme = lower(a->scheme);
        d.authority = lower(a->authority);
        value = a->path;
    }
    auto p = parse_path(cut_query(value));
    if (!p) return std::unexpected(p.error());
    d.path = std::move(*p);
    return d;
}

bool names_this_server(const Destination& d, std::string_view host_header,
                       std::string_view local_authority, bool secure) {
    if (d.scheme.empty() && d.authority.empty()) return true;
    if (d.scheme != (secure ? "https" : "http")) return false;
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    };
    const std::string host = lower(trim(host_header));
    return (!host.empty() && d.authority == host) || d.authority == lower(local_authority);
}

}  // namespace vq::core
