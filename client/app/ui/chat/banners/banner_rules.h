#pragma once
// What the chat pane's banners say, decided from plain inputs: the host banner (guest
// room state, then the remote AI host's state), its "last seen" suffix, and the texts of
// the approval, setup and proposal banners. Widgets in pane_banners.h draw the result.
//
//   HostBanner b = hostBanner(inputs, nowMs);
//   if (b.kind == HostBannerKind::remote) ... b.title, b.body, b.queueLine

#include <QString>
#include <QStringList>

#include <optional>

namespace vq::chat::banners {

// The state the host banner is decided from.
struct HostBannerInputs {
    // The current thread.
    bool guestRoom = false;
    bool removed = false;         // this account was removed from the guest room
    bool hostNotServing = false;  // the host no longer serves the room
    bool hostUnreachable = false;
    QString hostName;              // the thread's host name, may be empty
    qint64 lastReachableSecs = 0;  // when the host was last reached, whole seconds; 0 none

    // The remote AI host of this device (address or device id set).
    bool remoteHost = false;
    bool borrowed = false;                  // the engine is another account's shared AI
    std::optional<bool> remoteReachable;    // not known yet when absent
    int queued = 0;                         // messages waiting in the outbox
    bool hostDeviceKnown = false;           // the host is in the device list
    QString hostDeviceName;                 // may be empty
    std::optional<qint64> hostLastSeenAge;  // seconds since the host was seen
    QString remoteHostLabel;
};

enum class HostBannerKind { none, notice, hostDown, remote };

struct HostBanner {
    HostBannerKind kind = HostBannerKind::none;
    QString title;  // may be empty for `remote` (the queue line alone)
    QString body;
    QString queueLine;         // `remote` only; empty when nothing is queued
    bool offlineIcon = false;  // `remote`: a cloud-off icon (with a title), else a sync icon
};

// The first matching banner: removed, not served, host unreachable, then the remote AI
// host offline (age absent or above 45 s), known unreachable, or only queued messages.
HostBanner hostBanner(const HostBannerInputs& in, qint64 nowMs);

// " · last seen just now" below 90 s, then whole minutes, hours, days; "" without an age.
QString lastSeenSuffix(std::optional<qint64> seconds);

// A host seen at most 45 s ago counts as online.
inline constexpr qint64 kOnlineAgeSecs = 45;
inline bool seenRecently(std::optional<qint64> ageSecs) {
    return ageSecs.has_value() && *ageSecs <= kOnlineAgeSecs;
}

// "Blocked by a rule — <title> (<detected>)".
QString approvalTitle(const QString& ruleTitle, const QString& detected);
// "To: a, b" or "To: every AI in the room".
QString proposalTargets(const QStringList& targets);
// "Could not open a browser: <address>".
QString browserFailed(const QString& address);

// The page that explains installing and connecting an AI engine.
inline constexpr const char* kAiSetupHelpUrl = "https://corvane.com/help/ai-setup";

}  // namespace vq::chat::banners
