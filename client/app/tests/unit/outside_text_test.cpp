// Outside text made safe for a stored name or one log line: each character that could cut
// a name, split a line or turn it around is replaced, everything else stays as it was.
#include <gtest/gtest.h>

#include "util/outside_text.h"

namespace {

using vq::app::withoutControls;

TEST(OutsideText, ControlAndBidiCharactersAreReplaced) {
    const struct {
        QString in, out;
    } cases[] = {
        {QStringLiteral("report.pdf"), QStringLiteral("report.pdf")},
        {QStringLiteral("a\nb\r\tc"), QStringLiteral("a_b__c")},
        {QString::fromUtf16(u"x\u0000y", 3), QStringLiteral("x_y")},
        {QString::fromUtf16(u"\u007f\u0085\u009f"), QStringLiteral("___")},
        // right-to-left override showing "fdp.exe" as "exe.pdf"; isolates and marks
        {QString::fromUtf16(u"a\u202Efdp.exe"), QStringLiteral("a_fdp.exe")},
        {QString::fromUtf16(u"\u2066\u2067\u2068\u2069\u200E\u200F\u061C"),
         QStringLiteral("_______")},
        {QString::fromUtf16(u"line\u2028para\u2029"), QStringLiteral("line_para_")},
        // Letters of every plane stay, joiners too.
        {QString::fromUtf16(u"보고서 \U0001F600 \u200D ok"),
         QString::fromUtf16(u"보고서 \U0001F600 \u200D ok")},
    };
    for (const auto& c : cases) EXPECT_EQ(withoutControls(c.in, u'_'), c.out) << c.in.toStdString();
    EXPECT_EQ(vq::app::oneLogLine(QStringLiteral("a\nb")), QString::fromUtf16(u"a\uFFFDb"));
}

}  // namespace
