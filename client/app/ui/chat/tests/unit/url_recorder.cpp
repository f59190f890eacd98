#include "url_recorder.h"

namespace vq::chat::test {

UrlRecorder::UrlRecorder() {
    for (const char* scheme : {"http", "https"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
}

UrlRecorder::~UrlRecorder() {
    for (const char* scheme : {"http", "https"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

void UrlRecorder::open(const QUrl& url) {
    opened.append(url);
}

}  // namespace vq::chat::test
