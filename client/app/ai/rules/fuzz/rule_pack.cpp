// Rule pack text of any shape through parse, merge, the enforcement check and render:
// never a throw, never a crash.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "ai/rules/rule_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto a = vq::app::RulePack::parse(text, QStringLiteral("a"));
    const auto b = vq::app::RulePack::parse(text.section('\n', 1), QStringLiteral("b"));
    const auto merged = vq::app::RulePack::merge({a, b, a});
    const auto checked = vq::app::RulePack::applyEnforcers(merged.items);
    for (bool dev : {false, true})
        for (bool chat : {false, true}) (void)vq::app::RulePack::render(checked.items, dev, chat);
    for (const auto& i : merged.ignored) (void)i.text();
    return 0;
}
