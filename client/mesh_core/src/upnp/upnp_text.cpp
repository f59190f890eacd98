#include "upnp/upnp_text.h"

#include <charconv>

namespace vq::upnp {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// A decimal number that fits in T, with an optional leading "+".
template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
        bool ok = len > 0 && i + len <= in.size();
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; ok && k < len; ++k) {
            auto cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            ++i;
        }
    }
    return out;
}

bool url_char_ok(char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F;
}

}  // namespace

std::optional<std::string> tag_value(std::string_view text, std::string_view tag) {
    std::string open = "<" + std::string(tag) + ">";
    std::string close = "</" + std::string(tag) + ">";
    size_t a = text.find(open);
    if (a == std::string_view::npos) return std::nullopt;
    a += open.size();
    size_t b = text.find(close, a);
    if (b == std::string_view::npos) return std::nullopt;
    return std::string(trim(text.substr(a, b - a)));
}

std::string search_request(std::string_view host_field) {
    std::string r = "M-SEARCH * HTTP/1.1\r\nHOST: ";
    r += host_field;
    r += "\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ";
    r += kSearchTarget;
    r += "\r\n\r\n";
    return r;
}

std::optional<std::string> location_of(std::string_view datagram) {
    std::string text = lossy_utf8(datagram);
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (iequals(trim(line.substr(0, colon)), "location"))
            return std::string(trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

std::optional<ServiceChoice> choose_service(std::string_view description) {
    static constexpr std::string_view kOpen = "<service>";
    static constexpr std::string_view kClose = "</service>";
    for (std::string_view name : {"WANIPConnection", "WANPPPConnection"}) {
        // Each name scans from the start, so a WANIPConnection anywhere wins.
        size_t pos = 0;
        while (true) {
            size_t start = description.find(kOpen, pos);
            if (start == std::string_view::npos) break;
            size_t close = description.find(kClose, start + kOpen.size());
            size_t end =
                close == std::string_view::npos ? description.size() : close + kClose.size();
            std::string_view block = description.substr(start, end - start);
            pos = end;
            auto type = tag_value(block, "serviceType");
            if (!type || type->find(name) == std::string::npos) continue;
            auto control = tag_value(block, "controlURL");
            if (!control) continue;
            return ServiceChoice{std::move(*type), std::move(*control)};
        }
    }
    return std::nullopt;
}

std::optional<std::string> resolve_control_url(std::string_view description_url,
                                               std::string_view control_url) {
    if (control_url.starts_with("http://") || control_url.starts_with("https://"))
        return std::string(control_url);
    size_t sep = description_url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    size_t slash = description_url.find('/', sep + 3);
    std::string base(description_url.substr(0, slash));
    if (control_url.starts_with("/")) return base + std::string(control_url);
    return base + "/" + std::string(control_url);
}

std::optional<HttpUrl> parse_http_url(std::string_view url) {
    if (!istarts_with(url, "http://")) return std::nullopt;
    for (char c : url)
        if (!url_char_ok(c)) return std::nullopt;
    std::string_view rest = url.substr(7);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (authority.find_first_of("@?#[]") != std::string_view::npos) return std::nullopt;
    HttpUrl out;
    size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (out.host.empty()) return std::nullopt;
    if (colon != std::string_view::npos) {
        auto port = parse_decimal<uint16_t>(authority.substr(colon + 1));
        if (!port || *port == 0 || authority[colon + 1] == '+') return std::nullopt;
        out.port = *port;
    }
    if (slash != std::string_view::npos) out.path = std::string(rest.substr(slash));
    return out;
}

std::optional<Mapping> parse_mapping(std::string_view body) {
    auto client = tag_value(body, "NewInternalClient");
    if (!client) return std::nullopt;
    Mapping m;
    m.internal_client = std::move(*client);
    if (auto v = tag_value(body, "NewInternalPort"))
        m.internal_port = parse_decimal<uint16_t>(*v).value_or(0);
    if (auto v = tag_value(body, "NewEnabled")) m.enabled = *v != "0";
    if (auto v = tag_value(body, "NewLeaseDuration"))
        m.lease = parse_decimal<uint32_t>(*v).value_or(0);
    m.description = tag_value(body, "NewPortMappingDescription").value_or("");
    return m;
}

std::string error_code_of(std::string_view body) {
    return tag_value(body, "errorCode").value_or("?");
}

std::string soap_envelope(std::string_view service_type, std::string_view action,
                          std::string_view arguments) {
    std::string b = R"(<?xml version="1.0"?>)";
    b += R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )";
    b += R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">)";
    b += "<s:Body><u:";
    b += action;
    b += " xmlns:u=\"";
    b += service_type;
    b += "\">";
    b += arguments;
    b += "</u:";
    b += action;
    b += "></s:Body></s:Envelope>";
    return b;
}

std::vector<std::string> soap_headers(std::string_view service_type, std::string_view action) {
    return {"Content-Type: text/xml; charset=\"utf-8\"",
            "SOAPAction: \"" + std::string(service_type) + "#" + std::string(action) + "\""};
}

std::string entry_arguments(uint16_t external_port, std::string_view protocol) {
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(external_port) +
           "</NewExternalPort><NewProtocol>" + std::string(protocol) + "</NewProtocol>";
}

std::string add_arguments(uint16_t external_port, std::string_view protocol, uint16_t internal_port,
                          std::string_view internal_client, uint32_t lease_secs) {
    return entry_arguments(external_port, protocol) + "<NewInternalPort>" +
           std::to_string(internal_port) + "</NewInternalPort><NewInternalClient>" +
           std::string(internal_client) +
           "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" +
           std::string(kMappingDescription) + "</NewPortMappingDescription><NewLeaseDuration>" +
           std::to_string(lease_secs) + "</NewLeaseDuration>";
}

bool plain_token(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F || c == '"') return false;
    }
    return true;
}

}  // namespace vq::upnp
