#pragma once
// The frame's decisions as plain functions: which layout a width gets, where the shell
// opens at start, where a guide action leads, and the removal notice's texts.

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

#include "ui/home/home_backend.h"

namespace vq::home {

// Sections of the shell; the number indexes the section stack and the title tables.
enum Section : int {
    kDevices = 0,
    kProjects = 1,
    kCloud = 2,
    kSettings = 3,
    kMyAi = 4,
    kBackup = 5
};
inline constexpr int kSectionCount = 6;

// Below this width the shell is one pane with a drawer.
inline constexpr int kNarrowBelow = 600;
inline bool isNarrowWidth(int width) {
    return width < kNarrowBelow;
}

enum class ListTab { chats, xiltalk };
enum class MobileView { connect, chats, section };
enum class DrawerSelection { connect, projects, myAi, cloud, backup, devices, settings };

// Where the shell opens once the service knows its current thread.
struct RestoreDecision {
    bool decided = false;  // false: ask again on the next change
    int section = kMyAi;
    ListTab tab = ListTab::chats;
    bool raiseBlank = false;
};
// `firstGuideLaunch`: the service's first-guide-launch flag (already taken).
RestoreDecision restoreDecision(bool firstGuideLaunch, const HomeSnapshot& snapshot);

inline const QString kAiSetupGuideId = QStringLiteral("guide_2_ai_setup");

// What a guide chat's button asks for.
struct GuideStep {
    enum Kind { newChat, aiSetup, select } kind = select;
    int section = kMyAi;
};
// None for an action the shell does not know.
std::optional<GuideStep> guideStepFor(const QString& action);

// The blank pane's count line: "3 projects · Last project 「Plan」".
QString blankCountLine(bool rooms, const HomeSnapshot& snapshot);

// ---- removal notices

// Rooms of another host that removed this account, in the service's order.
QList<HomeThread> removedRooms(const HomeSnapshot& snapshot);
// "owner · device host", shortened when the two say the same.
QString removalHostLabel(const QString& hostLabel, const QString& deviceWord, const QString& owner);
// The room the user is looking at, when it is another room than the removed ones.
std::optional<QString> removalOtherRoomTitle(bool blankPaneShown, const QSet<QString>& removedIds,
                                             const std::optional<QString>& currentId,
                                             bool currentIsRoom, const QString& currentTitle);

struct RemovalNoticeText {
    QString title;
    QString explanation;
    QString footer;
};
RemovalNoticeText removalNoticeText(const QList<HomeThread>& rooms,
                                    const std::optional<QString>& otherRoomTitle);
// The card line of one room among several: host and time joined by " · ", "" for none.
QString removalCardLine(const HomeThread& room, qint64 nowMs);
QString removalHostText(const HomeThread& room);
QString removalSnack(const QList<HomeThread>& rooms);
// The log line written for each dropped room.
QString removalLogLine(const HomeThread& room);

}  // namespace vq::home
