#include "propfind.h"

#include "dav_xml.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <ctime>
#include <map>

namespace vq::core {

namespace {

const QString kDav = QStringLiteral("DAV:");

// The live properties we answer, in the order allprop lists them.
const char* const kLiveProps[] = {"displayname",     "resourcetype",  "getcontentlength",
                                  "getlastmodified", "creationdate",  "getetag",
                                  "getcontenttype",  "supportedlock", "lockdiscovery"};

bool live(const PropName& p, const DavResource& r) {
    if (p.ns != kDav) return false;
    if (p.name == "getcontentlength" || p.name == "getcontenttype") return !r.collection;
    for (const char* n : kLiveProps)
        if (p.name == QLatin1String(n)) return true;
    return false;
}

const QByteArray* dead_value(const PropName& p, const DavResource& r) {
    for (const auto& [name, value] : r.dead)
        if (name == p) return &value;
    return nullptr;
}

bool known(const PropName& p, const DavResource& r) {
    return live(p, r) || dead_value(p, r);
}

void write_lockentry(QXmlStreamWriter& w, const char* scope) {
    w.writeStartElement(kDav, "lockentry");
    w.writeStartElement(kDav, "lockscope");
    w.writeEmptyElement(kDav, scope);
    w.writeEndElement();
    w.writeStartElement(kDav, "locktype");
    w.writeEmptyElement(kDav, "write");
    w.writeEndElement();
    w.writeEndElement();
}

std::string iso_date(int64_t t) {
    std::time_t tt = std::time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void write_value(QXmlStreamWriter& w, const PropName& p, const DavResource& r, bool names_only) {
    const QString& n = p.name;
    if (!names_only) {
        if (const QByteArray* v = dead_value(p, r); v && !live(p, r)) {
            w.writeStartElement(p.ns, n);
            write_fragment(w, *v);
            w.writeEndElement();
            return;
        }
        if (n == "supportedlock") {
            w.writeStartElement(kDav, n);
            write_lockentry(w, "exclusive");
            write_lockentry(w, "shared");
            w.writeEndElement();
            return;
        }
        if (n == "lockdiscovery") {
            w.writeStartElement(kDav, n);
            for (const auto& l : r.locks) write_activelock(w, l);
            w.writeEndElement();
            return;
        }
    }
    if (names_only || n == "resourcetype") {
        if (!names_only && n == "resourcetype" && r.collection) {
            w.writeStartElement(kDav, n);
            w.writeEmptyElement(kDav, "collection");
            w.writeEndElement();
        } else {
            w.writeEmptyElement(p.ns, n);
        }
        return;
    }
    QString v;
    if (n == "displayname")
        v = QString::fromUtf8(r.display_name);
    else if (n == "getcontentlength")
        v = QString::number(r.size);
    else if (n == "getlastmodified")
        v = QString::fromStdString(http_date(r.mtime));
    else if (n == "creationdate")
        v = QString::fromStdString(iso_date(r.ctime));
    else if (n == "getetag")
        v = QString::fromStdString(r.etag);
    else if (n == "getcontenttype")
        v = QString::fromStdString(r.content_type);
    w.writeTextElement(kDav, n, v);
}

}  // namespace

std::expected<PropfindRequest, QString> parse_propfind(const QByteArray& body) {
    PropfindRequest req;
    if (body.trimmed().isEmpty()) return req;
    QXmlStreamReader x(body);
    int depth = 0;
    bool sawRoot = false, inProp = false;
    while (!x.atEnd()) {
        auto t = x.readNext();
        if (t == QXmlStreamReader::DTD) return std::unexpected(QStringLiteral("DOCTYPE refused"));
        if (t == QXmlStreamReader::EntityReference)
            return std::unexpected(QStringLiteral("entities refused"));
        if (t == QXmlStreamReader::StartElement) {
            ++depth;
            const QString ns = x.namespaceUri().toString();
            const QString name = x.name().toString();
            if (depth == 1) {
                if (ns != kDav || name != "propfind")
                    return std::unexpected(QStringLiteral("not a propfind body"));
                sawRoot = true;
            } else if (depth == 2 && ns == kDav) {
                if (name == "allprop") {
                    req.kind = PropfindRequest::Kind::AllProp;
                } else if (name == "propname") {
                    req.kind = PropfindRequest::Kind::PropName;
                } else if (name == "prop") {
                    req.kind = PropfindRequest::Kind::Prop;
                    inProp = true;
                }
            } else if (depth == 3 && inProp) {
                PropName p{ns, name};
                bool dup = false;
                for (const auto& q : req.props) dup = dup || q == p;
                if (!dup) req.props.push_back(p);
                if (req.props.size() > 256)
                    return std::unexpected(QStringLiteral("too many properties"));
            }
            if (depth > 32) return std::unexpected(QStringLiteral("nested too deep"));
        } else if (t == QXmlStreamReader::EndElement) {
            if (depth == 2) inProp = false;
            --depth;
        }
    }
    if (x.hasError()) return std::unexpected(x.errorString());
    if (!sawRoot) return std::unexpected(QStringLiteral("not a propfind body"));
    return req;
}

QByteArray multistatus(const std::vector<DavResource>& items, const PropfindRequest& req) {
    QByteArray out;
    // Room taken once: growing a large answer piece by piece costs more than writing it.
    out.reserve(qsizetype(512 + items.size() * 1024));
    QXmlStreamWriter w(&out);
    w.writeStartDocument();
    w.writeNamespace(kDav, "D");
    w.writeStartElement(kDav, "multistatus");
    for (const auto& r : items) {
        w.writeStartElement(kDav, "response");
        w.writeTextElement(kDav, "href", QString::fromUtf8(r.href));
        std::vector<PropName> found, missing;
        if (req.kind == PropfindRequest::Kind::Prop) {
            for (const auto& p : req.props) (known(p, r) ? found : missing).push_back(p);
        } else {
            for (const char* n : kLiveProps) {
                PropName p{kDav, QString::fromLatin1(n)};
                if (live(p, r)) found.push_back(p);
            }
            for (const auto& [name, value] : r.dead)
                if (!live(name, r)) found.push_back(name);
        }
        auto propstat = [&](const std::vector<PropName>& props, const char* status, bool values) {
            if (props.empty()) return;
            w.writeStartElement(kDav, "propstat");
            w.writeStartElement(kDav, "prop");
            for (const auto& p : props) {
                if (values)
                    write_value(w, p, r, req.kind == PropfindRequest::Kind::PropName);
                else
                    w.writeEmptyElement(p.ns, p.name);
            }
            w.writeEndElement();
            w.writeTextElement(kDav, "status", QString::fromLatin1(status));
            w.writeEndElement();
        };
        propstat(found, "HTTP/1.1 200 OK", true);
        propstat(missing, "HTTP/1.1 404 Not Found", false);
        w.writeEndElement();
    }
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

void write_activelock(QXmlStreamWriter& w, const DavLock& l) {
    w.writeStartElement(kDav, "activelock");
    w.writeStartElement(kDav, "locktype");
    w.writeEmptyElement(kDav, "write");
    w.writeEndElement();
    w.writeStartElement(kDav, "lockscope");
    w.writeEmptyElement(kDav, l.exclusive ? "exclusive" : "shared");
    w.writeEndElement();
    w.writeTextElement(kDav, "depth", l.deep ? "infinity" : "0");
    if (!l.owner.empty()) {
        w.writeStartElement(kDav, "owner");
        write_fragment(w, QByteArray::fromStdString(l.owner));
        w.writeEndElement();
    }
    w.writeTextElement(kDav, "timeout", "Second-" + QString::number(l.timeout_s));
    w.writeStartElement(kDav, "locktoken");
    w.writeTextElement(kDav, "href", QString::fromStdString(l.token));
    w.writeEndElement();
    w.writeStartElement(kDav, "lockroot");
    w.writeTextElement(kDav, "href", QString::fromStdString(l.href));
    w.writeEndElement();
    w.writeEndElement();
}

QByteArray lock_answer(const DavLock& l) {
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.writeStartDocument();
    w.writeNamespace(kDav, "D");
    w.writeStartElement(kDav, "prop");
    w.writeStartElement(kDav, "lockdiscovery");
    write_activelock(w, l);
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

bool is_live_property(const PropName& p) {
    if (p.ns != kDav) return false;
    for (const char* n : kLiveProps)
        if (p.name == QLatin1String(n)) return true;
    return false;
}

QByteArray proppatch_answer(const std::string& href,
                            const std::vector<std::pair<PropName, int>>& results) {
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.writeStartDocument();
    w.writeNamespace(kDav, "D");
    w.writeStartElement(kDav, "multistatus");
    w.writeStartElement(kDav, "response");
    w.writeTextElement(kDav, "href", QString::fromUtf8(href));
    // One propstat per status, in the order the statuses first appear.
    std::vector<int> statuses;
    for (const auto& [name, status] : results)
        if (std::find(statuses.begin(), statuses.end(), status) == statuses.end())
            statuses.push_back(status);
    for (int status : statuses) {
        w.writeStartElement(kDav, "propstat");
        w.writeStartElement(kDav, "prop");
        for (const auto& [name, st] : results)
            if (st == status) w.writeEmptyElement(name.ns, name.name);
        w.writeEndElement();
        const char* reason = status == 200   ? "OK"
                             : status == 403 ? "Forbidden"
                             : status == 424 ? "Failed Dependency"
                             : status == 507 ? "Insufficient Storage"
                                             : "Internal Server Error";
        w.writeTextElement(kDav, "status",
                           QStringLiteral("HTTP/1.1 %1 %2").arg(status).arg(reason));
        w.writeEndElement();
    }
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

std::string http_date(int64_t t) {
    std::time_t tt = std::time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::string content_type_for(std::string_view name) {
    static const std::map<std::string, std::string> types = {
        {"txt", "text/plain; charset=utf-8"},
        {"md", "text/markdown; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"json", "application/json"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"mp4", "video/mp4"},
        {"mp3", "audio/mpeg"},
        {"zip", "application/zip"},
        {"csv", "text/csv; charset=utf-8"},
    };
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(name.substr(dot + 1));
        for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (auto it = types.find(ext); it != types.end()) return it->second;
    }
    return "application/octet-stream";
}

}  // namespace vq::core
