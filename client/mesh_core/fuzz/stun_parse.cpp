// Any datagram that reaches the data plane's socket may be handed to the parser.
#include <cstddef>
#include <cstdint>

#include "ice/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = vq::ice::parse_binding_response({data, size});
    if (r) {
        (void)r->to_string();
    } else {
        (void)r.error().debug_text();
    }
    (void)vq::ice::transaction_id_of({data, size});
    return 0;
}
