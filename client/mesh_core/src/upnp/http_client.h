#pragma once
// The little HTTP that UPnP needs, over libcurl: a fresh handle per exchange, plain
// http only, one overall time limit, no proxy from the environment, no redirects and
// a cap on the body kept. A router on the LAN gets nothing more from us than a GET of
// its description and a POST of a SOAP action.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vq/common/error.h"

namespace vq::upnp {

inline constexpr std::chrono::milliseconds kHttpLimit{3000};
inline constexpr size_t kBodyCap = 64 * 1024;

struct HttpReply {
    long status = 0;
    std::string body;
};

struct HttpRequest {
    std::string url;
    std::optional<std::string> post_body;  // none: GET
    std::vector<std::string> headers;      // "Name: value"
    std::chrono::milliseconds limit = kHttpLimit;
    size_t body_cap = kBodyCap;
};

// Any HTTP status is a reply; the error is the client's text for an exchange that
// did not complete (connection, time-out, protocol, a body beyond the cap).
Result<HttpReply> http_exchange(const HttpRequest& request);

}  // namespace vq::upnp
