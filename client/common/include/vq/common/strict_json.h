#pragma once
// Strict reading of JSON that outside programs send us. The parsed tree keeps every
// member of an object, duplicates included and in order, so that a reader can refuse a
// member it knows when it is given twice while skipping unknown members whatever they
// hold. Values keep the integer/float distinction of their text (5.0 is a float).
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq/common/error.h"

namespace vq::json {

using Json = nlohmann::ordered_json;

inline constexpr size_t kDefaultMaxDepth = 128;

// Exactly one JSON value, optionally surrounded by JSON white space; valid UTF-8; no
// byte order mark; at most `max_depth` nested arrays/objects. Objects keep duplicate
// members (so `find` sees only the first: iterate to see all).
Result<Json> parse_strict(std::string_view text, size_t max_depth = kDefaultMaxDepth);

// How a value shows up in error texts: `string "x"`, "integer `5`", "map", ...
std::string describe(const Json& v);

Error invalid_type(const Json& v, std::string_view expected);

// Integers written without fraction or exponent, inside [0, max] or [min, max].
Result<uint64_t> read_unsigned(const Json& v, uint64_t max, std::string_view expected);
Result<int64_t> read_signed(const Json& v, int64_t min, int64_t max, std::string_view expected);
template <typename T>
Result<T> read_narrow(const Json& v, const char* expected) {
    auto r = read_unsigned(v, std::numeric_limits<T>::max(), expected);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
}
inline Result<uint32_t> read_u32(const Json& v) {
    return read_narrow<uint32_t>(v, "u32");
}
inline Result<uint16_t> read_u16(const Json& v) {
    return read_narrow<uint16_t>(v, "u16");
}
inline Result<uint8_t> read_u8(const Json& v) {
    return read_narrow<uint8_t>(v, "u8");
}
inline Result<uint64_t> read_u64(const Json& v) {
    return read_unsigned(v, UINT64_MAX, "u64");
}
Result<bool> read_bool(const Json& v);
Result<std::string> read_string(const Json& v);

// A JSON array whose every element `elem` reads.
template <typename T, typename F>
Result<std::vector<T>> read_list(const Json& v, F&& elem) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto r = elem(e);
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}
inline Result<std::vector<std::string>> read_string_list(const Json& v) {
    return read_list<std::string>(v, read_string);
}
inline Result<std::vector<uint32_t>> read_u32_list(const Json& v) {
    return read_list<uint32_t>(v, read_u32);
}

// One member of a record: its key, whether it must be given, and how its value is read
// into the record under construction.
struct Field {
    std::string_view name;
    bool required = false;
    std::function<Result<void>(const Json&)> read;
};

// Binds a reader to a destination: field("x", true, dest, read_u32).
template <typename T, typename R>
Field field(std::string_view name, bool required, T& dest, R reader) {
    return Field{name, required, [&dest, reader](const Json& v) -> Result<void> {
                     auto r = reader(v);
                     if (!r) return std::unexpected(std::move(r.error()));
                     dest = std::move(*r);
                     return {};
                 }};
}

struct RecordShape {
    std::string_view name;    // "PeerConfig": errors say "struct PeerConfig"
    bool allow_array = true;  // the values in field order, trailing defaults optional
};

// Object form: known keys read once each ("duplicate field `k`" on the second), unknown
// keys skipped with their values, then "missing field `k`" for a required key not given.
// Array form (when allowed): values by position; fewer than the required prefix or more
// than all fields fail with an invalid-length error. Absent fields keep what the
// destination already holds, which is their default.
Result<void> read_record(const Json& v, const RecordShape& shape, const std::vector<Field>& fields);

// read_record into `value` (which holds the defaults); `fields_of(value)` binds its members.
template <typename T, typename F>
Result<T> read_struct(const Json& v, const RecordShape& shape, T value, F&& fields_of) {
    std::vector<Field> fields = fields_of(value);
    if (auto r = read_record(v, shape, fields); !r) return std::unexpected(std::move(r.error()));
    return value;
}

}  // namespace vq::json
