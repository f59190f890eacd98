#include "vq/common/strict_json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "vq/common/utf8.h"

namespace vq::json {

namespace {

using ObjectVector = std::vector<std::pair<const std::string, Json>>;

// Builds the tree itself so that duplicate members survive: nlohmann's own builder
// would keep only the last one.
class Builder {
  public:
    explicit Builder(size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool b) { return put(Json(b)); }
    bool number_integer(Json::number_integer_t n) { return put(Json(n)); }
    bool number_unsigned(Json::number_unsigned_t n) { return put(Json(n)); }
    bool number_float(Json::number_float_t f, const std::string&) { return put(Json(f)); }
    bool string(std::string& s) { return put(Json(std::move(s))); }
    bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
        if (auto pos = what.find("] ");
            what.starts_with("[json.exception") && pos != std::string::npos)
            what = what.substr(pos + 2);
        error_ = what;
        return false;
    }

    Json take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

  private:
    bool fail(std::string text) {
        error_ = std::move(text);
        return false;
    }

    // Places a value in the open container (or as the root) and returns where it lives.
    Json* place(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json* top = stack_.back();
        if (top->is_array()) {
            top->get_ref<Json::array_t&>().push_back(std::move(v));
            return &top->get_ref<Json::array_t&>().back();
        }
        // Append through the underlying vector: ordered_map's own insert folds duplicates.
        auto& members = static_cast<ObjectVector&>(top->get_ref<Json::object_t&>());
        members.emplace_back(std::move(key_), std::move(v));
        return &members.back().second;
    }

    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }

    bool open(Json&& container) {
        if (stack_.size() >= max_depth_) return fail("recursion limit exceeded");
        // The parent only grows at its end and only while this child is closed, so the
        // pointer to an open container stays valid.
        stack_.push_back(place(std::move(container)));
        return true;
    }

    size_t max_depth_;
    Json root_;
    std::vector<Json*> stack_;
    std::string key_;
    std::string error_;
};

std::string number_text(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    std::string s = buf;
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

Result<Json> parse_strict(std::string_view text, size_t max_depth) {
    // A leading byte order mark is not JSON; the library would skip it silently.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail(ErrorKind::InvalidData, "expected value at line 1 column 1 (byte order mark)");
    Builder b(max_depth);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        return fail(ErrorKind::InvalidData, utf8::make_valid(e.what()));
    }
    if (!ok) {
        std::string why = b.error().empty() ? "invalid JSON" : b.error();
        return fail(ErrorKind::InvalidData, utf8::make_valid(why));
    }
    return b.take_root();
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + number_text(v.get<double>()) + "`";
        case Json::value_t::string: {
            std::string s = v.get_ref<const std::string&>();
            if (s.size() > 64) s = s.substr(0, 64) + "...";
            return "string " + Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Error invalid_type(const Json& v, std::string_view expected) {
    return Error(ErrorKind::InvalidData,
                 "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Result<uint64_t> read_unsigned(const Json& v, uint64_t max, std::string_view expected) {
    if (v.is_number_unsigned()) {
        uint64_t x = v.get<uint64_t>();
        if (x <= max) return x;
    } else if (v.is_number_integer()) {
        int64_t x = v.get<int64_t>();
        if (x >= 0 && uint64_t(x) <= max) return uint64_t(x);
    } else {
        return std::unexpected(invalid_type(v, expected));
    }
    return fail(ErrorKind::InvalidData,
                "invalid value: " + describe(v) + ", expected " + std::string(expected));
}

Result<int64_t> read_signed(const Json& v, int64_t min, int64_t max, std::string_view expected) {
    if (v.is_number_unsigned()) {
        uint64_t x = v.get<uint64_t>();
        if (max >= 0 && x <= uint64_t(max)) return int64_t(x);
    } else if (v.is_number_integer()) {
        int64_t x = v.get<int64_t>();
        if (x >= min && x <= max) return x;
    } else {
        return std::unexpected(invalid_type(v, expected));
    }
    return fail(ErrorKind::InvalidData,
                "invalid value: " + describe(v) + ", expected " + std::string(expected));
}

Result<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Result<std::string> read_string(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<void> read_record(const Json& v, const RecordShape& shape,
                         const std::vector<Field>& fields) {
    const std::string struct_name = "struct " + std::string(shape.name);
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, value] : v.items()) {
            auto it = std::find_if(fields.begin(), fields.end(),
                                   [&](const Field& f) { return f.name == key; });
            if (it == fields.end()) continue;  // unknown (or the enclosing tag): skipped
            size_t i = size_t(it - fields.begin());
            if (seen[i]) return fail(ErrorKind::InvalidData, "duplicate field `" + key + "`");
            seen[i] = true;
            if (auto r = it->read(value); !r) return r;
        }
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i])
                return fail(ErrorKind::InvalidData,
                            "missing field `" + std::string(fields[i].name) + "`");
        return {};
    }
    if (v.is_array() && shape.allow_array) {
        const std::string expected =
            struct_name + " with " + std::to_string(fields.size()) + " elements";
        if (v.size() > fields.size())
            return fail(ErrorKind::InvalidData,
                        "invalid length " + std::to_string(v.size()) + ", expected " + expected);
        for (size_t i = 0; i < v.size(); ++i)
            if (auto r = fields[i].read(v[i]); !r) return r;
        for (size_t i = v.size(); i < fields.size(); ++i)
            if (fields[i].required)
                return fail(ErrorKind::InvalidData, "invalid length " + std::to_string(v.size()) +
                                                        ", expected " + expected);
        return {};
    }
    return std::unexpected(invalid_type(v, struct_name));
}

}  // namespace vq::json
