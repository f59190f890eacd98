#pragma once
// AttachGate: the host's check on files that devices of other accounts upload into its
// rooms. An upload that is too large (over 100 MiB), too frequent (over 500 MiB within
// an hour from one sender, more after the host's user allowed it) or meets a disk with
// under 10 GiB free is held until the host's user decides; an allowed one gets a
// one-time token that the upload presents.
//
//   evaluate ─▶ reasons? ─ none ─▶ upload without a token
//                        └ some ─▶ ask ─▶ pending … decide/decideAll ─▶ token or refusal
//                                             … its asker left, or 10 minutes ─▶ refusal
//
// The hour's bytes of a sender count what landed and what is arriving: an upload holds
// its declared length (reserve) from its start until it ends. A sender (the key the
// routes give: its account, else its device) has at most a few requests waiting at once.
//
// The same hour's bytes are the one allowance of everything another account keeps
// here: beside its files, its messages and its devices' AI answers (text) count, and
// text is refused, never asked about, once the allowance is used. Text goes into the
// rooms' histories, which every save writes whole, so it may take only a small part of
// the allowance (kTextAllowance).
//
// One gate per room host server's starter (the root's, in the chat wiring), shared with
// the screen that shows the waiting requests; everything runs on the event loop. Time
// and the free-space probe can be replaced (tests).
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace vq::app {

class WakeUp;

enum class AttachGateReason { size, quota, disk };
// "100MB 초과", "1시간 누적 500MB 초과", "호스트 디스크 여유 10GB 미만".
QString attachGateReasonLabel(AttachGateReason reason);

struct AttachApprovalRequest {
    QString id;
    qint64 senderVid = 0;
    QString senderLabel;
    QString roomTitle;
    QString fileName;
    qint64 size = 0;
    QList<AttachGateReason> reasons;
    qint64 askedAtMs = 0;
    // Whose hourly bytes and waiting requests it counts with (0: the sender's vid).
    qint64 quotaKey = 0;
};

// What another account keeps here: a file (an upload), or text kept in a room's history.
enum class GuestKeep { file, text };

class AttachGate : public QObject {
    Q_OBJECT
  public:
    static constexpr qint64 kSizeLimit = 104'857'600;
    static constexpr qint64 kHourlyAllowance = 524'288'000;
    static constexpr qint64 kQuotaGrant = 1'073'741'824;
    static constexpr qint64 kMinFree = 10'737'418'240;
    static constexpr qint64 kWindowMs = 3'600'000;
    static constexpr qint64 kTokenSlack = 1'024;
    static constexpr int kMaxPendingPerSender = 3;
    static constexpr qint64 kPendingLimitMs = 600'000;
    // Of an account's hourly allowance, what its text may take.
    static constexpr qint64 kTextAllowance = 8 * 1024 * 1024;

    // The allowances (tests use small ones).
    struct Limits {
        qint64 hourly = kHourlyAllowance;
        qint64 text = kTextAllowance;
    };

    // The declared bytes of an upload under way, held against its sender's hour until
    // the handle goes.
    class Reservation {
      public:
        Reservation() = default;
        Reservation(AttachGate* gate, qint64 key, qint64 bytes, GuestKeep kind);
        Reservation(Reservation&& o) noexcept;
        Reservation& operator=(Reservation&& o) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation();

      private:
        QPointer<AttachGate> gate_;
        qint64 key_ = 0;
        qint64 bytes_ = 0;
        GuestKeep kind_ = GuestKeep::file;
    };

    using Clock = std::function<qint64()>;  // ms since the epoch
    // Where the lines of one request go: the log of the store that request is for. The
    // gate is shared by the stores of one server, so it keeps no log of its own.
    using Log = std::function<void(const QString&)>;
    using FreeSpaceProbe = std::function<QCoro::Task<std::optional<qint64>>(QString, Log)>;

    AttachGate();
    ~AttachGate() override;

    // Defaults: the wall clock, freeSpaceFor.
    void setClock(Clock clock);
    void setFreeSpaceProbe(FreeSpaceProbe probe);
    void setLimits(Limits limits) { limits_ = limits; }
    const Limits& limits() const { return limits_; }
    // Everything back to a fresh start (pending requests are refused).
    void reset();

    QCoro::Task<QList<AttachGateReason>> evaluate(qint64 vid, qint64 bytes, QString path,
                                                  Log log = {});
    // Whether `bytes` more would pass the sender's hourly allowance, counting what landed
    // and what is under way. Decided at once, so that a reservation right after it holds.
    bool overQuota(qint64 key, qint64 bytes);
    // Whether `bytes` more of text would pass the sender's allowance: the hour's, or the
    // part of it text may take. Decided at once, as overQuota.
    bool textOverAllowance(qint64 key, qint64 bytes);
    [[nodiscard]] Reservation reserve(qint64 key, qint64 bytes, GuestKeep kind = GuestKeep::file);
    qint64 reservedBytes(qint64 key) const { return reserved_.value(key, 0); }
    // Waits for the host user's decision (or the asker leaving, withdraw, or the time
    // limit, sweep): a token, or none when refused. A sender with kMaxPendingPerSender
    // requests waiting is refused at once.
    QCoro::Task<std::optional<QString>> ask(AttachApprovalRequest request, Log log = {});
    // An id for a request not yet asked (unique among those waiting).
    QString newRequestId(qint64 senderVid) const;
    // The asker of a waiting request went away: it is refused and no longer shown.
    void withdraw(const QString& id);
    // Refuses the requests that waited longer than kPendingLimitMs.
    void sweep();
    bool consumeToken(const QString& token, qint64 bytes);
    // The room channel's part of the one allowance: what it holds of each account
    // (account → bytes: jobs waiting, answers of the last hour), counted within the hour
    // with the rest; replaced as the channel tells it. And what an account used here
    // beside it, with its allowance, for the channel to judge by.
    struct AccountUse {
        qint64 account = 0;
        qint64 used = 0;
        qint64 allowance = 0;
    };
    void setChannelHeld(const QMap<qint64, qint64>& byAccount);
    QList<AccountUse> accountUses();
    // The key an account's bytes count under (its devices' are theirs, below it).
    static qint64 accountKey(qint64 account) { return (qint64(1) << 40) + account; }
    void noteLanded(qint64 vid, qint64 bytes, GuestKeep kind = GuestKeep::file);
    // What the sender kept here within the hour: everything, and its text.
    qint64 recentBytes(qint64 vid);
    qint64 recentTextBytes(qint64 vid);
    void decide(const QString& id, bool ok);
    void decideAll(bool ok);
    QList<AttachApprovalRequest> pending() const;

    // Free bytes of the volume `path` is on (the nearest existing folder above it when
    // it does not exist yet), through `df -k`; none when unknown.
    static QCoro::Task<std::optional<qint64>> freeSpaceFor(QString path, Log log = {});
    // The available 1K blocks of `df -k` output, in bytes.
    static std::optional<qint64> parseDfOutput(const QByteArray& output);

  signals:
    void changed();

  private:
    struct Pending {
        AttachApprovalRequest request;
        std::shared_ptr<WakeUp> decided;
        bool ok = false;
        bool open = true;
    };
    QString newToken() const;

    struct Landed {
        qint64 ms = 0;
        qint64 bytes = 0;
        GuestKeep kind = GuestKeep::file;
    };
    // The sender's entries of the last hour (older ones dropped).
    QList<Landed>* recent(qint64 key);

    Clock clock_;
    FreeSpaceProbe probe_;
    Limits limits_;
    QList<std::shared_ptr<Pending>> pending_;
    QHash<qint64, QList<Landed>> landed_;  // key -> what landed, oldest first
    QHash<qint64, qint64> extra_;
    QHash<QString, qint64> tokens_;
    QHash<qint64, qint64> reserved_;      // key -> bytes under way
    QHash<qint64, qint64> reservedText_;  // key -> of those, text
    QHash<qint64, qint64> channelHeld_;   // key -> what the room channel holds
    QTimer sweepTimer_;
};

}  // namespace vq::app
