// The HTTP heads of the TCP 443 relay, both ends: the server's head collector and
// upgrade token over arbitrary bytes split at arbitrary points, and the client's reading
// of the relay's answer over the same reads.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wireguard/relay/http_upgrade.h"

namespace http = vq::wg::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte sets the read size (1..256), as a client trickling its head would.
    size_t step = size_t(data[0]) + 1;
    std::span<const uint8_t> input(data + 1, size - 1);

    http::HeadCollector c;
    size_t fed = 0;
    auto state = http::HeadCollector::State::NeedMore;
    while (fed < input.size() && state == http::HeadCollector::State::NeedMore) {
        size_t n = std::min(step, input.size() - fed);
        state = c.feed(input.subspan(fed, n));
        fed += n;
    }
    if (state == http::HeadCollector::State::TooLarge && fed <= http::kMaxHead) __builtin_trap();
    if (state == http::HeadCollector::State::Complete) {
        std::string token = http::upgrade_token(c.head());
        // What goes back into the 101 head never breaks a line or carries control bytes.
        for (unsigned char ch : token)
            if (ch < 0x20 || ch == 0x7f) __builtin_trap();
        if (!token.empty() && (token.front() == ' ' || token.back() == ' ')) __builtin_trap();
        std::string answer = http::switching_response(token);
        if (answer.find("\r\n\r\n") != answer.size() - 4) __builtin_trap();
        if (c.head().size() + 4 + c.take_rest().size() != fed) __builtin_trap();
    }

    size_t at = 0;
    auto r = http::read_upgrade_response([&]() -> vq::Result<std::vector<uint8_t>> {
        size_t n = std::min(step, input.size() - at);
        std::vector<uint8_t> out(input.begin() + static_cast<std::ptrdiff_t>(at),
                                 input.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return out;
    });
    if (r && r->leftover.size() > input.size()) __builtin_trap();
    return 0;
}
