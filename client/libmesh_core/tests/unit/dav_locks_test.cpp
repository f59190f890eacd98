// The share server's lock table (conflicts, depth, timeouts, owners), the If header's
// grammar, and the PROPPATCH and LOCK bodies with their stored values.
#include <gtest/gtest.h>

#include <QXmlStreamReader>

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

// Callers from outside cannot take the table from the owner: each guest account stops
// at its own cap, all of them together leave the owner's part free, and the owner may
// break any of their locks (while they cannot break the owner's).
TEST(DavLocks, GuestsLeaveRoomForTheOwner) {
    LockTable t([] { return int64_t(0); });
    int n = 0;
    auto fill = [&](const char* who) {
        for (;;) {
            const std::string path = "d/f" + std::to_string(n++);
            auto got = t.lock(want(path.c_str(), true, false, who));
            if (!got) return got.error();
        }
    };
    EXPECT_EQ(fill("guest:7"), LockTable::LockError::TooManyOfYours);
    EXPECT_EQ(t.on("d/f0").size(), 1u);
    size_t guests = LockTable::kMaxPerGuest;
    for (int account = 8; guests < LockTable::kMaxLocks; ++account) {
        const std::string who = "guest:" + std::to_string(account);
        const auto why = fill(who.c_str());
        if (why == LockTable::LockError::Full) break;
        EXPECT_EQ(why, LockTable::LockError::TooManyOfYours);
        guests += LockTable::kMaxPerGuest;
    }
    EXPECT_EQ(fill("address:100.64.0.9"), LockTable::LockError::Full);
    // The owner still takes every lock the guests left.
    size_t owners = 0;
    for (; owners <= LockTable::kMaxLocks; ++owners) {
        const std::string path = "o/f" + std::to_string(owners);
        if (!t.lock(want(path.c_str(), true, false))) break;
    }
    EXPECT_GE(owners, LockTable::kOwnerReserve);
    EXPECT_EQ(t.lock(want("o/last", true, false)).error(), LockTable::LockError::Full);

    // A guest's deep lock on a share's root: the owner breaks it, and may lock there.
    LockTable u([] { return int64_t(0); });
    auto root = u.lock(want("docs", true, true, "guest:7"));
    ASSERT_TRUE(root);
    EXPECT_EQ(u.lock(want("docs/a.txt", true, false)).error(), LockTable::LockError::Conflict);
    auto own = u.lock(want("music/b.txt", true, false));
    ASSERT_TRUE(own);
    EXPECT_EQ(u.unlock(own->token, "music/b.txt", "guest:7"), LockTable::UnlockResult::NotYours);
    EXPECT_EQ(u.unlock(root->token, "docs/a.txt", "guest:8"), LockTable::UnlockResult::NotYours);
    std::string broken;
    EXPECT_EQ(u.unlock(root->token, "docs/a.txt", kOwnerPrincipal, &broken),
              LockTable::UnlockResult::Done);
    EXPECT_EQ(broken, "guest:7");
    EXPECT_TRUE(u.lock(want("docs/a.txt", true, false)));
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
    auto inProp = [](const QByteArray& value) {
        std::string out = R"(<D:prop xmlns:D="DAV:">)";
        write_fragment(out, value, 1);
        return QByteArray::fromStdString(out + "</D:prop>");
    };
    const QByteArray out = inProp((*updates)[0].value);
    EXPECT_TRUE(out.contains("blue &amp; grey")) << out.toStdString();
    EXPECT_TRUE(out.contains("urn:z")) << out.toStdString();
    EXPECT_TRUE(inProp((*updates)[1].value).endsWith(">p</D:prop>"));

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

// What a client names goes into every other client's answers: at PROPPATCH (and in a
// lock's owner), a namespace outside URI syntax, anywhere in the body, refuses the whole
// request; one inside it, "&" and "'" included, is kept and written back escaped.
TEST(DavXml, NamespacesOutsideUriSyntaxRefused) {
    auto patch = [](const QString& property, const QString& value = {}) {
        return parse_proppatch((R"(<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>)" + property +
                                value + R"(</D:prop></D:set></D:propertyupdate>)")
                                   .toUtf8());
    };
    struct Case {
        const char* name;
        QString body;  // the property element, set
        bool taken;
    };
    const Case cases[] = {
        {"quote and markup", R"(<Z:p xmlns:Z="urn:x&quot; &gt;&lt;&amp;">v</Z:p>)", false},
        {"markup alone", R"(<Z:p xmlns:Z="urn:x&gt;&lt;y">v</Z:p>)", false},
        {"a blank", R"(<Z:p xmlns:Z="urn:a b">v</Z:p>)", false},
        {"not ASCII", R"(<Z:p xmlns:Z="urn:한">v</Z:p>)", false},
        {"a stray percent", R"(<Z:p xmlns:Z="urn:a%zz">v</Z:p>)", false},
        {"braces", R"(<Z:p xmlns:Z="urn:{a}">v</Z:p>)", false},
        {"XML's own", R"(<Z:p xmlns:Z="http://www.w3.org/XML/1998/namespace">v</Z:p>)", false},
        {"inside the value", R"(<Z:p xmlns:Z="urn:z"><Q:c xmlns:Q="urn:&quot;"/></Z:p>)", false},
        {"an attribute's", R"(<Z:p xmlns:Z="urn:z"><c xmlns:Q="urn:a b" Q:k="1"/></Z:p>)", false},
        {"ampersand and apostrophe", R"(<Z:p xmlns:Z="urn:a&amp;b'c">v &amp; w</Z:p>)", true},
        {"a full URI", R"(<Z:p xmlns:Z="http://h.example/ns/%20x?q=1#f">v</Z:p>)", true},
        {"no namespace", R"(<p xmlns="">v</p>)", true},
        {"xml:lang in the value", R"(<Z:p xmlns:Z="urn:z"><c xml:lang="ko">값</c></Z:p>)", true},
        {"DAV: inside the value", R"(<Z:p xmlns:Z="urn:z"><D:href>/x</D:href></Z:p>)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = patch(c.body);
        ASSERT_EQ(bool(got), c.taken) << (got ? "" : got.error().toStdString());
        if (!got) continue;
        // Written back into an answer, the value reads as XML again, the same text.
        std::string out = R"(<D:prop xmlns:D="DAV:">)";
        write_fragment(out, (*got)[0].value, 1);
        out += "</D:prop>";
        QXmlStreamReader r(QByteArray::fromStdString(out));
        QString text;
        while (!r.atEnd())
            if (r.readNext() == QXmlStreamReader::Characters) text += r.text();
        EXPECT_FALSE(r.hasError()) << out << ": " << r.errorString().toStdString();
        EXPECT_TRUE(text == "v" || text == "v & w" || text == "값" || text == "/x")
            << text.toStdString();
    }
    const QByteArray owner = R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>)"
                             R"(</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>)";
    EXPECT_FALSE(parse_lockinfo(owner + R"(<x xmlns="urn:&quot;&gt;"/></D:owner></D:lockinfo>)"));
    EXPECT_TRUE(parse_lockinfo(owner + R"(<x xmlns="urn:me"/></D:owner></D:lockinfo>)"));
}
