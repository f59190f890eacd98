#pragma once
// The room panel's and the invite sheet's rules as plain functions: counts, avatars, AI
// chips, elapsed times, folder leaves, visible bots, presence words and invite expiry.
// The widgets in room_panel.h and invite_sheet.h draw what these answer.

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "util/device_records.h"

namespace vq::chat::panel {

// A bot of a room as the panel reads it.
struct PanelBot {
    qint64 vid = 0;
    QString owner;
    QString device;
    QString ai;  // "mine", "borrow", "ext", "context"
    friend bool operator==(const PanelBot&, const PanelBot&) = default;
};

// A live AI mark of a room.
struct PanelLiveMark {
    qint64 vid = 0;
    QString email;
    QString device;
    QString label;
    bool background = false;
    qint64 since = 0;  // seconds
};

// An entry of the strip's AI activity.
struct AiChip {
    bool background = false;
    QString device;
    QString email;
    QString label;
    bool live = false;
    qint64 since = 0;
    friend bool operator==(const AiChip&, const AiChip&) = default;
};

// The member count of the chip: the larger of the list and the host's count; 0 below.
int memberCount(int listed, int membersN);
// The width of k overlapping 20-wide avatars, 14 apart (k ≤ 4 shown).
int avatarsShown(int names);
int avatarBoxWidth(int shown);
// Distinct non-zero vids of the bots and the live marks, or the bot count when none.
int botCount(const QList<PanelBot>& bots, const QList<PanelLiveMark>& marks);

// Live entries (or one "Collecting replies" when a query waits), then idle members and
// bot owners. `label` names a person's AI.
QList<AiChip> aiChips(const QList<PanelLiveMark>& marks, bool queryPending, qint64 lastQuerySecs,
                      const QStringList& members, const QList<PanelBot>& bots,
                      const std::function<QString(const QString& email)>& label);
// How the strip shows the chips: the live pills (at most 2) and how many more.
struct ChipLayout {
    QList<AiChip> pills;  // live, at most two
    int more = 0;
    QString box;  // "AI n" when nothing is live
};
ChipLayout chipLayout(const QList<AiChip>& chips);

// "4:07", "75m", "" for a future time.
QString elapsed(qint64 since, qint64 nowSecs);

QString folderLeaf(const QString& path);
QString normName(const QString& text);
QString cleanTitle(const QString& text);
// Whether the folder's leaf shows beside the title.
bool leafShown(const QString& folder, const QString& title);

// Whether this device hosts the room.
bool isRoomHost(qint64 roomHostVid, qint64 myVid, bool isClient, bool guestBinding);

QList<PanelBot> visibleBots(const QList<PanelBot>& bots, const QStringList& members,
                            const QString& email);

// An own device as the panel reads the account's list.
struct OwnDevice {
    qint64 vid = 0;
    QString name;
    QString owner;
    std::optional<qint64> lastSeenAge;
    bool sharedFromOther = false;
    bool hasWgKey = true;
};
// The panel's view of the account's device list: a device is the viewer's own when it is
// not shared from another account.
QList<OwnDevice> ownDevices(const QList<app::coordinator::RemoteDevice>& devices,
                            const QString& email);
QString presenceState(qint64 vid, qint64 myVid, const QList<OwnDevice>& own,
                      const QMap<qint64, QString>& cache);
// The vids a presence fetch asks about.
QList<qint64> presenceCandidates(const QList<PanelBot>& visible, qint64 myVid,
                                 const QList<OwnDevice>& own);
// The account's devices that can be added as bots of the room.
QList<OwnDevice> addableDevices(const QList<OwnDevice>& own, qint64 myVid,
                                const QList<PanelBot>& bots);
QString deviceLabel(const QString& name, qint64 vid);

// The presence fetch's spacing: nothing while one runs or within 15 s of the last.
class PresenceGate {
  public:
    bool mayStart(qint64 nowMs) const {
        return !running_ && (lastMs_ == 0 || nowMs - lastMs_ >= 15'000);
    }
    void started() { running_ = true; }
    void finished(qint64 nowMs) {
        running_ = false;
        lastMs_ = nowMs;
    }

  private:
    bool running_ = false;
    qint64 lastMs_ = 0;
};
// Merges an answer into the cache; an empty one marks every candidate "unknown".
void mergePresence(QMap<qint64, QString>& cache, const QList<qint64>& candidates,
                   const QMap<qint64, QString>& answer);

QString stateWord(const QString& state);
QString aiBadge(const QString& source);
// The badge of a room's bot: aiBadge of its source for the viewer's own devices; a bot of
// another account shows whose it is and what it runs ("kim · owner-b AI", "kim · borrow"),
// never "my AI" as the viewer's own device of the same name does.
QString botAiBadge(const QString& source, bool viewersOwn, const QString& ownerShortName,
                   const QString& device);

// ---- invites
// "Expires in 1h", "Expires in 59m", "Expired".
QString inviteExpiry(qint64 expiresAt, qint64 nowSecs);

}  // namespace vq::chat::panel
