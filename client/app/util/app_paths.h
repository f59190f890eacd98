#pragma once
// Where the application keeps its files and whom it talks to.
#include <QString>
#include <QUrl>

namespace vq::app {

// The application-support directory: CORVANE_APP_DIR, else the generic data location
// + "/com.corvane.flutterApp". Empty when neither can be resolved.
QString appDir();

// Creates the directory when missing and keeps it private to the user (0700): it holds
// the device identity and the session. False when it cannot.
bool ensureAppDir(QString* error = nullptr);

// The coordination server's origin: CORVANE_COORD_URL, else the build's constant.
QString coordinatorOrigin();

}  // namespace vq::app
