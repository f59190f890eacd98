#pragma once
// Failed attempts by key (a caller), counted over a sliding window: a key that failed
// `tries` times within `windowMs` is refused until its oldest failure ages out. Pure:
// the caller passes the time. Each chat service keeps one for the callers that fail to
// join its rooms.
#include <QHash>
#include <QList>
#include <QString>

namespace vq::app {

// A caller refused this often within the window is answered 429 until it ages out.
inline constexpr int kJoinTries = 10;
inline constexpr qint64 kJoinWindowMs = 600'000;

class AttemptLimit {
  public:
    AttemptLimit(int tries, qint64 windowMs) : tries_(tries), windowMs_(windowMs) {}

    bool blocked(const QString& key, qint64 nowMs) {
        auto it = failures_.find(key);
        if (it == failures_.end()) return false;
        it->removeIf([&](qint64 at) { return at <= nowMs - windowMs_; });
        if (it->isEmpty()) {
            failures_.erase(it);
            return false;
        }
        return it->size() >= tries_;
    }
    void failed(const QString& key, qint64 nowMs) { failures_[key].append(nowMs); }

  private:
    int tries_;
    qint64 windowMs_;
    QHash<QString, QList<qint64>> failures_;
};

}  // namespace vq::app
