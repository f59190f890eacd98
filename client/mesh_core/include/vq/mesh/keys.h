#pragma once
// The device's WireGuard static key pair.
#include "vq/common/hex.h"

namespace vq::wg {

// 32 bytes from the secure random source, stored as drawn.
Key32 generate_wg_private_key();
// The X25519 public key (the private key is clamped as RFC 7748 says).
Key32 public_key_from_private(const Key32& private_key);

}  // namespace vq::wg
