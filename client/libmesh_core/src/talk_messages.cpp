#include "talk_messages.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace vq::core {

using json = nlohmann::json;

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A text member; absent is empty, anything but a string fails.
bool text_of(const json& o, const char* key, std::string* out, size_t max) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        out->clear();
        return true;
    }
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return out->size() <= max;
}

bool single_line(std::string_view s) {
    return s.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

bool plain_segment(std::string_view s) {
    if (s.empty() || s.size() > kTalkSegmentMax || s == "." || s == "..") return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

std::expected<JobMessage, std::string> parse_job_message(std::string_view body) {
    if (body.size() > kTalkMessageMax) return std::unexpected("message too large");
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected("not a JSON object");
    JobMessage m;
    if (!text_of(j, "id", &m.id, kTalkSegmentMax) ||
        !text_of(j, "from", &m.from, kTalkSegmentMax) || !text_of(j, "thread", &m.thread, 256) ||
        !text_of(j, "to", &m.to, 1024) || !text_of(j, "title", &m.title, 1024) ||
        !text_of(j, "order", &m.order, kTalkMessageMax))
        return std::unexpected("bad member");
    if (!plain_segment(m.id)) return std::unexpected("bad job id");
    if (!plain_segment(m.from)) return std::unexpected("bad device name");
    if (!single_line(m.thread) || !single_line(m.to) || !single_line(m.title))
        return std::unexpected("bad header text");
    if (m.order.empty()) return std::unexpected("empty order");
    return m;
}

std::expected<ResultMessage, std::string> parse_result_message(std::string_view body) {
    if (body.size() > kTalkMessageMax) return std::unexpected("message too large");
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected("not a JSON object");
    ResultMessage m;
    if (!text_of(j, "job", &m.job, kTalkSegmentMax) ||
        !text_of(j, "device", &m.device, kTalkSegmentMax) || !text_of(j, "status", &m.status, 64) ||
        !text_of(j, "verdict", &m.verdict, 4096) || !text_of(j, "body", &m.body, kTalkMessageMax))
        return std::unexpected("bad member");
    auto n = j.find("n");
    if (n == j.end() || !n->is_number_unsigned() || n->get<uint64_t>() == 0 ||
        n->get<uint64_t>() > 1'000'000)
        return std::unexpected("bad result number");
    m.n = uint32_t(n->get<uint64_t>());
    if (!plain_segment(m.job)) return std::unexpected("bad job id");
    if (!plain_segment(m.device)) return std::unexpected("bad device name");
    if (!single_line(m.status) || !single_line(m.verdict))
        return std::unexpected("bad header text");
    return m;
}

std::string encode_job_message(const JobMessage& m) {
    return json{{"id", m.id}, {"from", m.from},   {"thread", m.thread},
                {"to", m.to}, {"title", m.title}, {"order", m.order}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encode_result_message(const ResultMessage& m) {
    return json{{"job", m.job},       {"device", m.device},   {"n", m.n},
                {"status", m.status}, {"verdict", m.verdict}, {"body", m.body}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<FrontMatter> split_front_matter(std::string_view in) {
    std::string text;
    text.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
        text += in[i];
    }
    FrontMatter fm;
    if (text.rfind("---\n", 0) != 0) {
        fm.body = std::string(trim(text));
        return fm;
    }
    size_t close = text.find("\n---", 4);
    if (close == std::string::npos) return std::nullopt;
    std::string_view header(text.data() + 4, close - 4);
    size_t start = 0;
    while (start <= header.size()) {
        size_t end = header.find('\n', start);
        if (end == std::string_view::npos) end = header.size();
        std::string_view line = header.substr(start, end - start);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon >= 1)
            fm.header[std::string(trim(line.substr(0, colon)))] =
                std::string(trim(line.substr(colon + 1)));
        start = end + 1;
    }
    size_t nl = text.find('\n', close + 4);
    fm.body = nl == std::string::npos ? std::string() : std::string(trim(text.substr(nl + 1)));
    return fm;
}

std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string fill_job_placeholder(std::string_view command, std::string_view dir) {
    static constexpr std::string_view kPlaceholder = "{job}";
    enum class Quote { None, Single, Double } q = Quote::None;
    std::string out;
    for (size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (command.substr(i, kPlaceholder.size()) == kPlaceholder) {
            if (q == Quote::None) {
                out += shell_quote(dir);
            } else if (q == Quote::Single) {
                out += "'" + shell_quote(dir) + "'";
            } else {
                for (char d : dir) {
                    if (d == '"' || d == '\\' || d == '$' || d == '`') out += '\\';
                    out += d;
                }
            }
            i += kPlaceholder.size() - 1;
            continue;
        }
        out += c;
        if (q == Quote::Single) {
            if (c == '\'') q = Quote::None;
        } else if (c == '\\' && i + 1 < command.size()) {
            out += command[++i];  // an escaped character never opens or closes a quote
        } else if (c == '\'' && q == Quote::None) {
            q = Quote::Single;
        } else if (c == '"') {
            q = q == Quote::Double ? Quote::None : Quote::Double;
        }
    }
    return out;
}

std::string PeerAddress::text() const {
    if (addr.protocol() == QAbstractSocket::IPv6Protocol)
        return "[" + addr.toString().toStdString() + "]:" + std::to_string(port);
    return addr.toString().toStdString() + ":" + std::to_string(port);
}

std::optional<PeerAddress> parse_peer_address(std::string_view in) {
    std::string s;
    for (char c : trim(in))
        if (c != '"' && c != '\'') s += c;
    std::string_view v = trim(s);
    if (v.empty()) return std::nullopt;
    PeerAddress p;
    std::string host;
    std::string_view port;
    if (v.front() == '[') {
        auto close = v.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = std::string(v.substr(1, close - 1));
        std::string_view rest = v.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (std::count(v.begin(), v.end(), ':') == 1) {
        auto colon = v.find(':');
        host = std::string(v.substr(0, colon));
        port = v.substr(colon + 1);
    } else {
        host = std::string(v);
    }
    if (!p.addr.setAddress(QString::fromStdString(host))) return std::nullopt;
    if (p.addr.protocol() != QAbstractSocket::IPv4Protocol &&
        p.addr.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    if (!port.empty()) {
        unsigned v2 = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            v2 = v2 * 10 + unsigned(c - '0');
            if (v2 > 65535) return std::nullopt;
        }
        if (v2 == 0) return std::nullopt;
        p.port = quint16(v2);
    }
    return p;
}

std::vector<PeerAddress> parse_peer_list(std::string_view in) {
    std::string_view v = trim(in);
    if (v.size() >= 2 && v.front() == '[' && v.back() == ']' &&
        (v.find(',') != std::string_view::npos || v.find('"') != std::string_view::npos))
        v = v.substr(1, v.size() - 2);
    std::vector<PeerAddress> out;
    size_t start = 0;
    while (start <= v.size()) {
        size_t end = v.find(',', start);
        if (end == std::string_view::npos) end = v.size();
        if (auto p = parse_peer_address(v.substr(start, end - start))) {
            bool dup = false;
            for (const auto& q : out) dup = dup || (q.addr == p->addr && q.port == p->port);
            if (!dup) out.push_back(*p);
        }
        start = end + 1;
    }
    return out;
}

}  // namespace vq::core
