#include <gtest/gtest.h>

#include "vq/common/strict_json.h"

using namespace vq::json;

TEST(StrictJson, AcceptsOneValueWithJsonWhiteSpace) {
    for (const char* text : {"{}", " \t\r\n{\"a\":1} \n", "[1,2]", "\"x\"", "null", "5"}) {
        EXPECT_TRUE(parse_strict(text)) << text;
    }
}

TEST(StrictJson, RefusesWhatIsNotExactlyOneJsonValue) {
    struct Case {
        std::string text;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {"   ", "white space only"},
        {"{} {}", "two values"},
        {"{}x", "trailing garbage"},
        {std::string("{}\0{\"a\":1}", 9), "a NUL, then a second object"},
        {std::string("{}\0", 3), "a NUL after the object"},
        {std::string("{\"a\":\"x\0y\"}", 11), "a NUL inside a string"},
        {"\xEF\xBB\xBF{}", "byte order mark"},
        {"{\"a\":\"\xC3\"}", "invalid UTF-8 in a string"},
        {"{\"a\":\"\\ud800\"}", "lone surrogate"},
        {"{\"a\":1,}", "trailing comma"},
        {"// c\n{}", "comment"},
        {"{'a':1}", "single quotes"},
        {"\f{}", "form feed is not JSON white space"},
        {std::string(200, '[') + std::string(200, ']'), "nesting too deep"},
    };
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        EXPECT_FALSE(r) << c.why;
        if (!r) {
            EXPECT_FALSE(r.error().text.empty()) << c.why;
        }
    }
}

TEST(StrictJson, KeepsDuplicateMembersInOrder) {
    auto r = parse_strict(R"({"a":1,"b":{"x":[1]},"a":2})");
    ASSERT_TRUE(r);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& [k, v] : r->items()) seen.emplace_back(k, v.dump());
    std::vector<std::pair<std::string, std::string>> want = {
        {"a", "1"}, {"b", R"({"x":[1]})"}, {"a", "2"}};
    EXPECT_EQ(seen, want);
}

TEST(StrictJson, IntegerReadersAreExact) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", true, 0},           {"4294967295", true, 4294967295u},
        {"4294967296", false, 0}, {"-1", false, 0},
        {"5.0", false, 0},        {"1e2", false, 0},
        {"\"5\"", false, 0},      {"true", false, 0},
        {"null", false, 0},
    };
    for (const auto& c : cases) {
        auto v = parse_strict(c.text);
        ASSERT_TRUE(v) << c.text;
        auto r = read_u32(*v);
        EXPECT_EQ(bool(r), c.ok) << c.text;
        if (r && c.ok) {
            EXPECT_EQ(*r, c.value) << c.text;
        }
    }
    EXPECT_EQ(read_u64(*parse_strict("18446744073709551615")).value(), UINT64_MAX);
    EXPECT_FALSE(read_u64(*parse_strict("18446744073709551616")));
    EXPECT_EQ(
        read_signed(*parse_strict("-9223372036854775808"), INT64_MIN, INT64_MAX, "i64").value(),
        INT64_MIN);
    EXPECT_FALSE(read_signed(*parse_strict("9223372036854775808"), INT64_MIN, INT64_MAX, "i64"));
    EXPECT_EQ(read_u32(*parse_strict("-1")).error().text,
              "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read_u32(*parse_strict("5.0")).error().text,
              "invalid type: floating point `5.0`, expected u32");
    EXPECT_EQ(read_u8(*parse_strict("\"x\"")).error().text,
              "invalid type: string \"x\", expected u8");
}

TEST(StrictJson, RecordObjectAndArrayForms) {
    struct Rec {
        uint32_t a = 0;
        std::string b = "dflt";
    };
    auto read = [](const Json& v) -> vq::Result<Rec> {
        Rec r;
        std::vector<Field> f = {field("a", true, r.a, read_u32),
                                field("b", false, r.b, read_string)};
        if (auto ok = read_record(v, {"Rec"}, f); !ok) return std::unexpected(ok.error());
        return r;
    };
    struct Case {
        const char* text;
        const char* error;  // nullptr: reads
        uint32_t a;
        const char* b;
    } cases[] = {
        {R"({"a":1})", nullptr, 1, "dflt"},
        {R"({"z":{"q":[null]},"b":"x","a":2})", nullptr, 2, "x"},
        {R"({"z":1,"z":2,"a":3})", nullptr, 3, "dflt"},  // unknown duplicates are skipped
        {R"({"a":1,"a":2})", "duplicate field `a`", 0, ""},
        {R"({"b":"x"})", "missing field `a`", 0, ""},
        {R"({"a":1,"b":null})", "invalid type: null, expected a string", 0, ""},
        {R"([7])", nullptr, 7, "dflt"},
        {R"([7,"y"])", nullptr, 7, "y"},
        {R"([])", "invalid length 0, expected struct Rec with 2 elements", 0, ""},
        {R"([7,"y",1])", "invalid length 3, expected struct Rec with 2 elements", 0, ""},
        {R"("x")", "invalid type: string \"x\", expected struct Rec", 0, ""},
    };
    for (const auto& c : cases) {
        auto v = parse_strict(c.text);
        ASSERT_TRUE(v) << c.text;
        auto r = read(*v);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text, c.error) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text;
            EXPECT_EQ(r->a, c.a);
            EXPECT_EQ(r->b, c.b);
        }
    }
}

TEST(StrictJson, ObjectOnlyRecordRefusesArrays) {
    uint32_t a = 0;
    std::vector<Field> f = {field("a", true, a, read_u32)};
    auto r = read_record(*parse_strict("[1]"), {"Only", false}, f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "invalid type: sequence, expected struct Only");
}
