#include "propfind.h"

#include "dav_xml.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace vq::core {

namespace {

// The live properties we answer, in the order allprop lists them.
enum class Live : uint8_t {
    DisplayName,
    ResourceType,
    ContentLength,
    LastModified,
    CreationDate,
    ETag,
    ContentType,
    SupportedLock,
    LockDiscovery,
    None,
};
constexpr std::string_view kLiveNames[] = {"displayname",     "resourcetype",  "getcontentlength",
                                           "getlastmodified", "creationdate",  "getetag",
                                           "getcontenttype",  "supportedlock", "lockdiscovery"};
constexpr size_t kLiveCount = std::size(kLiveNames);
static_assert(kLiveCount == size_t(Live::None));

// Looked up once per requested name, not per listed resource.
Live live_id(const PropName& p) {
    if (p.ns != kDav) return Live::None;
    for (size_t i = 0; i < kLiveCount; ++i)
        if (p.name == QLatin1String(kLiveNames[i].data(), qsizetype(kLiveNames[i].size())))
            return Live(i);
    return Live::None;
}

// Whether a live property is one this resource has.
bool applies(Live id, const DavResource& r) {
    if (id == Live::None) return false;
    if (id == Live::ContentLength || id == Live::ContentType) return !r.collection;
    return true;
}

const QByteArray* dead_value(const PropName& p, const DavResource& r) {
    for (const auto& [name, value] : r.dead)
        if (name == p) return &value;
    return nullptr;
}

// Fixed-width decimal digits, written by hand: listings format two dates per file, and
// the C library's formatting was a tenth of a listing's time.
void put_digits(char* at, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = char('0' + value % 10);
}

// A UTC calendar time, by the days-from-civil arithmetic (proleptic Gregorian): the C
// library's gmtime_r takes a process-wide lock for its time zone state on every call.
struct Utc {
    int year, month, day, hour, min, sec, wday;  // month 1-12, wday 0 = Sunday
};

Utc utc_of(int64_t t) {
    int64_t days = t / 86400, secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    Utc u{};
    u.hour = int(secs / 3600);
    u.min = int(secs / 60 % 60);
    u.sec = int(secs % 60);
    u.wday = int((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    u.day = int(doy - (153 * mp + 2) / 5 + 1);
    u.month = int(mp < 10 ? mp + 3 : mp - 9);
    u.year = int(yoe + era * 400 + (u.month <= 2 ? 1 : 0));
    return u;
}

std::string iso_date(int64_t t) {
    const Utc u = utc_of(t);
    std::string out = "0000-00-00T00:00:00Z";
    put_digits(&out[0], std::clamp(u.year, 0, 9999), 4);
    put_digits(&out[5], u.month, 2);
    put_digits(&out[8], u.day, 2);
    put_digits(&out[11], u.hour, 2);
    put_digits(&out[14], u.min, 2);
    put_digits(&out[17], u.sec, 2);
    return out;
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

namespace {

// The listing is written as text straight into the answer: a folder of a hundred files is
// some 100 KB, and a general XML writer's per-call work (QString conversions, namespace
// lookups) cost several times more than the bytes themselves. (QXmlStreamWriter also
// writes namespace names unescaped, and those are the clients'.)
class ListingOut {
  public:
    explicit ListingOut(std::string& out) : out_(out) {}

    void raw(std::string_view s) { out_.append(s); }
    void raw(char c) { out_.push_back(c); }

    // Character data, escaped (dav_xml.h): one odd file name cannot make the whole
    // listing unreadable.
    void text(std::string_view s) { append_xml_text(out_, s); }
    void text(const QString& s) { append_xml_text(out_, QStringView(s)); }

    void number(int64_t v) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        (void)ec;
        raw(std::string_view(buf, size_t(end - buf)));
    }

    // <D:name>value</D:name>
    template <class V>
    void dav_text(std::string_view name, const V& value) {
        open_dav(name);
        if constexpr (std::is_integral_v<V>)
            number(value);
        else
            text(value);
        close_dav(name);
    }
    void open_dav(std::string_view name) {
        raw("<D:");
        raw(name);
        raw('>');
    }
    void close_dav(std::string_view name) {
        raw("</D:");
        raw(name);
        raw('>');
    }
    void empty_dav(std::string_view name) {
        raw("<D:");
        raw(name);
        raw("/>");
    }
    // A property element in any namespace, empty or with a stored value (open_element:
    // DAV: as "D", others declared on the element). A name XML cannot carry is left out.
    void empty(const PropName& p) {
        if (open_element(out_, p.ns, p.name, 1)) raw("/>");
    }
    void property(const PropName& p, const QByteArray& value) {
        const auto qname = open_element(out_, p.ns, p.name, 1);
        if (!qname) return;
        raw('>');
        write_fragment(out_, value, 2);
        raw("</");
        raw(*qname);
        raw('>');
    }
    std::string& out() { return out_; }

  private:
    std::string& out_;
};

void write_lockentry(ListingOut& o, std::string_view scope) {
    o.raw("<D:lockentry><D:lockscope><D:");
    o.raw(scope);
    o.raw("/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>");
}

// One property of a resource: `id` is its live kind, or None for a stored one.
void write_value(ListingOut& o, const PropName& p, Live id, const DavResource& r, bool names_only) {
    if (names_only) {
        if (id != Live::None) return o.empty_dav(kLiveNames[size_t(id)]);
        return o.empty(p);
    }
    if (!applies(id, r)) {
        const QByteArray* v = dead_value(p, r);
        if (!v) return;
        return o.property(p, *v);
    }
    switch (id) {
        case Live::SupportedLock:
            o.open_dav("supportedlock");
            write_lockentry(o, "exclusive");
            write_lockentry(o, "shared");
            return o.close_dav("supportedlock");
        case Live::LockDiscovery:
            if (r.locks.empty()) return o.empty_dav("lockdiscovery");
            o.open_dav("lockdiscovery");
            for (const auto& l : r.locks) write_activelock(o.out(), l);
            return o.close_dav("lockdiscovery");
        case Live::ResourceType:
            if (!r.collection) return o.empty_dav("resourcetype");
            return o.raw("<D:resourcetype><D:collection/></D:resourcetype>");
        case Live::DisplayName:
            return o.dav_text("displayname", r.display_name);
        case Live::ContentLength:
            return o.dav_text("getcontentlength", r.size);
        case Live::LastModified:
            return o.dav_text("getlastmodified", http_date(r.mtime));
        case Live::CreationDate:
            return o.dav_text("creationdate", iso_date(r.ctime));
        case Live::ETag:
            return o.dav_text("getetag", r.etag);
        case Live::ContentType:
            return o.dav_text("getcontenttype", r.content_type);
        case Live::None:
            return;
    }
}

}  // namespace

QByteArray multistatus(const std::vector<DavResource>& items, const PropfindRequest& req) {
    // Written into a buffer kept by the thread, so that a large listing does not take
    // and give back its memory on every request; the answer is one copy of it.
    thread_local std::string out;
    out.clear();
    out.reserve(128 + items.size() * 900);
    ListingOut o(out);
    o.raw(R"(<?xml version="1.0" encoding="UTF-8"?><D:multistatus xmlns:D="DAV:">)");
    const bool names_only = req.kind == PropfindRequest::Kind::PropName;
    // What is asked, with each name's live kind found once for the whole listing.
    struct Asked {
        const PropName* name;
        Live id;
    };
    static const std::vector<PropName> all = [] {
        std::vector<PropName> v;
        for (auto n : kLiveNames) v.push_back({kDav, QString::fromLatin1(n)});
        return v;
    }();
    std::vector<Asked> asked;
    if (req.kind == PropfindRequest::Kind::Prop)
        for (const auto& p : req.props) asked.push_back({&p, live_id(p)});
    else
        for (size_t i = 0; i < kLiveCount; ++i) asked.push_back({&all[i], Live(i)});
    std::vector<Asked> found;
    std::vector<const PropName*> missing;
    for (const auto& r : items) {
        o.raw("<D:response>");
        o.dav_text("href", r.href);
        found.clear();
        missing.clear();
        for (const Asked& a : asked) {
            if (applies(a.id, r) ||
                (req.kind == PropfindRequest::Kind::Prop && dead_value(*a.name, r)))
                found.push_back(a);
            else if (req.kind == PropfindRequest::Kind::Prop)
                missing.push_back(a.name);
        }
        if (req.kind != PropfindRequest::Kind::Prop)
            for (const auto& [name, value] : r.dead)
                if (const Live id = live_id(name); !applies(id, r)) found.push_back({&name, id});
        if (!found.empty()) {
            o.raw("<D:propstat><D:prop>");
            for (const Asked& a : found) write_value(o, *a.name, a.id, r, names_only);
            o.raw("</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>");
        }
        if (!missing.empty()) {
            o.raw("<D:propstat><D:prop>");
            for (const PropName* p : missing) o.empty(*p);
            o.raw("</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>");
        }
        o.raw("</D:response>");
    }
    o.raw("</D:multistatus>\n");
    QByteArray answer(out.data(), qsizetype(out.size()));
    // A rare huge listing does not keep its memory.
    if (out.capacity() > (size_t(1) << 20)) std::string().swap(out);
    return answer;
}

void write_activelock(std::string& out, const DavLock& l) {
    out += "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
    out += l.exclusive ? "<D:exclusive/>" : "<D:shared/>";
    out += "</D:lockscope><D:depth>";
    out += l.deep ? "infinity" : "0";
    out += "</D:depth>";
    if (!l.owner.empty()) {
        out += "<D:owner>";
        write_fragment(out, QByteArray::fromStdString(l.owner), 1);
        out += "</D:owner>";
    }
    out += "<D:timeout>Second-" + std::to_string(l.timeout_s) + "</D:timeout>";
    out += "<D:locktoken><D:href>";
    append_xml_text(out, l.token);
    out += "</D:href></D:locktoken><D:lockroot><D:href>";
    append_xml_text(out, l.href);
    out += "</D:href></D:lockroot></D:activelock>";
}

QByteArray lock_answer(const DavLock& l) {
    std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                      "\n"
                      R"(<D:prop xmlns:D="DAV:"><D:lockdiscovery>)";
    write_activelock(out, l);
    out += "</D:lockdiscovery></D:prop>\n";
    return QByteArray(out.data(), qsizetype(out.size()));
}

bool is_live_property(const PropName& p) {
    return live_id(p) != Live::None;
}

QByteArray proppatch_answer(const std::string& href,
                            const std::vector<std::pair<PropName, int>>& results,
                            const QByteArray& why) {
    std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                      "\n"
                      R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>)";
    append_xml_text(out, href);
    out += "</D:href>";
    // One propstat per status, in the order the statuses first appear.
    std::vector<int> statuses;
    for (const auto& [name, status] : results)
        if (std::find(statuses.begin(), statuses.end(), status) == statuses.end())
            statuses.push_back(status);
    for (int status : statuses) {
        out += "<D:propstat><D:prop>";
        for (const auto& [name, st] : results)
            if (st == status && open_element(out, name.ns, name.name, 1)) out += "/>";
        const char* reason = status == 200   ? "OK"
                             : status == 403 ? "Forbidden"
                             : status == 424 ? "Failed Dependency"
                             : status == 507 ? "Insufficient Storage"
                                             : "Internal Server Error";
        out += "</D:prop><D:status>HTTP/1.1 " + std::to_string(status) + " " + reason +
               "</D:status></D:propstat>";
    }
    if (!why.isEmpty()) {
        out += "<D:responsedescription>";
        append_xml_text(out, std::string_view(why.constData(), size_t(why.size())));
        out += "</D:responsedescription>";
    }
    out += "</D:response></D:multistatus>\n";
    return QByteArray(out.data(), qsizetype(out.size()));
}

std::string http_date(int64_t t) {
    const Utc u = utc_of(t);
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::string out = "Sun, 00 Jan 0000 00:00:00 GMT";
    std::memcpy(&out[0], days + 3 * u.wday, 3);
    put_digits(&out[5], u.day, 2);
    std::memcpy(&out[8], months + 3 * (u.month - 1), 3);
    put_digits(&out[12], std::clamp(u.year, 0, 9999), 4);
    put_digits(&out[17], u.hour, 2);
    put_digits(&out[20], u.min, 2);
    put_digits(&out[23], u.sec, 2);
    return out;
}

std::string_view content_type_for(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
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
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view ext = name.substr(dot + 1);
        auto same = [](std::string_view a, std::string_view b) {
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i) {
                char c = a[i];
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
                if (c != b[i]) return false;
            }
            return true;
        };
        for (const auto& [e, type] : types)
            if (same(ext, e)) return type;
    }
    return "application/octet-stream";
}

}  // namespace vq::core
