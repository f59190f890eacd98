#pragma once
// "xilshare://<vid>/<share>/<path…>": a file inside a folder that a device shares,
// carried in a message instead of the file itself. Segments are URI components (UTF-8,
// upper-case percent escapes; letters, digits and -_.!~*'() stay).
//
// A reference names a file inside its share and nothing else: a decoded segment that
// is ".", ".." or holds "/", "\" or NUL makes the text no reference at all.
#include <QString>

#include <optional>

namespace vq::app {

struct ShareRef {
    qint64 vid = 0;
    QString share;
    QString path;  // segments joined by "/", none empty

    static bool isRef(const QString& text);
    static std::optional<ShareRef> parse(const QString& text);

    QString uri() const;
    QString toString() const { return uri(); }
    QString name() const;
    // "http://[<overlay address of vid>]:9800/<share>/<path>".
    QString httpUrl() const;

    bool operator==(const ShareRef&) const = default;
};

// A URI component: UTF-8, every byte but ASCII letters, digits and -_.!~*'() escaped
// with upper-case hexadecimal.
QString encodeUriComponent(const QString& text);

// Whether `path` lies in `root` once links are resolved (both must exist).
bool resolvesInside(const QString& path, const QString& root);

}  // namespace vq::app
