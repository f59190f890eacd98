// Links as any program may hand them to the app: the invitation token, the sign-in
// completion check and the completion itself must take any bytes.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdint>
#include <cstdlib>

#include "auth/oidc_deep_link.h"
#include "links/deep_link_handler.h"

// A completion writes a log line, which a coroutine also sends to the daemon; the
// pending ones are finished by the event loop after each input, and those still waiting
// for the daemon's answer at exit are not leaks of the code under test.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QCoreApplication* app = [] {
        // The log the completion writes goes to an application folder of the run's own,
        // gone when it ends.
        static QTemporaryDir appDir(QDir::tempPath() +
                                    QStringLiteral("/corvane-fuzz-deep-link-XXXXXX"));
        qputenv("CORVANE_APP_DIR", QFile::encodeName(appDir.path()));
        static int argc = 1;
        static char name[] = "fuzz_app_deep_link";
        static char* argv[] = {name, nullptr};
        return new QCoreApplication(argc, argv);
    }();
    const QUrl link(
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    (void)vq::app::extractJoinToken(link);
    if (vq::app::OidcDeepLink::matches(link)) {
        vq::app::OidcDeepLink::complete(link);
        for (int i = 0; i < 4; ++i) app->processEvents();
    }
    return 0;
}
