#pragma once
// The request bodies of PROPPATCH and LOCK, read through QXmlStreamReader with DOCTYPE
// and entities refused, and the XML of a property's value kept as a fragment: a value
// is stored as `<vq:v xmlns:vq="urn:vq:dav" xmlns:D="DAV:">...</vq:v>` holding the
// element's children as sent, and written back into an answer element by element.
//
// Answers are XML written as text. Everything in them that a client chose (names,
// namespaces, values, lock owners) goes through the functions below, which escape it;
// names and namespaces are also checked where they come in, so that what is stored is
// what XML can carry.
#include <QByteArray>
#include <QString>
#include <QStringView>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "propfind.h"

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

// Whether a namespace may name what a client stores: a URI reference (the characters of
// RFC 3986, "%" only before two hex digits), not one of the two namespaces XML keeps
// for itself. The empty text (no namespace) is one.
bool is_namespace_name(QStringView ns);
// Whether `name` is an XML name without a colon.
bool is_ncname(QStringView name);

// Character data or an attribute value in double quotes: markup and quotes escaped,
// characters XML cannot carry (other controls, invalid UTF-8) replaced.
void append_xml_text(std::string& out, std::string_view utf8);
void append_xml_text(std::string& out, QStringView text);

// Opens the start tag of an element (namespace `ns`, local name `name`) written at
// `depth` inside an answer whose root binds DAV: to "D": DAV: takes "D", no namespace
// no prefix, any other the prefix "n<depth>" declared on the element itself. The tag is
// left open for attributes. Returns the qualified name to close it with; none, with
// nothing written, when the element cannot be written (a name that is not one).
std::optional<std::string> open_element(std::string& out, QStringView ns, QStringView name,
                                        int depth);

// Writes the children of a stored fragment as content at `depth`; a broken fragment
// writes nothing.
void write_fragment(std::string& out, const QByteArray& fragment, int depth);

}  // namespace vq::core
