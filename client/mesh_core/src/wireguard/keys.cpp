#include "vq/mesh/keys.h"

#include "wireguard/noise/crypto.h"

namespace vq::wg {

Key32 generate_wg_private_key() {
    return noise::generate_static_private_key();
}

Key32 public_key_from_private(const Key32& private_key) {
    return noise::static_public_key(private_key);
}

}  // namespace vq::wg
