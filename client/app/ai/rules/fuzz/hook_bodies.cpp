// Hook request bodies through the reader and the gate (with and without the public
// host's guard), and the same bytes as a stored approval and as an audit line: never a
// crash, and only the reader's documented throw.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <exception>

#include "ai/rules/rule_approval.h"
#include "ai/rules/rule_audit.h"
#include "ai/rules/rule_gate.h"
#include "chat/ai_records.h"

using Json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vq::app;
    static const QList<RuleItem> rules = [] {
        RuleItem d;
        d.id = "destructive-confirm";
        d.enforce = RuleEnforce::approval;
        RuleItem o;
        o.id = "outbound-publish";
        o.enforce = RuleEnforce::gate;
        return QList<RuleItem>{d, o};
    }();
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const auto [tool, input] = RuleApprovalHost::readHookEvent(body);
        RuleGate::Call open;
        RuleGate::Call guest;
        guest.guardOn = true;
        guest.noExec = size % 2 == 0;
        guest.cwd = "/tmp/fuzz-room";
        guest.allowedRoots = {"/tmp/fuzz-room", "relative/../x"};
        guest.chatRoots = {"/tmp/fuzz-room/.corvane"};
        (void)RuleGate::judge(open, input, tool, rules);
        (void)RuleGate::judge(guest, input, tool, rules);
    } catch (const std::exception&) {
        // a body that is not a JSON object: the server answers the failure deny
    }
    const Json j = Json::parse(body.toStdString(), nullptr, false);
    if (!j.is_discarded()) {
        (void)RuleAuditEvent::fromJson(j).headline();
        try {
            (void)ApprovalRequest::fromJson(j).toJson().dump();
        } catch (const json::FieldError&) {
            // a wrong type is refused, by design
        }
    }
    return 0;
}
