#pragma once
// Installing the helper daemon with administrator rights. The application state asks
// for an installation when the daemon is missing or outdated, then probes for it.
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace vq::app {

class HelperInstaller {
  public:
    virtual ~HelperInstaller() = default;
    // Runs the installation to its end (the administrator prompt waits without a
    // limit); true when it ran and succeeded, false when it could not start, was
    // cancelled or failed.
    virtual QCoro::Task<bool> install() = 0;
};

// Runs "install-helper.sh" from the application's installation: the executable lives
// in "<prefix>/bin", the script in "<prefix>/share/corvane". Elevated through pkexec
// (as root: directly), with an argument list, and only when the script belongs to root
// and nobody else may change it.
class ScriptHelperInstaller : public HelperInstaller {
  public:
    // `executable`: the running program's path (tests give another).
    explicit ScriptHelperInstaller(QString executable = {});
    QCoro::Task<bool> install() override;

    // The script for an executable, or nothing when the executable is not in a "bin"
    // directory or the script is missing.
    static std::optional<QString> scriptFor(const QString& executable);
    // Why a script may not be elevated, or nothing when it may.
    static std::optional<QString> refuseScript(const QString& script);

  private:
    QString executable_;
};

}  // namespace vq::app
