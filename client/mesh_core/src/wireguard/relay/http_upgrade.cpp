#include "wireguard/relay/http_upgrade.h"

#include <algorithm>
#include <array>

#include "vq/common/utf8.h"

namespace vq::wg::http {

namespace {

constexpr std::string_view kNotFoundBody =
    "<html>\r\n"
    "<head><title>404 Not Found</title></head>\r\n"
    "<body>\r\n"
    "<center><h1>404 Not Found</h1></center>\r\n"
    "<hr><center>nginx</center>\r\n"
    "</body>\r\n"
    "</html>\r\n";

bool is_control(char32_t c) {
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0);
}

bool has_control(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        auto cp = vq::utf8::decode(text, i);
        if (!cp) return true;  // cannot happen after make_valid
        if (is_control(cp->value)) return true;
        i += cp->len;
    }
    return false;
}

}  // namespace

std::optional<size_t> find_head_end(std::span<const uint8_t> buf) {
    static constexpr std::array<uint8_t, 4> kEnd = {'\r', '\n', '\r', '\n'};
    auto it = std::search(buf.begin(), buf.end(), kEnd.begin(), kEnd.end());
    if (it == buf.end()) return std::nullopt;
    return static_cast<size_t>(it - buf.begin());
}

std::string upgrade_token(std::span<const uint8_t> head) {
    std::string_view all(reinterpret_cast<const char*>(head.data()), head.size());
    while (!all.empty()) {
        size_t lf = all.find('\n');
        std::string_view line = all.substr(0, lf);
        all = lf == std::string_view::npos ? std::string_view() : all.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.find(':') != 7) continue;
        std::string name(line.substr(0, 7));
        std::transform(name.begin(), name.end(), name.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        if (name != "upgrade") continue;
        std::string value = vq::utf8::make_valid(line.substr(8));
        std::string token(vq::utf8::trim(value));
        if (has_control(token)) return {};
        return token;
    }
    return {};
}

const std::string& not_found_response() {
    static const std::string response =
        "HTTP/1.1 404 Not Found\r\n"
        "Server: nginx\r\n"
        "Content-Type: text/html\r\n"
        "Content-Length: " +
        std::to_string(kNotFoundBody.size()) +
        "\r\n"
        "Connection: close\r\n"
        "\r\n" +
        std::string(kNotFoundBody);
    return response;
}

std::string switching_response(std::string_view token) {
    return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " +
           std::string(token) + "\r\n\r\n";
}

std::string upgrade_request(std::string_view path, std::string_view host) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\nConnection: Upgrade\r\nUpgrade: vq-relay\r\n\r\n";
}

HeadCollector::State HeadCollector::feed(std::span<const uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    if (buf_.size() >= 4) {
        if (auto end = find_head_end(buf_)) {
            end_ = *end;
            return State::Complete;
        }
    }
    return buf_.size() > kMaxHead ? State::TooLarge : State::NeedMore;
}

std::vector<uint8_t> HeadCollector::take_rest() {
    return std::vector<uint8_t>(buf_.begin() + static_cast<std::ptrdiff_t>(end_ + 4), buf_.end());
}

bool grants_upgrade(std::span<const uint8_t> head) {
    std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    std::string_view first = text.substr(0, text.find('\n'));
    return first.find("101") != std::string_view::npos;
}

}  // namespace vq::wg::http
