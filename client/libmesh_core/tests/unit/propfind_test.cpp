#include <gtest/gtest.h>

#include <QXmlStreamReader>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "propfind.h"

using namespace vq::core;

TEST(Propfind, BodiesAccepted) {
    EXPECT_EQ(parse_propfind("")->kind, PropfindRequest::Kind::AllProp);
    EXPECT_EQ(parse_propfind("  \n")->kind, PropfindRequest::Kind::AllProp);
    auto all = parse_propfind(
        R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:"><d:allprop/></d:propfind>)");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->kind, PropfindRequest::Kind::AllProp);
    auto names = parse_propfind(R"(<propfind xmlns="DAV:"><propname/></propfind>)");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->kind, PropfindRequest::Kind::PropName);
    auto some = parse_propfind(
        R"(<D:propfind xmlns:D="DAV:" xmlns:Z="urn:z"><D:prop><D:getcontentlength/><Z:color/><D:getcontentlength/></D:prop></D:propfind>)");
    ASSERT_TRUE(some);
    EXPECT_EQ(some->kind, PropfindRequest::Kind::Prop);
    ASSERT_EQ(some->props.size(), 2u);
    EXPECT_EQ(some->props[0], (PropName{"DAV:", "getcontentlength"}));
    EXPECT_EQ(some->props[1], (PropName{"urn:z", "color"}));
}

TEST(Propfind, BodiesRefused) {
    const char* bad[] = {
        R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaa">]><propfind xmlns="DAV:"><prop>&a;</prop></propfind>)",
        R"(<!DOCTYPE propfind SYSTEM "file:///etc/passwd"><propfind xmlns="DAV:"/>)",
        R"(<propfind xmlns="DAV:"><prop>)",
        R"(<other xmlns="DAV:"/>)",
        R"(<propfind/>)",
        "not xml",
    };
    for (const char* b : bad) EXPECT_FALSE(parse_propfind(b)) << b;
}

TEST(Propfind, MultistatusListsKnownAndMissingProperties) {
    DavResource file{
        "/docs/a%20b.txt",           "a b.txt", false, 12, 784111777, 784111777, "\"c-1\"",
        "text/plain; charset=utf-8", {},        {}};
    DavResource dir{"/docs/", "docs", true, 0, 784111777, 784111777, "\"0-1\"", "", {}, {}};
    PropfindRequest req;
    req.kind = PropfindRequest::Kind::Prop;
    req.props = {{"DAV:", "getcontentlength"}, {"urn:z", "color"}, {"DAV:", "resourcetype"}};
    QByteArray xml = multistatus({dir, file}, req);
    EXPECT_TRUE(xml.contains("<D:href>/docs/a%20b.txt</D:href>")) << xml.toStdString();
    EXPECT_TRUE(xml.contains("<D:getcontentlength>12</D:getcontentlength>"));
    EXPECT_TRUE(xml.contains("<D:collection/>"));
    EXPECT_TRUE(xml.contains("HTTP/1.1 404 Not Found"));
    // A collection has no length: it is listed as missing there.
    QXmlStreamReader r(xml);
    int responses = 0;
    while (!r.atEnd())
        if (r.readNext() == QXmlStreamReader::StartElement && r.name() == QLatin1String("response"))
            ++responses;
    EXPECT_FALSE(r.hasError());
    EXPECT_EQ(responses, 2);
    EXPECT_NE(multistatus({file}, PropfindRequest{})
                  .indexOf("<D:creationdate>1994-11-06T08:49:37Z</D:creationdate>"),
              -1);
}

// Dates are formatted without the C library: each agrees with gmtime_r and strftime,
// across leap days, century years, the epoch and times before it.
TEST(Propfind, DatesAgreeWithTheCLibrary) {
    const int64_t times[] = {0,          -1,         -86400,       -86401,      784111777,
                             951782399,  951782400,  951868800,    1798761599,  4107542399,
                             4107542400, 4107628800, 253402300799, -2208988800, -11644473600};
    for (int64_t t : times) {
        const std::time_t tt = std::time_t(t);
        std::tm tm{};
        ASSERT_TRUE(gmtime_r(&tt, &tm));
        char http[64], iso[64];
        std::strftime(http, sizeof http, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
        EXPECT_EQ(http_date(t), http) << t;
        DavResource f{"/d/x", "x", false, 0, t, t, "\"e\"", "", {}, {}};
        EXPECT_NE(multistatus({f}, PropfindRequest{}).indexOf(QByteArray("<D:creationdate>") + iso),
                  -1)
            << t;
    }
}

namespace {

// What a client reads back from a listing: per href, each property's name and its text
// (or, for values that are elements, the names of the elements inside).
struct Listed {
    std::string displayname;
    std::map<std::string, std::string> props;  // "{ns}name" -> text or child element names
    std::vector<std::string> missing;          // "{ns}name" under 404
};

std::map<std::string, Listed> readListing(const QByteArray& xml, std::string* error) {
    std::map<std::string, Listed> out;
    QXmlStreamReader r(xml);
    std::string href, current, text, status;
    Listed item;
    std::vector<std::string> inStat;
    int propDepth = 0;
    while (!r.atEnd()) {
        auto t = r.readNext();
        const std::string key = "{" + r.namespaceUri().toString().toStdString() + "}" +
                                r.name().toString().toStdString();
        if (t == QXmlStreamReader::StartElement) {
            if (propDepth == 1) {
                current = key;
                text.clear();
            } else if (propDepth >= 2) {
                text += key;
            }
            if (propDepth > 0) ++propDepth;
            if (key == "{DAV:}prop") propDepth = 1;
            if (key == "{DAV:}href" && propDepth == 0) href = r.readElementText().toStdString();
        } else if (t == QXmlStreamReader::Characters && propDepth >= 2) {
            text += r.text().toString().toStdString();
        } else if (t == QXmlStreamReader::EndElement) {
            if (propDepth == 2) inStat.push_back(current + "=" + text);
            if (propDepth > 0) --propDepth;
            if (key == "{DAV:}status") status = "";
            if (key == "{DAV:}propstat") inStat.clear();
            if (key == "{DAV:}response") {
                out[href] = item;
                item = {};
            }
        } else if (t == QXmlStreamReader::Characters && propDepth == 0 && !r.isWhitespace()) {
            status = r.text().toString().toStdString();
            for (const auto& kv : inStat) {
                const auto eq = kv.find('=');
                if (status.find("200") != std::string::npos)
                    item.props[kv.substr(0, eq)] = kv.substr(eq + 1);
                else
                    item.missing.push_back(kv.substr(0, eq));
            }
            auto dn = item.props.find("{DAV:}displayname");
            if (dn != item.props.end()) item.displayname = dn->second;
        }
    }
    if (r.hasError()) *error = r.errorString().toStdString();
    return out;
}

}  // namespace

// Every listing stays well-formed XML, whatever the names, stored values and locks, and
// reads back as what the server holds.
TEST(Propfind, ListingReadsBackForAnyName) {
    struct Case {
        const char* name;
        std::string display;
        std::string expected;  // as a client reads it
    };
    const Case cases[] = {
        {"plain", "report.txt", "report.txt"},
        {"markup", "a&b <c> \"d\" 'e'.txt", "a&b <c> \"d\" 'e'.txt"},
        {"Korean", "회의록 2026.md", "회의록 2026.md"},
        {"carriage return kept", "a\rb", "a\rb"},
        {"a control character replaced", "a\x01z", "a\xEF\xBF\xBDz"},
        {"invalid UTF-8 replaced", "a\xff\xfez", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"tab and newline kept", "a\tb\nc", "a\tb\nc"},
    };
    for (const auto& c : cases) {
        DavResource f{"/d/x", c.display, false, 7, 1, 1, "\"e-1\"", "text/plain", {}, {}};
        std::string err;
        auto listed = readListing(multistatus({f}, PropfindRequest{}), &err);
        EXPECT_EQ(err, "") << c.name;
        EXPECT_EQ(listed["/d/x"].displayname, c.expected) << c.name;
        EXPECT_EQ(listed["/d/x"].props["{DAV:}getetag"], "\"e-1\"") << c.name;
        EXPECT_EQ(listed["/d/x"].props["{DAV:}getcontentlength"], "7") << c.name;
    }
}

TEST(Propfind, ListingCarriesStoredValuesLocksAndForeignNames) {
    DavLock lock;
    lock.token = "opaquelocktoken:1234";
    lock.href = "/d/x";
    lock.owner = R"(<vq:v xmlns:vq="urn:vq:dav"><D:href xmlns:D="DAV:">mailto:a@b</D:href></vq:v>)";
    lock.timeout_s = 600;
    DavResource f{"/d/x", "x", false, 3, 1, 1, "\"e\"", "text/plain", {}, {lock}};
    f.dead.push_back(
        {{"urn:z", "color"}, R"(<vq:v xmlns:vq="urn:vq:dav"><q:red xmlns:q="urn:q"/>dark</vq:v>)"});
    DavResource dir{"/d/", "d", true, 0, 1, 1, "\"0\"", "", {}, {}};

    std::string err;
    auto all = readListing(multistatus({dir, f}, PropfindRequest{}), &err);
    ASSERT_EQ(err, "");
    EXPECT_EQ(all["/d/"].props["{DAV:}resourcetype"], "{DAV:}collection");
    EXPECT_EQ(all["/d/"].props.count("{DAV:}getcontentlength"), 0u);
    EXPECT_EQ(all["/d/x"].props["{urn:z}color"], "{urn:q}reddark");
    EXPECT_NE(all["/d/x"].props["{DAV:}lockdiscovery"].find("opaquelocktoken:1234"),
              std::string::npos);
    EXPECT_NE(all["/d/x"].props["{DAV:}lockdiscovery"].find("mailto:a@b"), std::string::npos);
    EXPECT_EQ(all["/d/x"].props["{DAV:}supportedlock"].find(
                  "{DAV:}lockentry{DAV:}lockscope{DAV:}exclusive"),
              0u);

    PropfindRequest some;
    some.kind = PropfindRequest::Kind::Prop;
    some.props = {{"urn:z", "color"}, {"urn:a&b", "size"}, {"DAV:", "getcontentlength"}};
    auto listed = readListing(multistatus({dir, f}, some), &err);
    ASSERT_EQ(err, "");
    EXPECT_EQ(listed["/d/x"].props["{urn:z}color"], "{urn:q}reddark");
    EXPECT_EQ(listed["/d/x"].missing, (std::vector<std::string>{"{urn:a&b}size"}));
    EXPECT_EQ(listed["/d/"].missing, (std::vector<std::string>{"{urn:z}color", "{urn:a&b}size",
                                                               "{DAV:}getcontentlength"}));

    PropfindRequest names;
    names.kind = PropfindRequest::Kind::PropName;
    auto named = readListing(multistatus({f}, names), &err);
    ASSERT_EQ(err, "");
    EXPECT_EQ(named["/d/x"].props.size(), 10u);  // nine live names and the stored one
    EXPECT_EQ(named["/d/x"].props["{urn:z}color"], "");
    EXPECT_EQ(named["/d/x"].props["{DAV:}lockdiscovery"], "");
}

// Values an earlier version stored with namespaces XML cannot carry unescaped, and a
// lock owner holding one: every listing stays well-formed and reads back the names as
// stored; a stored name that is no XML name is left out.
TEST(Propfind, StoredNamespacesAreEscapedInEveryAnswer) {
    const QString poisoned = QStringLiteral("urn:x\" ><evil/>&amp;");
    DavLock lock;
    lock.token = "opaquelocktoken:9";
    lock.href = "/d/x";
    lock.owner = R"(<vq:v xmlns:vq="urn:vq:dav"><o:who xmlns:o="urn:a&amp;&lt;&quot;"/></vq:v>)";
    lock.timeout_s = 60;
    DavResource f{"/d/x", "x", false, 3, 1, 1, "\"e\"", "text/plain", {}, {lock}};
    f.dead.push_back({{poisoned, "color"}, R"(<vq:v xmlns:vq="urn:vq:dav">red</vq:v>)"});
    f.dead.push_back({{"urn:z", "b}c"}, R"(<vq:v xmlns:vq="urn:vq:dav">bad name</vq:v>)"});
    PropfindRequest asked;
    asked.kind = PropfindRequest::Kind::Prop;
    asked.props = {{poisoned, "color"}, {poisoned, "absent"}, {"DAV:", "lockdiscovery"}};
    PropfindRequest names;
    names.kind = PropfindRequest::Kind::PropName;
    for (const auto& req : {PropfindRequest{}, asked, names}) {
        std::string err;
        auto listed = readListing(multistatus({f}, req), &err);
        ASSERT_EQ(err, "") << multistatus({f}, req).toStdString();
        const std::string key = "{" + poisoned.toStdString() + "}color";
        ASSERT_EQ(listed["/d/x"].props.count(key), 1u);
        EXPECT_EQ(listed["/d/x"].props[key],
                  req.kind == PropfindRequest::Kind::PropName ? "" : "red");
        EXPECT_EQ(listed["/d/x"].props.count("{urn:z}b}c"), 0u);
        if (req.kind != PropfindRequest::Kind::PropName) {
            EXPECT_NE(listed["/d/x"].props["{DAV:}lockdiscovery"].find("{urn:a&<\"}who"),
                      std::string::npos);
        }
    }
    QXmlStreamReader answers[] = {
        QXmlStreamReader(lock_answer(lock)),
        QXmlStreamReader(proppatch_answer("/d/x", {{{poisoned, "color"}, 200}})),
    };
    for (auto& r : answers) {
        bool named = false;
        while (!r.atEnd())
            if (r.readNext() == QXmlStreamReader::StartElement)
                named = named || r.namespaceUri() == poisoned || r.namespaceUri() == u"urn:a&<\"";
        EXPECT_FALSE(r.hasError()) << r.errorString().toStdString();
        EXPECT_TRUE(named);
    }
}
