#pragma once
// The device identity: an Ed25519 key whose 32-byte seed lives in one file (0600,
// created exclusively, never overwritten), and the relay-serving proof signed with it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vq/common/error.h"

namespace vq::core {

class Identity {
  public:
    // Reads the seed at `path`; a file of another size is an error and stays as it is.
    static Result<Identity> load(const std::filesystem::path& path);
    // Loads the seed, or creates a new one when the file does not exist yet.
    static Result<Identity> load_or_create(const std::filesystem::path& path);

    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    Identity(Identity&&) noexcept;
    Identity& operator=(Identity&&) noexcept;
    ~Identity();

    std::string public_key_hex() const;
    std::array<uint8_t, 64> sign(std::string_view message) const;

  private:
    Identity() = default;
    std::array<uint8_t, 32> pk_{};
    std::array<uint8_t, 64> sk_{};
};

struct RelayServingProof {
    std::string identity_public_key;  // hex
    uint64_t counter = 0;
    std::string signature;  // hex
};

// "relay-serving|<account_id>|<virtual_id>|<cert_fp>|<external_port>|<counter>"
std::string relay_serving_text(uint64_t account_id, uint64_t virtual_id, std::string_view cert_fp,
                               uint64_t external_port, uint64_t counter);

// Raises the counter kept beside the key (written atomically, 0600) before signing, so
// no counter value is ever signed twice.
Result<RelayServingProof> sign_relay_serving(const std::filesystem::path& key_path,
                                             uint64_t account_id, uint64_t virtual_id,
                                             std::string_view cert_fp, uint64_t external_port);

// The counter file that belongs to a key file.
std::filesystem::path relay_counter_path(const std::filesystem::path& key_path);

}  // namespace vq::core
