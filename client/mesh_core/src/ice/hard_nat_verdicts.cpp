#include "ice/hard_nat_verdicts.h"

namespace vq::ice {

std::string verdict_debug(NatVerdict v) {
    if (!v) return "None";
    return *v ? "Some(true)" : "Some(false)";
}

bool is_private_v4(uint32_t a) {
    return (a & 0xFF000000) == 0x0A000000 ||  // 10.0.0.0/8
           (a & 0xFFF00000) == 0xAC100000 ||  // 172.16.0.0/12
           (a & 0xFFFF0000) == 0xC0A80000 ||  // 192.168.0.0/16
           (a & 0xFFFF0000) == 0xA9FE0000;    // 169.254.0.0/16
}

bool is_private_v6(const in6_addr& a) {
    const uint8_t* b = a.s6_addr;
    return (b[0] & 0xFE) == 0xFC ||                  // fc00::/7
           (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);  // fe80::/10
}

GateAction gate_action(NatVerdict self, NatVerdict peer, uint32_t punch_attempts,
                       std::optional<Instant> last_punch, Instant now) {
    GateAction due = GateAction::None;
    if (peer == true && self == false) due = GateAction::Burst;
    if (self == true && peer == false) due = GateAction::Punch;
    if (due == GateAction::None || punch_attempts >= kMaxPunchAttempts) return GateAction::None;
    if (last_punch) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *last_punch).count();
        int spacing = punch_attempts < kQuickPunchAttempts ? kQuickSpacingSecs : kSlowSpacingSecs;
        if (secs < spacing) return GateAction::None;
    }
    return due;
}

Duration punch_search_time(uint32_t attempt) {
    return attempt < kQuickPunchAttempts ? std::chrono::seconds(kQuickSpacingSecs)
                                         : std::chrono::seconds(kSlowSpacingSecs);
}

}  // namespace vq::ice
