#pragma once
// The HTTP face of the TCP 443 relay: the request head a relay client sends, the one
// header the server looks at (the upgrade token), the server's two answers (101 into the
// relay stream, or a stock web server's 404 page) and the client's reading of the
// answer. Pure byte handling; the TLS reads and writes are the callers'.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vq/common/error.h"

namespace vq::wg::http {

// A request or answer head may hold at most this many bytes before its blank line is
// found; the read that passes it ends the wait.
inline constexpr size_t kMaxHead = 16384;

// Offset of the first CR LF CR LF.
std::optional<size_t> find_head_end(std::span<const uint8_t> buf);

// The upgrade token of a request head (the bytes before its blank line): the value of
// the first line whose name, up to the first colon, is "upgrade" in any case; trimmed of
// white space. Empty when there is none, and when it holds a control character: such a
// token would be echoed into the 101 head.
std::string upgrade_token(std::span<const uint8_t> head);

// The answer to a request without a token: nginx's 404 page, closing.
const std::string& not_found_response();
// The answer that opens the relay stream.
std::string switching_response(std::string_view token);
// What a relay client sends after the handshake.
std::string upgrade_request(std::string_view path, std::string_view host);

// Collects a head from successive reads.
class HeadCollector {
  public:
    enum class State { NeedMore, Complete, TooLarge };
    State feed(std::span<const uint8_t> bytes);
    // With Complete: the bytes before the blank line, and those after it.
    std::span<const uint8_t> head() const { return std::span(buf_).first(end_); }
    std::vector<uint8_t> take_rest();

  private:
    std::vector<uint8_t> buf_;
    size_t end_ = 0;
};

struct UpgradeAnswer {
    bool upgraded = false;
    std::vector<uint8_t> leftover;  // the first bytes of the frame stream
};

// Whether an answer head grants the upgrade: "101" anywhere in its first line.
bool grants_upgrade(std::span<const uint8_t> head);

// Reads an answer head with `read` (which returns the bytes got, an empty vector at the
// peer's end, or an error) and judges it.
template <typename Read>
Result<UpgradeAnswer> read_upgrade_response(Read&& read) {
    HeadCollector c;
    for (;;) {
        Result<std::vector<uint8_t>> got = read();
        if (!got) return std::unexpected(got.error());
        if (got->empty())
            return fail(ErrorKind::UnexpectedEof, "relay closed before Upgrade response");
        switch (c.feed(*got)) {
            case HeadCollector::State::NeedMore:
                continue;
            case HeadCollector::State::TooLarge:
                return fail(ErrorKind::InvalidData, "Upgrade response header too large");
            case HeadCollector::State::Complete:
                return UpgradeAnswer{grants_upgrade(c.head()), c.take_rest()};
        }
    }
}

}  // namespace vq::wg::http
