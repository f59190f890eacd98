#pragma once
// Where the application keeps its files and whom it talks to.
#include <QString>
#include <QUrl>

#include <expected>

namespace vq::app {

// A file step that succeeded, or why it did not.
using FileResult = std::expected<void, QString>;

// The application-support directory: CORVANE_APP_DIR, else the generic data location
// + "/com.corvane.flutterApp". Empty when neither can be resolved.
QString appDir();

// Creates the directory when missing and keeps it private to the user (0700): it holds
// the device identity and the session.
FileResult ensureAppDir();

// A file in the application directory.
QString appFilePath(const QString& name);

// Writes a file of the app's own (session, pending sign-in, identity copies) whole and
// private: the directory 0700, the file 0600 through a temporary file and a rename, so
// a reader sees the old content or the new one.
FileResult writePrivateFile(const QString& path, const QByteArray& bytes);
FileResult writeAppFile(const QString& name, const QByteArray& bytes);

// The coordination server's origin: CORVANE_COORD_URL, else the build's constant.
QString coordinatorOrigin();

}  // namespace vq::app
