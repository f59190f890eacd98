#pragma once
// PROPFIND bodies (empty, allprop, propname or prop) read through QXmlStreamReader with
// DOCTYPE refused, and the 207 multistatus answer.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dav_locks.h"

namespace vq::core {

// The namespace of WebDAV's own elements and properties.
inline const QString kDav = QStringLiteral("DAV:");

struct PropName {
    QString ns;
    QString name;
    bool operator==(const PropName&) const = default;
};

struct PropfindRequest {
    enum class Kind { AllProp, PropName, Prop } kind = Kind::AllProp;
    std::vector<PropName> props;  // Kind::Prop only
};

// An empty body is allprop. Errors are short texts for a 400 answer.
std::expected<PropfindRequest, QString> parse_propfind(const QByteArray& body);

struct DavResource {
    std::string href;  // encoded, "/" appended for collections
    std::string display_name;
    bool collection = false;
    int64_t size = 0;
    int64_t mtime = 0;              // unix seconds
    int64_t ctime = 0;              // birth time when known, else mtime
    std::string etag;               // quoted
    std::string_view content_type;  // one of content_type_for's texts
    // Properties clients set (values as stored fragments, dav_xml.h) and the locks that
    // apply to it.
    std::vector<std::pair<PropName, QByteArray>> dead;
    std::vector<DavLock> locks;
};

QByteArray multistatus(const std::vector<DavResource>& items, const PropfindRequest& req);

// Whether the server keeps the property itself (clients cannot set it).
bool is_live_property(const PropName& p);
// The 207 answer of a PROPPATCH: each property with its status, and why the change was
// refused when `why` says so.
QByteArray proppatch_answer(const std::string& href,
                            const std::vector<std::pair<PropName, int>>& results,
                            const QByteArray& why = {});

// One lock as lockdiscovery shows it, inside an answer whose root binds DAV: to "D".
void write_activelock(std::string& out, const DavLock& l);
// The body of a LOCK answer: the new or refreshed lock.
QByteArray lock_answer(const DavLock& l);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(int64_t unix_seconds);
// A content type guessed from the file name's extension (static text).
std::string_view content_type_for(std::string_view name);

}  // namespace vq::core
