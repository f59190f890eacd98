#include "repeat_log.h"

namespace vq::core {

std::optional<QString> RepeatLog::say(const QString& key, qint64 nowMs) {
    auto it = noted_.find(key);
    if (it != noted_.end() && nowMs - it->at < windowMs_) {
        ++it->more;
        return std::nullopt;
    }
    const int more = it == noted_.end() ? 0 : it->more;
    if (noted_.size() > 1024)
        for (auto k = noted_.begin(); k != noted_.end();)
            k = nowMs - k->at >= windowMs_ && k.key() != key ? noted_.erase(k) : std::next(k);
    noted_[key] = Noted{nowMs, 0};
    return more > 0 ? QStringLiteral(" (%1 more like it)").arg(more) : QString();
}

}  // namespace vq::core
