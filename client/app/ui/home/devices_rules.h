#pragma once
// The devices view's decisions as plain functions of the snapshot: who counts as
// connected, what each tile and VPN row says, which shared devices are new, the
// remote-desktop address; and the seen-shares file those announcements persist in.
// The widgets in devices_section.* only lay these out.

#include <QColor>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

#include "ui/home/devices_backend.h"

namespace vq::home {

// ---- a device

enum class ConnState { connected, offline };
// Seen within the last 45 s; a device never seen is offline.
inline constexpr qint64 kConnectedWithinSecs = 45;
ConnState connState(const NetDevice& device);
QString connLabel(ConnState state);
// Live orange when connected, the palette's muted text otherwise.
QColor connColor(ConnState state);
// The name, or "Device " and the vid in hexadecimal.
QString deviceLabel(const NetDevice& device);

// ---- remote desktop

// The address as a remote desktop client takes it: in square brackets unless it already
// starts with one.
QString bracketed(const QString& address);
// "rdp://full%20address=s:" and the URI-component encoding of bracketed(address).
QString remoteDesktopUrlText(const QString& address);

// ---- the view's figures

struct DevicesModel {
    bool registered = false;
    bool active = false;
    QString ownAddress;  // the overlay IPv4, else the adapter's address, else empty
    QString ownIpv6;     // display form; empty without a vid
    bool exitOn = false;
    bool gateOn = false;
    QList<NetDevice> own;     // the account's other devices
    QList<NetDevice> shared;  // shared from other accounts, not only through a room
    int connectedCount = 0;   // of own
    QList<NetDevice> exitCandidates;
};
DevicesModel devicesModel(const DevicesSnapshot& s);

// The summary row's tiles, in order: connection, this device, account devices, VPN mode.
struct TileSpec {
    enum class Tone { plain, success, muted, live };
    QString icon;
    QString label;
    QString value;
    QString sub;
    Tone valueTone = Tone::plain;
    bool monospace = false;
    double bar = 0;
    Tone barTone = Tone::plain;
    bool copyButton = false;  // copies `value`
};
QList<TileSpec> summaryTiles(const DevicesModel& m);
QColor toneColor(TileSpec::Tone tone);

// The VPN card's choices: "Off (direct)", then one per exit candidate.
struct VpnRow {
    QString label;
    bool selected = false;
    bool busy = false;
    std::optional<qint64> exitVid;  // none: off
};
// `pendingExit`: the running change's target, -1 for off, none when idle.
QList<VpnRow> vpnRows(const DevicesModel& m, const DevicesSnapshot& s,
                      std::optional<qint64> pendingExit);

// The chip of a shared device by what was shared.
QString sharedChip(qint64 caps);
// The announcement of a newly shared device.
QString newShareText(const NetDevice& device);

// ---- announced shares

// The shared devices not announced yet; none while the seen set is not known.
QList<NetDevice> newShared(const QList<NetDevice>& shared, const std::optional<QSet<qint64>>& seen);

// "vq_seen_shares.txt": one vid a line in decimal, joined by "\n", no trailing newline.
inline constexpr char kSeenSharesFile[] = "vq_seen_shares.txt";
// The set a file's bytes hold: lines trimmed, lines that are no number skipped.
QSet<qint64> parseSeenShared(const QByteArray& bytes);
// The file's bytes for a set, in ascending order.
QByteArray seenSharedBytes(const QSet<qint64>& vids);
// None when there is no file; an unreadable file gives an empty set.
std::optional<QSet<qint64>> loadSeenSharedVids(const QString& path);
// Written whole and atomically, readable by the user only; false when it failed.
bool saveSeenSharedVids(const QString& path, const QSet<qint64>& vids);

// What the view has announced. The file is read once; when there is none yet, the shares
// that already exist count as announced, but only once the device list has been fetched:
// before that the list is empty and would make every existing share look new.
class SeenShares {
  public:
    explicit SeenShares(QString path);
    // Follows the snapshot; writes the file when it seeds it. True when the set changed.
    bool update(const DevicesSnapshot& s);
    // Adds the devices' vids and writes the file.
    void dismiss(const QList<NetDevice>& devices);
    const std::optional<QSet<qint64>>& seen() const { return seen_; }

  private:
    QString path_;
    bool read_ = false;
    std::optional<QSet<qint64>> seen_;
};

}  // namespace vq::home
