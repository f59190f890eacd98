#include "backup/pace.h"

#include <cstdio>

namespace vq::backup {

namespace {

constexpr const char* kTooSlow = " (대상이 너무 느림)";

}  // namespace

std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", double(ms.count()) / 1000.0);
    return buf;
}

std::string amount_text(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const char* unit = "KiB";
    double v = double(bytes) / 1024.0;
    if (v >= 1024.0) {
        v /= 1024.0;
        unit = "MiB";
    }
    if (v >= 1024.0) {
        v /= 1024.0;
        unit = "GiB";
    }
    char buf[32];
    // Whole amounts without a fraction: "64 KiB", not "64.0 KiB".
    if (v == double(uint64_t(v)))
        std::snprintf(buf, sizeof buf, "%llu %s", static_cast<unsigned long long>(v), unit);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
    return buf;
}

RequestPace::RequestPace(std::string_view method, const UploadLimits& limits,
                         std::chrono::milliseconds answer_within, Instant now)
    : method_(method),
      floor_bytes_(limits.floor_bytes),
      floor_window_(limits.floor_window),
      answer_within_(answer_within),
      mark_at_(now) {}

RequestPace RequestPace::mkcol(const UploadLimits& limits, Instant now) {
    return RequestPace("MKCOL", limits, limits.mkcol_answer, now);
}

RequestPace RequestPace::put(const UploadLimits& limits, Instant now) {
    return RequestPace("PUT", limits, limits.put_answer, now);
}

void RequestPace::sent(Instant now, uint64_t acked) {
    if (stage_ != Stage::sending || acked <= moved_) return;
    moved_ = acked;
    if (moved_ - mark_bytes_ >= floor_bytes_) {
        mark_at_ = now;
        mark_bytes_ = moved_;
    }
}

void RequestPace::request_done(Instant now) {
    if (stage_ != Stage::sending) return;
    stage_ = Stage::awaiting_answer;
    answer_due_ = now + answer_within_;
    moved_ = 0;
}

void RequestPace::received(Instant now, uint64_t received, bool head_done) {
    request_done(now);
    if (received > moved_) moved_ = received;
    if (stage_ == Stage::awaiting_answer) {
        if (!head_done) return;
        stage_ = Stage::answer_body;
        mark_at_ = now;
        mark_bytes_ = moved_;
        return;
    }
    if (moved_ - mark_bytes_ >= floor_bytes_) {
        mark_at_ = now;
        mark_bytes_ = moved_;
    }
}

std::optional<std::string> RequestPace::too_slow(Instant now) const {
    if (now < due()) return std::nullopt;
    const std::string floor = "최소 " + amount_text(floor_bytes_) + kTooSlow;
    const std::string window = seconds_text(floor_window_) + "초 동안 ";
    const std::string moved = amount_text(moved_ - mark_bytes_);
    switch (stage_) {
        case Stage::sending:
            return method_ + " 본문이 " + window + moved + "밖에 나가지 않음 — " + floor;
        case Stage::awaiting_answer: {
            const bool mkcol = method_ == "MKCOL";
            return method_ + (mkcol ? " 응답 줄이 요청 뒤 " : " 응답 머리가 본문을 다 보낸 뒤 ") +
                   seconds_text(answer_within_) + "초 안에 다 오지 않음 — 받은 것 " +
                   amount_text(moved_) + kTooSlow;
        }
        case Stage::answer_body:
            return method_ + " 응답 본문이 " + window + moved + "밖에 오지 않음 — " + floor;
    }
    return std::nullopt;
}

Instant RequestPace::due() const {
    if (stage_ == Stage::awaiting_answer) return answer_due_;
    return mark_at_ + floor_window_;
}

}  // namespace vq::backup
