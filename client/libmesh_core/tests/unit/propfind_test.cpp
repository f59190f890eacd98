#include <gtest/gtest.h>

#include <QXmlStreamReader>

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
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}
