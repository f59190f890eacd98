// Reading titles, share images, entities and video ids out of what sites answer.

#include <gtest/gtest.h>

#include "ui/chat/cards/link_meta.h"

namespace vq::chat::cards {
namespace {

TEST(LinkMeta, EntitiesDecodedOnce) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"a &amp; b", "a & b"},           {"&amp;lt;", "&lt;"},          {"&lt;b&gt;", "<b>"},
        {"&quot;x&quot;", "\"x\""},       {"it&#39;s &#x27;", "it's '"}, {"a&nbsp;b", "a b"},
        {"&copy; &#65;", "&copy; &#65;"}, {"&amp;amp;", "&amp;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeEntities(QString::fromUtf8(c.in)), QString::fromUtf8(c.want)) << c.in;
    }
}

TEST(LinkMeta, MetaTagsMatchedWhole) {
    const struct {
        const char* html;
        std::optional<const char*> want;
    } cases[] = {
        {R"(<meta property="og:title" content="Hello">)", "Hello"},
        {R"(<META content='Rev' NAME='og:title'>)", "Rev"},
        {R"(<meta property="og:title">)", std::nullopt},
        {R"(<meta property="og:titlex" content="No">)", std::nullopt},
        {R"(<meta name="description" content="d"><meta property="og:title" content="Second">)",
         "Second"},
        {R"(<meta property="og:title" content="">)", ""},
    };
    for (const auto& c : cases) {
        const auto got = metaValue(QString::fromUtf8(c.html), QStringLiteral("og:title"));
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.html;
        if (got) {
            EXPECT_EQ(*got, QString::fromUtf8(*c.want));
        }
    }
}

TEST(LinkMeta, PageTitleAndImage) {
    const QUrl page(QStringLiteral("https://example.org/dir/page.html"));
    const struct {
        const char* html;
        std::optional<const char*> title;
        const char* image;
    } cases[] = {
        {"<title>\n  Two\n   lines &amp;lt; </title>", "Two lines &lt;", ""},
        {"<TITLE>Upper</TITLE>", "Upper", ""},
        {R"(<meta property="og:image" content="/i.png">)", std::nullopt, ""},
        {"<title>   </title>", std::nullopt, ""},
        {R"(<meta property="og:title" content="OG"><title>T</title><meta property="og:image" content="i.png">)",
         "OG", "https://example.org/dir/i.png"},
        {R"(<title>T</title><meta property="og:image" content="  ">)", "T", ""},
    };
    for (const auto& c : cases) {
        const auto meta = pageMeta(QString::fromUtf8(c.html), page);
        ASSERT_EQ(meta.has_value(), c.title.has_value()) << c.html;
        if (!meta) continue;
        EXPECT_EQ(meta->title, QString::fromUtf8(*c.title));
        EXPECT_EQ(meta->image.toString(), QString::fromUtf8(c.image));
        EXPECT_EQ(meta->host, QStringLiteral("example.org"));
    }
}

TEST(LinkMeta, VideoIds) {
    const VideoSiteHosts hosts;
    const struct {
        const char* url;
        std::optional<const char*> id;
    } cases[] = {
        {"https://youtu.be/abcdef", "abcdef"},
        {"https://YOUTU.BE/abc_-9?t=3", "abc_-9"},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"https://m.youtube.com/shorts/abcdef", "abcdef"},
        {"https://youtube.com/shorts/abcde", std::nullopt},
        {"https://youtube.com/embed/xyzxyz", "xyzxyz"},
        {"https://youtube.com/live/xyzxyz1", "xyzxyz1"},
        {"https://youtube.com/watch", std::nullopt},
        {"https://youtube.com/channel/abcdefg", std::nullopt},
        {"https://youtu.be/bad!id!", std::nullopt},
        {"https://example.org/watch?v=abcdefg", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto id = videoId(QUrl(QString::fromUtf8(c.url)), hosts);
        ASSERT_EQ(id.has_value(), c.id.has_value()) << c.url;
        if (id) {
            EXPECT_EQ(*id, QString::fromUtf8(*c.id));
        }
    }
    EXPECT_EQ(thumbnailUrl(QStringLiteral("abcdef"), hosts).toString(),
              QStringLiteral("https://i.ytimg.com/vi/abcdef/mqdefault.jpg"));
    EXPECT_EQ(oembedUrl(QUrl(QStringLiteral("https://youtu.be/abcdef?t=1")), hosts)
                  .toString(QUrl::FullyEncoded),
              QStringLiteral("https://www.youtube.com/"
                             "oembed?format=json&url=https%3A%2F%2Fyoutu.be%2Fabcdef%3Ft%3D1"));
}

TEST(LinkMeta, OembedTitle) {
    EXPECT_EQ(oembedTitle(R"({"title":"Clip"})"), QStringLiteral("Clip"));
    EXPECT_EQ(oembedTitle(R"({"title":3})"), QString());
    EXPECT_EQ(oembedTitle("[1]"), QString());
    EXPECT_EQ(oembedTitle("not json"), QString());
}

}  // namespace
}  // namespace vq::chat::cards
