#pragma once
// Takes the place of the desktop's browser in tests: every address the app opens through
// QDesktopServices for the schemes it stands for is recorded instead.

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>

namespace vq::chat::test {

class UrlRecorder : public QObject {
    Q_OBJECT
  public:
    UrlRecorder();
    ~UrlRecorder() override;
    QList<QUrl> opened;

  public slots:
    void open(const QUrl& url);
};

}  // namespace vq::chat::test
