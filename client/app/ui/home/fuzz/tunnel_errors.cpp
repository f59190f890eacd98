// The tunnel-error texts on arbitrary daemon errors: a code is only ever the digits after
// "os error ", the title carries it, and an error that is no adapter failure is its own
// hint.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "i18n/tr.h"
#include "ui/home/connect_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vq::setCurrentLang(vq::AppLang::en);
    const std::optional<QString> error =
        QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<int> code = vq::home::vqTunnelOsErrorCode(error);
    if (code) {
        if (*code < 0 || !error->contains(QStringLiteral("os error %1").arg(*code))) {
            // Leading zeros read as the same number.
            if (!error->contains(QStringLiteral("os error 0"))) std::abort();
        }
        if (!vq::home::vqTunnelErrorTitle(error).endsWith(QStringLiteral(" (%1)").arg(*code)))
            std::abort();
    }
    const QString hint = vq::home::vqTunnelErrorHint(error);
    if (!vq::home::vqIsAdapterCreateFailure(error) && hint != *error) std::abort();
    if (hint.isEmpty() && !error->isEmpty()) std::abort();
    return 0;
}
