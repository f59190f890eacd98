#include "room_host/attach_gate.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "chat/wake_up.h"
#include "util/signal_wait.h"

namespace vq::app {

QString attachGateReasonLabel(AttachGateReason reason) {
    switch (reason) {
        case AttachGateReason::size:
            return QString::fromUtf8("100MB 초과");
        case AttachGateReason::quota:
            return QString::fromUtf8("1시간 누적 500MB 초과");
        case AttachGateReason::disk:
            return QString::fromUtf8("호스트 디스크 여유 10GB 미만");
    }
    return {};
}

AttachGate::AttachGate() {
    sweepTimer_.setInterval(30'000);
    connect(&sweepTimer_, &QTimer::timeout, this, [this] { sweep(); });
    reset();
}

AttachGate::Reservation::Reservation(AttachGate* gate, qint64 key, qint64 bytes, GuestKeep kind)
    : gate_(gate), key_(key), bytes_(std::max<qint64>(bytes, 0)), kind_(kind) {
    if (!gate_) return;
    gate_->reserved_[key_] += bytes_;
    if (kind_ == GuestKeep::text) gate_->reservedText_[key_] += bytes_;
}

AttachGate::Reservation::Reservation(Reservation&& o) noexcept
    : gate_(std::move(o.gate_)), key_(o.key_), bytes_(std::exchange(o.bytes_, 0)), kind_(o.kind_) {
    o.gate_.clear();
}

AttachGate::Reservation& AttachGate::Reservation::operator=(Reservation&& o) noexcept {
    if (this != &o) {
        Reservation gone(std::move(*this));
        gate_ = std::move(o.gate_);
        o.gate_.clear();
        key_ = o.key_;
        bytes_ = std::exchange(o.bytes_, 0);
        kind_ = o.kind_;
    }
    return *this;
}

AttachGate::Reservation::~Reservation() {
    if (!gate_ || bytes_ == 0) return;
    const auto release = [this](QHash<qint64, qint64>& held) {
        auto it = held.find(key_);
        if (it == held.end()) return;
        *it -= bytes_;
        if (*it <= 0) held.erase(it);
    };
    release(gate_->reserved_);
    if (kind_ == GuestKeep::text) release(gate_->reservedText_);
}

AttachGate::~AttachGate() = default;

void AttachGate::setClock(Clock clock) {
    clock_ = clock ? std::move(clock) : [] { return QDateTime::currentMSecsSinceEpoch(); };
}

void AttachGate::setFreeSpaceProbe(FreeSpaceProbe probe) {
    if (probe) {
        probe_ = std::move(probe);
        return;
    }
    probe_ = [](QString path, Log log) { return freeSpaceFor(std::move(path), std::move(log)); };
}

void AttachGate::reset() {
    decideAll(false);
    setClock({});
    setFreeSpaceProbe({});
    limits_ = Limits{};
    landed_.clear();
    extra_.clear();
    tokens_.clear();
    reserved_.clear();
    reservedText_.clear();
    channelHeld_.clear();
}

QCoro::Task<QList<AttachGateReason>> AttachGate::evaluate(qint64 vid, qint64 bytes, QString path,
                                                          Log log) {
    QList<AttachGateReason> reasons;
    if (bytes > kSizeLimit) reasons << AttachGateReason::size;
    if (overQuota(vid, bytes)) reasons << AttachGateReason::quota;
    const std::optional<qint64> free = co_await probe_(path, log);
    if (free && *free < kMinFree) reasons << AttachGateReason::disk;
    co_return reasons;
}

bool AttachGate::overQuota(qint64 key, qint64 bytes) {
    const qint64 allowance = limits_.hourly + extra_.value(key, 0);
    return recentBytes(key) + reservedBytes(key) + channelHeld_.value(key, 0) +
               std::max<qint64>(bytes, 0) >
           allowance;
}

void AttachGate::setChannelHeld(const QMap<qint64, qint64>& byAccount) {
    channelHeld_.clear();
    for (auto it = byAccount.cbegin(); it != byAccount.cend(); ++it)
        if (it.key() > 0 && it.value() > 0) channelHeld_.insert(accountKey(it.key()), it.value());
}

QList<AttachGate::AccountUse> AttachGate::accountUses() {
    QSet<qint64> keys;
    for (auto it = landed_.cbegin(); it != landed_.cend(); ++it) keys.insert(it.key());
    for (auto it = reserved_.cbegin(); it != reserved_.cend(); ++it) keys.insert(it.key());
    for (auto it = extra_.cbegin(); it != extra_.cend(); ++it) keys.insert(it.key());
    QList<AccountUse> out;
    for (const qint64 key : keys) {
        if (key <= accountKey(0)) continue;  // a device's, of no known account
        const qint64 used = recentBytes(key) + reservedBytes(key);
        if (used == 0 && !extra_.contains(key)) continue;
        out.append({key - accountKey(0), used, limits_.hourly + extra_.value(key, 0)});
    }
    std::sort(out.begin(), out.end(),
              [](const AccountUse& a, const AccountUse& b) { return a.account < b.account; });
    return out;
}

bool AttachGate::textOverAllowance(qint64 key, qint64 bytes) {
    return overQuota(key, bytes) ||
           recentTextBytes(key) + reservedText_.value(key, 0) + std::max<qint64>(bytes, 0) >
               limits_.text;
}

AttachGate::Reservation AttachGate::reserve(qint64 key, qint64 bytes, GuestKeep kind) {
    return Reservation(this, key, bytes, kind);
}

QString AttachGate::newRequestId(qint64 senderVid) const {
    const QString base = QString::number(clock_() * 1000) + u'-' + QString::number(senderVid);
    QString id = base;
    for (int n = 2;; ++n) {
        const bool taken = std::any_of(pending_.cbegin(), pending_.cend(),
                                       [&id](const auto& p) { return p->request.id == id; });
        if (!taken) return id;
        id = base + u'.' + QString::number(n);
    }
}

void AttachGate::withdraw(const QString& id) {
    decide(id, false);
}

void AttachGate::sweep() {
    const qint64 cutoff = clock_() - kPendingLimitMs;
    for (const auto& p : pending_) {
        if (!p->open || p->request.askedAtMs > cutoff) continue;
        p->open = false;
        p->ok = false;
        p->decided->fire();
    }
}

QCoro::Task<std::optional<QString>> AttachGate::ask(AttachApprovalRequest request, Log log) {
    sweep();
    if (request.quotaKey == 0) request.quotaKey = request.senderVid;
    const auto waiting = std::count_if(
        pending_.cbegin(), pending_.cend(),
        [&request](const auto& p) { return p->open && p->request.quotaKey == request.quotaKey; });
    if (waiting >= kMaxPendingPerSender) {
        if (log)
            log(QStringLiteral("§6bd.14 approval not asked: \"") + request.fileName +
                QStringLiteral("\" from vid ") + QString::number(request.senderVid) +
                QStringLiteral(" — ") + QString::number(waiting) +
                QStringLiteral(" of its requests wait already"));
        co_return std::nullopt;
    }
    auto p = std::make_shared<Pending>();
    p->request = request;
    p->decided = std::make_shared<WakeUp>();
    if (p->request.askedAtMs == 0) p->request.askedAtMs = clock_();
    if (p->request.id.isEmpty()) p->request.id = newRequestId(request.senderVid);
    pending_.append(p);
    if (!sweepTimer_.isActive()) sweepTimer_.start();
    emit changed();
    if (log) {
        QStringList labels;
        for (const auto r : request.reasons) labels << attachGateReasonLabel(r);
        log(QStringLiteral("§6bd.14 approval asked: \"") + request.fileName +
            QStringLiteral("\" ") + QString::number(request.size) + QStringLiteral("B from vid ") +
            QString::number(request.senderVid) + QStringLiteral(" (") +
            labels.join(QStringLiteral(", ")) + u')');
    }
    co_await *p->decided;
    pending_.removeAll(p);
    if (pending_.isEmpty()) sweepTimer_.stop();
    emit changed();
    if (!p->ok) co_return std::nullopt;
    if (request.reasons.contains(AttachGateReason::quota)) extra_[request.quotaKey] += kQuotaGrant;
    const QString token = newToken();
    tokens_.insert(token, request.size);
    co_return token;
}

bool AttachGate::consumeToken(const QString& token, qint64 bytes) {
    auto it = tokens_.find(token);
    if (token.isEmpty() || it == tokens_.end()) return false;
    const qint64 approved = it.value();
    tokens_.erase(it);
    return bytes <= 0 || bytes <= approved + kTokenSlack;
}

void AttachGate::noteLanded(qint64 vid, qint64 bytes, GuestKeep kind) {
    landed_[vid].append({clock_(), std::max<qint64>(bytes, 0), kind});
}

QList<AttachGate::Landed>* AttachGate::recent(qint64 key) {
    auto it = landed_.find(key);
    if (it == landed_.end()) return nullptr;
    const qint64 cutoff = clock_() - kWindowMs;
    it->removeIf([cutoff](const Landed& e) { return e.ms < cutoff; });
    if (it->isEmpty()) {
        landed_.erase(it);
        return nullptr;
    }
    return &*it;
}

qint64 AttachGate::recentBytes(qint64 vid) {
    qint64 sum = 0;
    if (const auto* list = recent(vid))
        for (const Landed& e : *list) sum += e.bytes;
    return sum;
}

qint64 AttachGate::recentTextBytes(qint64 vid) {
    qint64 sum = 0;
    if (const auto* list = recent(vid))
        for (const Landed& e : *list)
            if (e.kind == GuestKeep::text) sum += e.bytes;
    return sum;
}

void AttachGate::decide(const QString& id, bool ok) {
    for (const auto& p : pending_) {
        if (p->request.id == id && p->open) {
            p->open = false;
            p->ok = ok;
            p->decided->fire();
            return;
        }
    }
}

void AttachGate::decideAll(bool ok) {
    for (const auto& p : pending_) {
        if (!p->open) continue;
        p->open = false;
        p->ok = ok;
        p->decided->fire();
    }
}

QList<AttachApprovalRequest> AttachGate::pending() const {
    QList<AttachApprovalRequest> out;
    for (const auto& p : pending_)
        if (p->open) out << p->request;
    return out;
}

QString AttachGate::newToken() const {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), 16).toHex());
}

std::optional<qint64> AttachGate::parseDfOutput(const QByteArray& output) {
    const QList<QByteArray> lines = output.trimmed().split('\n');
    if (lines.size() < 2) return std::nullopt;
    const QList<QByteArray> fields = lines.last().simplified().split(' ');
    if (fields.size() < 4) return std::nullopt;
    bool ok = false;
    const qint64 blocks = fields[3].toLongLong(&ok);
    if (!ok || blocks < 0) return std::nullopt;
    return blocks * 1024;
}

QCoro::Task<std::optional<qint64>> AttachGate::freeSpaceFor(QString path, Log log) {
    // The target does not exist before it lands; df answers for the folder above it.
    QString probe = path;
    while (!probe.isEmpty() && !QFileInfo::exists(probe)) {
        const QString up = QFileInfo(probe).path();
        if (up == probe) break;
        probe = up;
    }
    QString error;
    if (probe.isEmpty()) {
        error = QStringLiteral("no existing folder");
    } else {
        QProcess df;
        df.setProgram(QStringLiteral("df"));
        df.setArguments({QStringLiteral("-k"), QStringLiteral("--"), probe});
        df.start(QIODevice::ReadOnly);
        if (!co_await processStarted(df, std::chrono::seconds(30))) {
            error = QStringLiteral("df could not start");
        } else if (!co_await processFinished(df, std::chrono::seconds(30))) {
            df.kill();
            error = QStringLiteral("df did not finish");
        } else if (df.exitStatus() != QProcess::NormalExit || df.exitCode() != 0) {
            error = QString::fromLocal8Bit(df.readAllStandardError()).trimmed();
            if (error.isEmpty()) error = QStringLiteral("df failed");
        } else {
            co_return parseDfOutput(df.readAllStandardOutput());
        }
    }
    if (log)
        log(QStringLiteral("§6bd.14 free space probe failed (") + path + QStringLiteral("): ") +
            error);
    co_return std::nullopt;
}

}  // namespace vq::app
