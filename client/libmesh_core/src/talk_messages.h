#pragma once
// The room channel's messages between devices (HTTP POST with JSON bodies on TCP
// 9101) and the small text formats around jobs. Everything a peer sends is checked
// here before it can name a file: ids and device names are one plain path segment,
// sizes are capped.
//
//   POST /v1/talk/jobs     {"id","from","thread","to","title","order"}
//   POST /v1/talk/results  {"job","device","n","status","verdict","body"}
#include <QHostAddress>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::core {

inline constexpr size_t kTalkMessageMax = 4 * 1024 * 1024;
inline constexpr size_t kTalkSegmentMax = 128;

// Not empty, not "." or "..", no "/", "\", NUL or control character, at most 128 bytes.
bool plain_segment(std::string_view s);

struct JobMessage {
    std::string id, from, thread, to, title, order;
};

struct ResultMessage {
    std::string job, device;
    uint32_t n = 0;
    std::string status, verdict, body;
};

std::expected<JobMessage, std::string> parse_job_message(std::string_view body);
std::expected<ResultMessage, std::string> parse_result_message(std::string_view body);
std::string encode_job_message(const JobMessage& m);
std::string encode_result_message(const ResultMessage& m);

// "---\n key: value ... \n---\n body": header and trimmed body; none when the closing
// line is missing. A text without front matter has an empty header.
struct FrontMatter {
    std::map<std::string, std::string> header;
    std::string body;
};
std::optional<FrontMatter> split_front_matter(std::string_view text);

// One argument for sh: '...' with every ' written as '\''.
std::string shell_quote(std::string_view s);

// The command with every "{job}" replaced by `dir` as one word of what surrounds it:
// quoted with shell_quote outside quotes, escaped inside double quotes (where '...'
// would stay literal), and the single quotes closed around it inside single quotes.
std::string fill_job_placeholder(std::string_view command, std::string_view dir);

// A room-channel address: "[v6]:port", "v4:port", or a bare address (port 9101).
struct PeerAddress {
    QHostAddress addr;
    quint16 port = 9101;
    std::string text() const;  // "[v6]:port" or "v4:port"
};
std::optional<PeerAddress> parse_peer_address(std::string_view s);
// A comma-separated list, optionally written as a bracketed list of quoted texts.
// Entries that are no IP address are left out.
std::vector<PeerAddress> parse_peer_list(std::string_view s);

}  // namespace vq::core
