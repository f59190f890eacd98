// The share server's lock table (conflicts, depth, timeouts, owners), the If header's
// grammar, and the PROPPATCH and LOCK bodies with their stored values.
#include <gtest/gtest.h>

#include <QXmlStreamWriter>

#include "dav_locks.h"
#include "dav_xml.h"

using namespace vq::core;

namespace {

DavLock want(const char* path, bool exclusive, bool deep, const char* who = "owner") {
    DavLock l;
    l.path = path;
    l.exclusive = exclusive;
    l.deep = deep;
    l.principal = who;
    l.timeout_s = 60;
    return l;
}

}  // namespace

TEST(DavLocks, ConflictsFollowScopeAndDepth) {
    struct Case {
        DavLock held;
        DavLock wanted;
        bool granted;
    } cases[] = {
        {want("d/a", true, false), want("d/a", true, false), false},
        {want("d/a", true, false), want("d/a", false, false), false},
        {want("d/a", false, false), want("d/a", false, false), true},
        {want("d/a", false, false), want("d/a", true, false), false},
        {want("d", true, true), want("d/x/y", false, false), false},
        {want("d", true, false), want("d/x", true, false), true},  // depth 0 on a folder
        {want("d/x/y", true, false), want("d", true, true), false},
        {want("d/x/y", true, false), want("d", true, false), true},
        {want("d/ab", true, false), want("d/a", true, true), true},  // a prefix, not a parent
    };
    for (const auto& c : cases) {
        LockTable t([] { return int64_t(0); });
        ASSERT_TRUE(t.lock(c.held));
        EXPECT_EQ(bool(t.lock(c.wanted)), c.granted) << c.held.path << " / " << c.wanted.path;
    }
}

TEST(DavLocks, TimeoutRefreshUnlockAndOwners) {
    int64_t now = 0;
    LockTable t([&] { return now; });
    auto l = t.lock(want("d/a", true, false));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->token.rfind("opaquelocktoken:", 0), 0u);
    EXPECT_EQ(t.on("d/a").size(), 1u);
    EXPECT_FALSE(t.refresh(l->token, "d/a", "guest:7", 60));  // another principal
    now = 50'000;
    ASSERT_TRUE(t.refresh(l->token, "d/a", "owner", 60));
    now = 100'000;  // past the first timeout, within the refreshed one
    EXPECT_EQ(t.on("d/a").size(), 1u);
    now = 111'000;
    EXPECT_TRUE(t.on("d/a").empty());
    auto again = t.lock(want("d/a", true, false));
    ASSERT_TRUE(again);
    EXPECT_EQ(t.unlock(again->token, "d/a", "guest:7"), LockTable::UnlockResult::NotYours);
    EXPECT_EQ(t.unlock(again->token, "d/b", "owner"), LockTable::UnlockResult::NotFound);
    EXPECT_EQ(t.unlock(again->token, "d/a", "owner"), LockTable::UnlockResult::Done);
    EXPECT_EQ(t.unlock(again->token, "d/a", "owner"), LockTable::UnlockResult::NotFound);

    struct {
        const char* header;
        int64_t seconds;
    } timeouts[] = {{"", 600},
                    {"Second-30", 30},
                    {"Infinite", 3600},
                    {"Second-99999999999999999999", 3600},
                    {"Second-x, Second-5", 5},
                    {"Second-0", 600},
                    {"bogus", 600}};
    for (const auto& c : timeouts)
        EXPECT_EQ(LockTable::timeout_from(c.header), c.seconds) << c.header;
}

TEST(DavLocks, IfHeaders) {
    auto one = parse_if_header("(<opaquelocktoken:a> [\"e1\"]) (Not <DAV:no-lock>)");
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 2u);
    EXPECT_EQ((*one)[0].conditions[0].value, "opaquelocktoken:a");
    EXPECT_TRUE((*one)[0].conditions[1].etag);
    EXPECT_EQ((*one)[0].conditions[1].value, "\"e1\"");
    EXPECT_TRUE((*one)[1].conditions[0].negated);
    auto tagged = parse_if_header("<http://h/docs/a> (<t1>) </docs/b> (<t2>) (<t3>)");
    ASSERT_TRUE(tagged);
    ASSERT_EQ(tagged->size(), 3u);
    EXPECT_EQ((*tagged)[2].tag, "/docs/b");
    for (const char* bad : {"", "(", "()", "(<>)", "(<a>", "<x>", "<x> (<a>) (<b>) junk",
                            "(<a>) <x> (<b>)", "(Not)", "([x)", "(a)"})
        EXPECT_FALSE(parse_if_header(bad)) << bad;
}

TEST(DavXml, BodiesAndStoredValues) {
    auto updates = parse_proppatch(
        R"(<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:set><D:prop>)"
        R"(<Z:color><Z:shade>blue &amp; grey</Z:shade></Z:color><plain xmlns="">p</plain>)"
        R"(</D:prop></D:set><D:remove><D:prop><Z:old/></D:prop></D:remove></D:propertyupdate>)");
    ASSERT_TRUE(updates) << updates.error().toStdString();
    ASSERT_EQ(updates->size(), 3u);
    EXPECT_EQ((*updates)[1].name.ns, "");
    EXPECT_TRUE((*updates)[2].remove);
    // A stored value goes back out as the same XML, namespaces included.
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.writeStartElement("DAV:", "prop");
    write_fragment(w, (*updates)[0].value);
    w.writeEndElement();
    EXPECT_TRUE(out.contains("blue &amp; grey")) << out.toStdString();
    EXPECT_TRUE(out.contains("urn:z")) << out.toStdString();
    QByteArray plain;
    QXmlStreamWriter pw(&plain);
    pw.writeStartElement("DAV:", "prop");
    write_fragment(pw, (*updates)[1].value);
    pw.writeEndElement();
    EXPECT_TRUE(plain.endsWith(">p</n1:prop>")) << plain.toStdString();

    auto lock = parse_lockinfo(R"(<lockinfo xmlns="DAV:"><lockscope><shared/></lockscope>)"
                               R"(<locktype><write/></locktype><owner>me</owner></lockinfo>)");
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->exclusive);
    EXPECT_TRUE(lock->owner.contains("me"));

    for (const char* bad : {
             R"(<!DOCTYPE x [<!ENTITY e "b">]><propertyupdate xmlns="DAV:"/>)",
             R"(<propertyupdate xmlns="DAV:"/>)",
             R"(<other xmlns="DAV:"><set><prop><a xmlns="urn:z"/></prop></set></other>)",
             R"(<propertyupdate xmlns="DAV:"><set><prop><a xmlns="urn:z">)",
         })
        EXPECT_FALSE(parse_proppatch(bad)) << bad;
    for (
        const char* bad : {
            R"(<lockinfo xmlns="DAV:"/>)",
            R"(<lockinfo xmlns="DAV:"><lockscope><odd/></lockscope><locktype><write/></locktype></lockinfo>)",
            R"(<lockinfo xmlns="DAV:"><lockscope><shared/></lockscope><locktype><read/></locktype></lockinfo>)",
            R"(<!DOCTYPE lockinfo SYSTEM "file:///etc/passwd"><lockinfo xmlns="DAV:"/>)",
        })
        EXPECT_FALSE(parse_lockinfo(bad)) << bad;
}
