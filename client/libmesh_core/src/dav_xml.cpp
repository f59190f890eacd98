#include "dav_xml.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace vq::core {

namespace {

const QString kFragmentNs = QStringLiteral("urn:vq:dav");
constexpr int kMaxDepth = 32;
constexpr qsizetype kMaxValue = 16 * 1024;
constexpr size_t kMaxUpdates = 256;

// Copies what `x` reads until the end of the element it just started into `w`, as
// children of the element `w` has open. False on an error or a nesting too deep.
bool copy_children(QXmlStreamReader& x, QXmlStreamWriter& w, int depth) {
    while (!x.atEnd()) {
        const auto t = x.readNext();
        if (t == QXmlStreamReader::DTD || t == QXmlStreamReader::EntityReference) return false;
        if (t == QXmlStreamReader::StartElement) {
            if (depth >= kMaxDepth) return false;
            w.writeStartElement(x.namespaceUri().toString(), x.name().toString());
            for (const auto& a : x.attributes())
                if (a.namespaceUri().isEmpty())
                    w.writeAttribute(a.name().toString(), a.value().toString());
                else
                    w.writeAttribute(a.namespaceUri().toString(), a.name().toString(),
                                     a.value().toString());
            const bool whole = copy_children(x, w, depth + 1);
            w.writeEndElement();  // balanced even when the rest is dropped
            if (!whole) return false;
        } else if (t == QXmlStreamReader::Characters) {
            w.writeCharacters(x.text().toString());
        } else if (t == QXmlStreamReader::EndElement) {
            return true;
        }
    }
    return false;
}

// The children of the element `x` just started, as a stored fragment.
std::expected<QByteArray, QString> capture(QXmlStreamReader& x) {
    QByteArray out;
    QXmlStreamWriter w(&out);
    // A prefix, not a default namespace: children in no namespace stay in none.
    w.writeNamespace(kFragmentNs, "vq");
    w.writeStartElement(kFragmentNs, "v");
    if (!copy_children(x, w, 1)) {
        if (x.hasError()) return std::unexpected(x.errorString());
        return std::unexpected(QStringLiteral("property value nested too deep or malformed"));
    }
    w.writeEndElement();
    if (out.size() > kMaxValue) return std::unexpected(QStringLiteral("property value too large"));
    return out;
}

bool refused_token(QXmlStreamReader::TokenType t) {
    return t == QXmlStreamReader::DTD || t == QXmlStreamReader::EntityReference;
}

}  // namespace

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

void write_fragment(QXmlStreamWriter& w, const QByteArray& fragment) {
    if (fragment.isEmpty()) return;
    QXmlStreamReader x(fragment);
    while (!x.atEnd()) {
        const auto t = x.readNext();
        if (refused_token(t)) return;
        if (t == QXmlStreamReader::StartElement) {
            // The outer <v> is ours; its children are the value.
            if (x.namespaceUri() != kFragmentNs || x.name() != QLatin1String("v")) return;
            copy_children(x, w, 1);
            return;
        }
    }
}

}  // namespace vq::core
