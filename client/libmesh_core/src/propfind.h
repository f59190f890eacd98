#pragma once
// PROPFIND bodies (empty, allprop, propname or prop) read through QXmlStreamReader with
// DOCTYPE refused, and the 207 multistatus answer.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vq::core {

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
    int64_t mtime = 0;  // unix seconds
    int64_t ctime = 0;  // birth time when known, else mtime
    std::string etag;   // quoted
    std::string content_type;
};

QByteArray multistatus(const std::vector<DavResource>& items, const PropfindRequest& req);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(int64_t unix_seconds);
// A content type guessed from the file name's extension.
std::string content_type_for(std::string_view name);

}  // namespace vq::core
