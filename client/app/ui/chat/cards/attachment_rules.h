#pragma once
// How an attachment of a message is found, fetched and opened, and what a transfer card
// says: plain functions over a small source interface that the app implements over the
// chat service (a fake in tests).
//
//   auto local = resolveNow(att, source);           // path, share reference, cache
//   if (!local) source.findCachedAttachment(att);   // the late lookup
//   QUrl target = openTarget(path);                  // a launcher opens its folder

#include <QString>
#include <QUrl>

#include <algorithm>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/files/attachment_texts.h"

namespace vq::chat::cards {

// What an attachment view needs of the chat service and the app.
class AttachmentSource {
  public:
    virtual ~AttachmentSource() = default;
    virtual std::optional<QString> localPathForShareRef(const QString& ref) = 0;
    virtual std::optional<QString> cachedAttachment(const QString& att) = 0;
    virtual QCoro::Task<std::optional<QString>> findCachedAttachment(QString att) = 0;
    // Downloads into the attachment cache; none when it failed.
    virtual QCoro::Task<std::optional<QString>> fetchAttachment(QString att, QString threadId) = 0;
    virtual bool isClient() const = 0;
    virtual bool isGuestRoom(const QString& threadId) const = 0;
    virtual bool guestHostDownFor(const QString& threadId) const = 0;
    // False when nothing took the address.
    virtual bool openUrl(const QUrl& url) = 0;
    virtual void snack(const QString& text, int ms) = 0;
};

inline constexpr const char* kShareRefScheme = "xilshare://";
bool isShareRef(const QString& att);
// The last segment at "/" or "\".
QString attachmentName(const QString& att);
// ".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", any case.
bool looksLikeImage(const QString& name);

// The first hit of: an existing file, a share reference's existing local file, the cache.
std::optional<QString> resolveNow(const QString& att, AttachmentSource& source);

enum class DownloadStep { ignore, hostDown, fetch };
// A plain path is fetched only by a client of another host or in a guest room; a guest
// room whose host is down gets the notice instead.
DownloadStep downloadStep(const QString& att, const QString& threadId, AttachmentSource& source);

// Programs and launchers a received file may be: opened by their folder instead.
bool isLauncher(const QString& path);
// What opening a file hands the system: the file, or for a launcher its folder.
QUrl openTarget(const QString& path);
// Removes every execute bit of a fetched file.
void dropExecuteBits(const QString& path);

// ---- transfer cards
struct TransferView {
    enum class State { running, waitingApproval, failed };
    QString fileName;
    bool upload = true;
    State state = State::running;
    qint64 total = 0;  // 0: unknown
    qint64 done = 0;
    int count = 1;
    int index = 1;
    QString error;
    double rate = 0;                      // bytes per second, smoothed
    std::optional<qint64> remainingSecs;  // at the current rate
    friend bool operator==(const TransferView&, const TransferView&) = default;
    double fraction() const {
        return total > 0 ? std::clamp(double(done) / double(total), 0.0, 1.0) : 0.0;
    }
};

// Sizes, rates and times left as the transfer texts of the chat service write them.
using app::formatGateBytes;
using app::formatTransferEta;
using app::formatTransferRate;
// The name with "  (n개 중 m번째)" for a batch.
QString transferTitle(const TransferView& t);
QString transferStatusLine(const TransferView& t);

}  // namespace vq::chat::cards
