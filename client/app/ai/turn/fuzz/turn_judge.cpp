// The turn judge's rule file and its judgement over arbitrary text: the first half of
// the input is a rule file, the rest a message. Never a throw, never a crash, and a
// judgement always names one of its reasons.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ai/turn/turn_judge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vq::app;
    const size_t half = size / 2;
    const QString rules = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(half));
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data + half), qsizetype(size - half));
    const TurnJudge judge = TurnJudge::parse(rules);
    for (bool attachments : {false, true}) {
        const TurnJudgment j = judge.judge(text, attachments);
        static const QStringList reasons{"attachment",     "empty",         "kw_change",
                                         "kw_deliverable", "kw_task",       "unmatched",
                                         "long_question",  "short_question"};
        if (!reasons.contains(j.reason) || j.display().isEmpty()) std::abort();
        if (j.simple && j.choice != TurnClass::simpleQuestion) std::abort();
        (void)j.toJson().dump();
    }
    (void)isReclassReply(text);
    return 0;
}
