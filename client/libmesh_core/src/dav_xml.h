#pragma once
// The request bodies of PROPPATCH and LOCK, read through QXmlStreamReader with DOCTYPE
// and entities refused, and the XML of a property's value kept as a fragment: a value
// is stored as `<vq:v xmlns:vq="urn:vq:dav">...</vq:v>` holding the element's children as sent,
// and written back into an answer element by element.
#include <QByteArray>
#include <QString>

#include <expected>
#include <vector>

#include "propfind.h"

class QXmlStreamWriter;

namespace vq::core {

struct PropUpdate {
    bool remove = false;
    PropName name;
    QByteArray value;  // the stored fragment (set only)
};
// Sets and removes in document order. Errors are short texts for a 400 answer.
std::expected<std::vector<PropUpdate>, QString> parse_proppatch(const QByteArray& body);

struct LockRequest {
    bool exclusive = true;
    QByteArray owner;  // the <owner> element as a stored fragment, empty when absent
};
// A lockinfo body; an empty body is none (a refresh of a lock in the If header).
std::expected<LockRequest, QString> parse_lockinfo(const QByteArray& body);

// Writes the children of a stored fragment into the element `w` has open; a broken
// fragment writes nothing.
void write_fragment(QXmlStreamWriter& w, const QByteArray& fragment);

}  // namespace vq::core
