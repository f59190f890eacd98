#include "dav_xml.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <array>

namespace vq::core {

namespace {

const QString kFragmentNs = QStringLiteral("urn:vq:dav");
constexpr QStringView kXmlNs = u"http://www.w3.org/XML/1998/namespace";
constexpr QStringView kXmlnsNs = u"http://www.w3.org/2000/xmlns/";
constexpr int kMaxDepth = 32;
constexpr size_t kMaxValue = 16 * 1024;
constexpr size_t kMaxUpdates = 256;

bool refused_token(QXmlStreamReader::TokenType t) {
    return t == QXmlStreamReader::DTD || t == QXmlStreamReader::EntityReference;
}

void append_utf8(std::string& out, QStringView s) {
    const QByteArray b = s.toUtf8();
    out.append(b.constData(), size_t(b.size()));
}

// Copies what `x` reads until the end of the element it just started into `out`, as the
// content of an element written at `depth - 1`. With `why` (text coming in from a client)
// a namespace XML or URIs do not allow refuses the whole; without it (a stored value
// going out) it is only escaped. False on an error or a nesting too deep.
bool copy_children(QXmlStreamReader& x, std::string& out, int depth, QString* why) {
    while (!x.atEnd()) {
        const auto t = x.readNext();
        if (refused_token(t)) return false;
        if (t == QXmlStreamReader::StartElement) {
            if (depth >= kMaxDepth) return false;
            if (why && !is_namespace_name(x.namespaceUri())) {
                *why = QStringLiteral("a namespace in the value is not a URI");
                return false;
            }
            const auto qname = open_element(out, x.namespaceUri(), x.name(), depth);
            if (!qname) return false;
            int n = 0;
            for (const auto& a : x.attributes()) {
                const QStringView ns = a.namespaceUri();
                if ((why && ns != kXmlNs && !is_namespace_name(ns)) || ns == kXmlnsNs ||
                    !is_ncname(a.name())) {
                    if (why) *why = QStringLiteral("an attribute's namespace is not a URI");
                    return false;
                }
                out += ' ';
                if (ns == kXmlNs) {
                    out += "xml:";
                } else if (!ns.isEmpty()) {
                    const std::string prefix =
                        "a" + std::to_string(depth) + "x" + std::to_string(n++);
                    out += "xmlns:" + prefix + "=\"";
                    append_xml_text(out, ns);
                    out += "\" " + prefix + ":";
                }
                append_utf8(out, a.name());
                out += "=\"";
                append_xml_text(out, a.value());
                out += '"';
            }
            out += '>';
            if (!copy_children(x, out, depth + 1, why)) return false;
            out += "</" + *qname + ">";
        } else if (t == QXmlStreamReader::Characters) {
            append_xml_text(out, x.text());
        } else if (t == QXmlStreamReader::EndElement) {
            return true;
        }
    }
    return false;
}

// The children of the element `x` just started, as a stored fragment.
std::expected<QByteArray, QString> capture(QXmlStreamReader& x) {
    std::string out = R"(<vq:v xmlns:vq="urn:vq:dav" xmlns:D="DAV:">)";
    QString why;
    if (!copy_children(x, out, 1, &why)) {
        if (!why.isEmpty()) return std::unexpected(why);
        if (x.hasError()) return std::unexpected(x.errorString());
        return std::unexpected(QStringLiteral("property value nested too deep or malformed"));
    }
    out += "</vq:v>";
    if (out.size() > kMaxValue) return std::unexpected(QStringLiteral("property value too large"));
    return QByteArray(out.data(), qsizetype(out.size()));
}

// The characters a URI may hold besides "%" (RFC 3986: unreserved and reserved).
constexpr auto kUriChars = [] {
    std::array<bool, 128> t{};
    for (char c = 'a'; c <= 'z'; ++c) t[size_t(c)] = true;
    for (char c = 'A'; c <= 'Z'; ++c) t[size_t(c)] = true;
    for (char c = '0'; c <= '9'; ++c) t[size_t(c)] = true;
    for (char c : std::string_view("-._~:/?#[]@!$&'()*+,;=")) t[size_t(c)] = true;
    return t;
}();

bool is_hex(char16_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool name_start(char32_t c) {
    return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
           (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0xEFFFF);
}

bool name_char(char32_t c) {
    return name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

void append_escaped(std::string& out, std::string_view s) {
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const char* rep = nullptr;
        switch (c) {
            case '&':
                rep = "&amp;";
                break;
            case '<':
                rep = "&lt;";
                break;
            case '>':
                rep = "&gt;";
                break;
            case '"':
                rep = "&quot;";
                break;
            case '\r':
                rep = "&#13;";
                break;
            default:
                if (uchar(c) < 0x20 && c != '\t' && c != '\n') rep = "\xEF\xBF\xBD";
        }
        if (!rep) continue;
        out.append(s.substr(from, i - from));
        out.append(rep);
        from = i + 1;
    }
    out.append(s.substr(from));
}

}  // namespace

bool is_namespace_name(QStringView ns) {
    if (ns == kXmlNs || ns == kXmlnsNs) return false;
    for (qsizetype i = 0; i < ns.size(); ++i) {
        const char16_t c = ns[i].unicode();
        if (c == '%') {
            if (i + 2 >= ns.size() || !is_hex(ns[i + 1].unicode()) || !is_hex(ns[i + 2].unicode()))
                return false;
            i += 2;
        } else if (c >= 0x80 || !kUriChars[c]) {
            return false;
        }
    }
    return true;
}

bool is_ncname(QStringView name) {
    if (name.isEmpty()) return false;
    bool first = true;
    for (char32_t c : name.toUcs4()) {
        if (!(first ? name_start(c) : name_char(c))) return false;
        first = false;
    }
    return true;
}

void append_xml_text(std::string& out, std::string_view s) {
    // Most texts need nothing: one look at each byte, then one copy.
    static constexpr auto plain = [] {
        std::array<bool, 256> t{};
        for (int c = 0x20; c < 0x80; ++c) t[size_t(c)] = true;
        t['\t'] = t['\n'] = true;
        t['&'] = t['<'] = t['>'] = t['"'] = false;
        return t;
    }();
    if (std::all_of(s.begin(), s.end(), [](char c) { return plain[uchar(c)]; })) {
        out.append(s);
        return;
    }
    if (std::all_of(s.begin(), s.end(), [](char c) { return uchar(c) < 0x80; })) {
        append_escaped(out, s);
        return;
    }
    // Invalid UTF-8 becomes U+FFFD on the way through QString.
    const QByteArray clean = QString::fromUtf8(s.data(), qsizetype(s.size())).toUtf8();
    append_escaped(out, std::string_view(clean.constData(), size_t(clean.size())));
}

void append_xml_text(std::string& out, QStringView text) {
    const QByteArray utf8 = text.toUtf8();
    append_escaped(out, std::string_view(utf8.constData(), size_t(utf8.size())));
}

std::optional<std::string> open_element(std::string& out, QStringView ns, QStringView name,
                                        int depth) {
    if (!is_ncname(name) || ns == kXmlnsNs) return std::nullopt;
    std::string qname, declaration;
    if (ns == kDav) {
        qname = "D:";
    } else if (ns == kXmlNs) {
        qname = "xml:";
    } else if (!ns.isEmpty()) {
        const std::string prefix = "n" + std::to_string(depth);
        qname = prefix + ":";
        declaration = " xmlns:" + prefix + "=\"";
        append_xml_text(declaration, ns);
        declaration += '"';
    }
    append_utf8(qname, name);
    out += '<';
    out += qname;
    out += declaration;
    return qname;
}

std::expected<std::vector<PropUpdate>, QString> parse_proppatch(const QByteArray& body) {
    QXmlStreamReader x(body);
    std::vector<PropUpdate> out;
    int depth = 0;
    bool sawRoot = false;
    enum class In { None, Set, Remove } in = In::None;
    bool inProp = false;
    while (!x.atEnd()) {
        const auto t = x.readNext();
        if (refused_token(t))
            return std::unexpected(QStringLiteral("DOCTYPE and entities refused"));
        if (t == QXmlStreamReader::StartElement) {
            ++depth;
            const QString ns = x.namespaceUri().toString(), name = x.name().toString();
            if (depth == 1) {
                if (ns != kDav || name != "propertyupdate")
                    return std::unexpected(QStringLiteral("not a propertyupdate body"));
                sawRoot = true;
            } else if (depth == 2) {
                if (ns == kDav && name == "set")
                    in = In::Set;
                else if (ns == kDav && name == "remove")
                    in = In::Remove;
                else
                    in = In::None;
            } else if (depth == 3) {
                inProp = in != In::None && ns == kDav && name == "prop";
            } else if (depth == 4 && inProp) {
                if (!is_namespace_name(ns) || !is_ncname(name))
                    return std::unexpected(
                        QStringLiteral("a property's namespace is not a URI, or its name not "
                                       "an XML name"));
                PropUpdate u;
                u.remove = in == In::Remove;
                u.name = PropName{ns, name};
                auto value = capture(x);  // reads to the property's end
                if (!value) return std::unexpected(value.error());
                if (!u.remove) u.value = std::move(*value);
                --depth;
                out.push_back(std::move(u));
                if (out.size() > kMaxUpdates)
                    return std::unexpected(QStringLiteral("too many properties"));
            }
            if (depth > kMaxDepth) return std::unexpected(QStringLiteral("nested too deep"));
        } else if (t == QXmlStreamReader::EndElement) {
            if (depth == 3) inProp = false;
            if (depth == 2) in = In::None;
            --depth;
        }
    }
    if (x.hasError()) return std::unexpected(x.errorString());
    if (!sawRoot) return std::unexpected(QStringLiteral("not a propertyupdate body"));
    if (out.empty()) return std::unexpected(QStringLiteral("no property to set or remove"));
    return out;
}

std::expected<LockRequest, QString> parse_lockinfo(const QByteArray& body) {
    QXmlStreamReader x(body);
    LockRequest out;
    int depth = 0;
    bool sawRoot = false, sawScope = false, sawType = false;
    QString parent;
    while (!x.atEnd()) {
        const auto t = x.readNext();
        if (refused_token(t))
            return std::unexpected(QStringLiteral("DOCTYPE and entities refused"));
        if (t == QXmlStreamReader::StartElement) {
            ++depth;
            const QString ns = x.namespaceUri().toString(), name = x.name().toString();
            if (depth == 1) {
                if (ns != kDav || name != "lockinfo")
                    return std::unexpected(QStringLiteral("not a lockinfo body"));
                sawRoot = true;
            } else if (depth == 2) {
                parent = ns == kDav ? name : QString();
                if (parent == "owner") {
                    auto owner = capture(x);
                    if (!owner) return std::unexpected(owner.error());
                    out.owner = std::move(*owner);
                    --depth;
                    parent.clear();
                }
            } else if (depth == 3 && ns == kDav) {
                if (parent == "lockscope") {
                    if (name == "exclusive")
                        out.exclusive = true;
                    else if (name == "shared")
                        out.exclusive = false;
                    else
                        return std::unexpected(QStringLiteral("unknown lock scope"));
                    sawScope = true;
                } else if (parent == "locktype") {
                    if (name != "write") return std::unexpected(QStringLiteral("only write locks"));
                    sawType = true;
                }
            }
            if (depth > kMaxDepth) return std::unexpected(QStringLiteral("nested too deep"));
        } else if (t == QXmlStreamReader::EndElement) {
            if (depth == 2) parent.clear();
            --depth;
        }
    }
    if (x.hasError()) return std::unexpected(x.errorString());
    if (!sawRoot || !sawScope || !sawType)
        return std::unexpected(QStringLiteral("a lockinfo needs lockscope and locktype"));
    return out;
}

void write_fragment(std::string& out, const QByteArray& fragment, int depth) {
    if (fragment.isEmpty()) return;
    const size_t mark = out.size();
    QXmlStreamReader x(fragment);
    while (!x.atEnd()) {
        const auto t = x.readNext();
        if (refused_token(t)) break;
        if (t == QXmlStreamReader::StartElement) {
            // The outer <v> is ours; its children are the value.
            if (x.namespaceUri() == kFragmentNs && x.name() == QLatin1String("v") &&
                copy_children(x, out, depth, nullptr))
                return;
            break;
        }
    }
    out.resize(mark);
}

}  // namespace vq::core
