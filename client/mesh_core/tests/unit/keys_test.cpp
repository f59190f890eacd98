#include <gtest/gtest.h>

#include "vq/common/hex.h"
#include "vq/mesh/keys.h"

using namespace vq;
using namespace vq::wg;

TEST(Keys, PublicKeyOfRfc7748VectorAndFreshPrivateKeys) {
    auto priv = key32_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    ASSERT_TRUE(priv);
    EXPECT_EQ(to_hex(public_key_from_private(*priv)),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // Bits that clamping clears make no difference to the public key.
    Key32 unclamped = *priv;
    unclamped[0] |= 7;
    unclamped[31] |= 0x80;
    EXPECT_EQ(public_key_from_private(unclamped), public_key_from_private(*priv));

    Key32 a = generate_wg_private_key(), b = generate_wg_private_key();
    EXPECT_NE(a, b);
    EXPECT_NE(a, Key32{});
}
