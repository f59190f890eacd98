#pragma once
// Opens an address in the user's default browser. The sign-in goes through it, so tests
// can put in an opener that plays the browser's part.
#include <QUrl>

namespace vq::app {

class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    // False when no application took the address.
    virtual bool open(const QUrl& url) = 0;
};

// The desktop's handler of the address's scheme (xdg-open and the like).
class DesktopUrlOpener : public UrlOpener {
  public:
    bool open(const QUrl& url) override;
};

}  // namespace vq::app
