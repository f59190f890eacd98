#include "core/url_opener.h"

#include <QDesktopServices>

namespace vq::app {

bool DesktopUrlOpener::open(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

}  // namespace vq::app
