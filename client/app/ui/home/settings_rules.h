#pragma once
// The settings view's decisions as plain functions, and the projects-folder change as a
// coroutine over its collaborators (picker, question, toast), so both run without widgets.

#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "ui/home/devices_backend.h"

namespace vq::home {

// The devices and settings views stand their cards in two columns from this width on.
inline constexpr int kTwoColumnsFrom = 900;
inline bool twoColumns(int width) {
    return width >= kTwoColumnsFrom;
}

inline const QString kBuildId = QStringLiteral("20261002d");
inline const QString kAppVersion = QStringLiteral("1.0");
// The platform word of the app information, as the device metadata says it.
inline const QString kPlatformWord = QStringLiteral("Linux");

// A client of another device's rooms that does not borrow its engine has no projects
// folder of its own.
inline bool projectsCardShown(const DevicesSnapshot& s) {
    return !s.isClient;
}
// The avatar's letter: "?" without an e-mail, else its first character in upper case.
QString accountInitial(const QString& email);
// "Linux · corvane 1.0 · build 20261002d", what the copy button puts on the clipboard.
QString buildInfoText();
// "corvane 1.0 · Linux".
QString versionLine();
// The maker's notice, "build" and the build id.
QString settingsFooter();
// The language list's label of a locale key; any other key shows itself.
QString localeLabel(const QString& key);
QString guidesToast(int created);

// The steps of changing the projects folder, carried out with what the view hands in.
struct RootChange {
    // The folder the user picked starting at `start`; empty for none.
    std::function<QCoro::Task<QString>(const QString& start)> pick;
    // Whether to move `count` rooms along.
    std::function<QCoro::Task<bool>(int count)> askMove;
    std::function<void(const QString& text, bool error)> toast;
    // The view is still there.
    std::function<bool()> shown;
    std::function<void()> rebuild;
};
// Picks, saves and (when the user agrees) moves the rooms that lived under the old
// folder. A failure of any step is toasted in the error tone.
QCoro::Task<> changeProjectsRoot(std::shared_ptr<DevicesBackend> backend, RootChange steps);

}  // namespace vq::home
