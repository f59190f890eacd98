// The talk channel's front matter on any text: never a throw, never a crash; header keys
// and values and the body never have blanks at their ends.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ai/jobs/talk_job_watch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text =
        QString::fromUtf8(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    const auto split = vq::app::splitFrontmatter(text);
    if (!split) {
        if (!text.startsWith(QStringLiteral("---"))) std::abort();
        return 0;
    }
    for (auto it = split->first.cbegin(); it != split->first.cend(); ++it)
        if (it.key() != it.key().trimmed() || it.value() != it.value().trimmed()) std::abort();
    if (split->second != split->second.trimmed()) std::abort();
    return 0;
}
