#include <gtest/gtest.h>

#include "vq/common/utf8.h"

using namespace vq;

TEST(Utf8, OneValidityRule) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"ascii", "abc", true},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"Korean", "\xED\x95\x9C", true},
        {"largest code point", "\xF4\x8F\xBF\xBF", true},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong space", "\xE0\x80\xA0", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"lone continuation", "\x80", false},
        {"cut short", "\xE2\x82", false},
        {"bad continuation", "\xC3\x28", false},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.text), c.valid) << c.name;
}

TEST(Utf8, TrimTakesUnicodeWhiteSpaceAndStopsAtMalformedBytes) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"  key \t\n", "key"},
        {"\xE3\x80\x80key\xC2\xA0", "key"},      // ideographic space, no-break space
        {"\xE2\x80\x8Bkey", "\xE2\x80\x8Bkey"},  // zero-width space is not white space
        {" \xC0\xA0key", "\xC0\xA0key"},         // an overlong space is no space
        {"key \xFF ", "key \xFF"},
        {" \t ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::trim(c.text), c.want) << c.text;
}

TEST(Utf8, MakeValidReplacesEachMalformedByte) {
    EXPECT_EQ(utf8::make_valid("a\xC0\xAF"
                               "b\xED\x95\x9C"),
              "a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b\xED\x95\x9C");
    EXPECT_EQ(utf8::make_valid("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}
