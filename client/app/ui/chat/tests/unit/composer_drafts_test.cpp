// The composers' drafts and quotes: what each call keeps, and that only a call that
// changes something says so.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>

#include "ui/chat/composer/composer_drafts.h"

namespace vq::chat::test {
namespace {

TEST(ComposerDraftsModel, Quotes) {
    ComposerDrafts drafts;
    QSignalSpy changed(&drafts, &ComposerDrafts::changed);
    const app::ChatQuote q{"AI", "text", true};
    drafts.addQuote("r", q);
    drafts.addQuote("r", q);
    drafts.addQuote("r", {"AI", "   ", true});
    drafts.addQuote("r", {"Me", "text", false});
    EXPECT_EQ(drafts.quotes("r").size(), 2);
    EXPECT_EQ(changed.size(), 2);
    drafts.removeQuote("r", -1);
    drafts.removeQuote("r", 2);
    drafts.removeQuote("none", 0);
    EXPECT_EQ(changed.size(), 2);
    drafts.removeQuote("r", 0);
    EXPECT_EQ(drafts.quotes("r"), (QList<app::ChatQuote>{{"Me", "text", false}}));
    drafts.clearQuotes("r");
    drafts.clearQuotes("r");
    EXPECT_EQ(changed.size(), 4);
    EXPECT_TRUE(drafts.quotes("").isEmpty());
}

// Steps run in order on one model; each says whether it is heard.
TEST(ComposerDraftsModel, DraftsOwnerAndClearing) {
    ComposerDrafts drafts;
    QSignalSpy changed(&drafts, &ComposerDrafts::changed);
    const auto* pane = reinterpret_cast<const Composer*>(&drafts);  // only compared
    const ComposerDraft a{{"/tmp/a.png"}, "draft of a"};
    struct Step {
        const char* name;
        std::function<void()> run;
        bool heard;
    };
    const QList<Step> steps{
        {"a new draft", [&] { drafts.setDraft("a", a); }, true},
        {"the same draft again", [&] { drafts.setDraft("a", a); }, false},
        {"its text changes",
         [&] {
             drafts.setDraft("a", {a.paths, "draft of A"});
         },
         true},
        {"its files change",
         [&] {
             drafts.setDraft("a", {{}, "draft of A"});
         },
         true},
        {"a draft that is not there goes", [&] { drafts.removeDraft("b"); }, false},
        {"an owner", [&] { drafts.setOwner(pane); }, true},
        {"the same owner", [&] { drafts.setOwner(pane); }, false},
        {"a quote",
         [&] {
             drafts.addQuote("a", {"AI", "text", true});
         },
         true},
        {"everything goes", [&] { drafts.clear(); }, true},
        {"nothing left to clear", [&] { drafts.clear(); }, false},
        {"the owner let go", [&] { drafts.setOwner(nullptr); }, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const qsizetype before = changed.size();
        s.run();
        EXPECT_EQ(changed.size() - before, s.heard ? 1 : 0);
    }
    EXPECT_FALSE(drafts.draft("a").has_value());
    EXPECT_TRUE(drafts.quotes("a").isEmpty());
    EXPECT_EQ(drafts.owner(), nullptr);
    drafts.setDraft("a", a);
    EXPECT_EQ(drafts.draft("a"), a);
    drafts.removeDraft("a");
    EXPECT_FALSE(drafts.draft("a").has_value());
}

}  // namespace
}  // namespace vq::chat::test
