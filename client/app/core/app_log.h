#pragma once
// The application's log: each line goes to "vq_client.log" in the application
// directory (stamped with the local time) and, unstamped, to the helper daemon's log.
#include <QString>

#include <qcoro/qcorotask.h>

namespace vq::app {

class AppLog {
  public:
    // Never fails; returns once this line is in the file. Lines land in call order.
    static QCoro::Task<> log(QString text);
    // Starts a new run: the file is prepared again on the next line (tests).
    static void restartRun();
};

// A line of the application state for the core library's own log ("dax_log.txt"),
// through its vq_log; nothing happens while the library or the function is missing.
void coreLog(const QString& text);

}  // namespace vq::app
