#pragma once
// Device registration with the coordination server: the request is signed with the
// device identity and posted over HTTPS (certificate verified; CORVANE_COORD_CA adds a
// CA to the system's trust).
//
// Body sent: the app's request without "identity_key_path" and "endpoint", then
// "identity_public_key" (hex) and "signed_at" (unix seconds); header
// "X-Corvane-Signature": Ed25519 over the exact body bytes, hex.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace vq::core {

struct RegistrationLimits {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{20'000};
};

// Answers the server's JSON object as it came, or {"ok":false,"error":...} for bad
// input, identity, transport and HTTP failures.
nlohmann::ordered_json register_device(const nlohmann::ordered_json& request,
                                       const RegistrationLimits& limits = {});

// The signed body for `request` (exposed for tests).
std::string registration_body(const nlohmann::ordered_json& request,
                              const std::string& identity_public_key, long long signed_at);

}  // namespace vq::core
