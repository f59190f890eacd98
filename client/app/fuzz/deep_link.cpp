// Links as any program may hand them to the app: the invitation token, the sign-in
// completion check and the completion itself must take any bytes.
#include <QCoreApplication>
#include <QUrl>

#include <cstdint>
#include <cstdlib>

#include "auth/oidc_deep_link.h"
#include "links/deep_link_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        setenv("CORVANE_APP_DIR", "/tmp/corvane-fuzz-deep-link", 1);
        return true;
    }();
    (void)once;
    const QUrl link(
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    (void)vq::app::extractJoinToken(link);
    if (vq::app::OidcDeepLink::matches(link)) vq::app::OidcDeepLink::complete(link);
    return 0;
}
