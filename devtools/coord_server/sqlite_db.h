#pragma once
// A thin layer over SQLite: statements with bound parameters only (no text is ever
// pasted into SQL).
#include <sqlite3.h>

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace coord {

using Value = std::variant<std::nullptr_t, int64_t, std::string>;

class Db {
  public:
    ~Db();
    bool open(const std::string& path, std::string* error);
    // Runs a statement; rows come back as values in column order.
    std::vector<std::vector<Value>> query(const char* sql, const std::vector<Value>& args = {});
    void exec(const char* sql, const std::vector<Value>& args = {});
    int64_t lastInsertId() const;
    int changes() const;

  private:
    sqlite3* db_ = nullptr;
};

int64_t asInt(const Value& v, int64_t dflt = 0);
std::string asText(const Value& v);
bool isNull(const Value& v);

}  // namespace coord
