#include "sqlite_db.h"

#include <stdexcept>

namespace coord {

Db::~Db() {
    if (db_) sqlite3_close(db_);
}

bool Db::open(const std::string& path, std::string* error) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        *error = db_ ? sqlite3_errmsg(db_) : "cannot open";
        return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    return true;
}

std::vector<std::vector<Value>> Db::query(const char* sql, const std::vector<Value>& args) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    for (size_t i = 0; i < args.size(); ++i) {
        int idx = int(i) + 1;
        if (auto* n = std::get_if<int64_t>(&args[i]))
            sqlite3_bind_int64(st, idx, *n);
        else if (auto* s = std::get_if<std::string>(&args[i]))
            sqlite3_bind_text(st, idx, s->data(), int(s->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st, idx);
    }
    std::vector<std::vector<Value>> rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<Value> row;
        int n = sqlite3_column_count(st);
        for (int c = 0; c < n; ++c) {
            switch (sqlite3_column_type(st, c)) {
                case SQLITE_INTEGER:
                    row.emplace_back(int64_t(sqlite3_column_int64(st, c)));
                    break;
                case SQLITE_NULL:
                    row.emplace_back(nullptr);
                    break;
                default: {
                    auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                    row.emplace_back(std::string(t ? t : ""));
                }
            }
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    return rows;
}

void Db::exec(const char* sql, const std::vector<Value>& args) {
    query(sql, args);
}

int64_t Db::lastInsertId() const {
    return sqlite3_last_insert_rowid(db_);
}

int Db::changes() const {
    return sqlite3_changes(db_);
}

int64_t asInt(const Value& v, int64_t dflt) {
    if (auto* n = std::get_if<int64_t>(&v)) return *n;
    return dflt;
}

std::string asText(const Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
    return {};
}

bool isNull(const Value& v) {
    return std::holds_alternative<std::nullptr_t>(v);
}

}  // namespace coord
