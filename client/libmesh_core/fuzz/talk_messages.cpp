// Room channel messages from peers on arbitrary bytes: never a crash, and an accepted
// message names its job and device with one plain segment each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "talk_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vq::core;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto j = parse_job_message(in)) {
        if (!plain_segment(j->id) || !plain_segment(j->from)) std::abort();
        auto again = parse_job_message(encode_job_message(*j));
        if (!again || again->id != j->id || again->order != j->order) std::abort();
    }
    if (auto r = parse_result_message(in)) {
        if (!plain_segment(r->job) || !plain_segment(r->device) || r->n == 0) std::abort();
    }
    (void)split_front_matter(in);
    for (const auto& p : parse_peer_list(in))
        if (p.port == 0 || p.addr.isNull()) std::abort();
    return 0;
}
