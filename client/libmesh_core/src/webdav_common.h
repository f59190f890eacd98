#pragma once
// What the share server's method files share: how refusals are made and answered, and
// the small facts every method needs. Private to the share server.
#include <sys/stat.h>
#include <charconv>

#include <QByteArray>

#include <cstdio>
#include <expected>
#include <functional>
#include <string>

#include "access.h"
#include "dav_path.h"
#include "qhttp/server.h"

namespace vq::core::dav {

using qhttp::Checked;
using qhttp::Refusal;

inline constexpr qint64 kSmallBodyMax = 64 * 1024;  // PROPFIND, PROPPATCH and LOCK bodies
inline constexpr const char* kUploadPrefix = ".vq-put-";
inline const QByteArray kAllow =
    "OPTIONS, PROPFIND, PROPPATCH, GET, HEAD, PUT, MKCOL, DELETE, COPY, MOVE, LOCK, UNLOCK";

inline std::unexpected<Refusal> refuse(int status, const QByteArray& text,
                                       qhttp::Headers headers = {}) {
    return std::unexpected(Refusal{status, text, std::move(headers)});
}

// The one way a refusal is answered: its text as a line of plain text.
inline void answer(qhttp::Exchange* e, const Refusal& r) {
    e->respond(r.status, r.text + "\n", "text/plain; charset=utf-8", r.headers);
}

inline std::unexpected<Refusal> pathRefusal(PathError err) {
    return err == PathError::Forbidden ? refuse(403, "path refused") : refuse(400, "bad path");
}

inline std::string etagOf(const struct stat& st) {
    // "<size>-<mtime ns>" in hex; by hand, as every listed file has one.
    char buf[48];
    char* p = buf;
    *p++ = '"';
    p = std::to_chars(p, p + 16, static_cast<unsigned long long>(st.st_size), 16).ptr;
    *p++ = '-';
    p = std::to_chars(p, p + 16,
                      static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                          static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                      16)
            .ptr;
    *p++ = '"';
    return std::string(buf, size_t(p - buf));
}

// A resource's path for locks and stored properties: its segments joined by "/".
inline std::string keyOf(const DavPath& p) {
    std::string k;
    for (const auto& s : p.segments) k += (k.empty() ? "" : "/") + s;
    return k;
}

inline DavPath parentOf(DavPath p) {
    if (!p.segments.empty()) p.segments.pop_back();
    p.trailing_slash = true;
    return p;
}

// A hidden name for work in progress in a folder ("<upload prefix><what><random>"):
// listings and copies pass such names by.
std::string hiddenName(const char* what);

// "4 GiB", "512 MiB", "12 KiB" or "1000 bytes": a bound as people read it.
QByteArray bytesText(int64_t n);
// The refusals of a guest's change over a folder's bounds (FolderLimit): its quota, and
// the free space its disk keeps.
Refusal quotaRefusal(const FolderLimit& limit);
Refusal floorRefusal(const FolderLimit& limit);

// Reads a small request body whole (at most kSmallBodyMax, else 413) and hands it to
// `then`, whose refusal is answered like any other.
void readSmallBody(qhttp::Exchange* e, QObject* context,
                   std::function<Checked<void>(qhttp::Exchange*, const QByteArray&)> then);

}  // namespace vq::core::dav
