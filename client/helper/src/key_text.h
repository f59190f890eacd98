#pragma once
// Key texts of the local channel: 64 hex digits standing for 32 bytes.
#include <optional>
#include <string_view>
#include <vector>

#include "vq/common/hex.h"
#include "vq/schema/commands.h"
#include "vq/schema/peer_records.h"

namespace vq::helper::ipc {

// White space (as Unicode defines it) around the text is ignored; then exactly 64 hex
// digits of either case. The all-zero key is not a key.
std::optional<Key32> wg_key_from_hex(std::string_view text);

// Keys that do not decode are skipped; a grant whose device key does not decode is
// skipped whole; grants for the same device merge.
wg::RelayAllowlist relay_allowlist_from_hex(const std::vector<std::string>& own,
                                            const std::vector<RelayAllowGrant>& grants);

}  // namespace vq::helper::ipc
