#pragma once
// Request targets and Destination headers of the share server, turned into path
// segments. Each segment is percent-decoded exactly once; "." and "..", a decoded "/"
// and NUL are refused, empty segments dropped. A trailing "/" is remembered.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vq::core {

struct DavPath {
    std::vector<std::string> segments;  // decoded bytes (UTF-8 as sent)
    bool trailing_slash = false;

    bool is_root() const { return segments.empty(); }
    // Segments after the share name, joined by "/" ("" for the share itself).
    std::string rel() const;
    // "/seg/seg" percent-encoded (unreserved characters kept), "/" for the root.
    std::string href(bool collection) const;
};

enum class PathError {
    Malformed,  // not a path, bad escape: 400
    Forbidden,  // dot segment, encoded "/" or NUL: 403
};

// An origin-form ("/a/b?q") or absolute-form ("http://host/a/b") request target.
std::expected<DavPath, PathError> parse_request_target(std::string_view target);
// A Destination header: an absolute URI or an absolute path. Scheme and authority as
// written, lower-cased; both empty for an absolute path.
struct Destination {
    std::string scheme;
    std::string authority;
    DavPath path;
};
std::expected<Destination, PathError> parse_destination(std::string_view value);

// Whether a Destination names this server: an absolute path does; a URI must use our
// scheme and name the request's Host or the address and port the request came in on
// ("ip:port", "[ipv6]:port"). Moves and copies never reach another server.
bool names_this_server(const Destination& d, std::string_view host_header,
                       std::string_view local_authority, bool secure);

// Percent-encodes one segment (RFC 3986 unreserved characters stay).
std::string encode_segment(std::string_view seg);
// The same, appended to `out`.
void append_encoded(std::string& out, std::string_view seg);

}  // namespace vq::core
