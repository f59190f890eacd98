#include <gtest/gtest.h>

#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>

#include "ui/shot.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"

using namespace vq;

namespace {

QList<QGlyphRun> layOut(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    return layout.glyphRuns();
}

}  // namespace

TEST(KoreanText, KitFontsRenderHangulWithNotoSansCjk) {
    for (const QString& family : {kVqTitleFamily, kVqBodyFamily}) {
        SCOPED_TRACE(family.toStdString());
        const QList<QGlyphRun> runs =
            layOut(QStringLiteral("설정 · 어두움"), vqFont(family, 14, 700));
        ASSERT_FALSE(runs.isEmpty());
        for (const QGlyphRun& run : runs) {
            EXPECT_TRUE(run.rawFont().familyName().startsWith(QStringLiteral("Noto Sans CJK"),
                                                              Qt::CaseInsensitive))
                << run.rawFont().familyName().toStdString();
            for (quint32 glyph : run.glyphIndexes())
                EXPECT_NE(glyph, 0u);  // 0 is the missing glyph
        }
    }
    // Latin text in the kit's families also has a real face, and monospace maps to DejaVu.
    const QList<QGlyphRun> mono = layOut(QStringLiteral("42 ms"), vqFont(kVqMonoFamily, 12));
    ASSERT_FALSE(mono.isEmpty());
    EXPECT_EQ(mono.first().rawFont().familyName().toLower(), QStringLiteral("dejavu sans mono"));
}

TEST(KoreanText, LabelsShowDistinctGlyphsNotBoxes) {
    // Missing glyphs draw as identical boxes; real Hangul syllables differ.
    auto render = [](const QString& text) {
        VqLabel label(text, &VqColors::textPrimary, vqFont(kVqBodyFamily, 20));
        return shot(&label, QString(), QSize(40, 32));
    };
    const QImage a = render(QStringLiteral("가")), b = render(QStringLiteral("밝"));
    EXPECT_NE(a, b);
    int inked = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) inked += qGray(a.pixel(x, y)) < 128;
    EXPECT_GT(inked, 10);
}
