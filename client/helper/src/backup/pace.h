#pragma once
// Whether the backup target still keeps up with one request, decided from the bytes it
// has taken and sent and the time; no I/O here, the uploader samples the socket.
//
// A request is limited by its progress, not by one clock for all of it: a large file to
// a slow but honest target may take hours, a target that stops taking it, or answers a
// byte at a time, is given up on soon.
//
//   1. sending: the request goes out; it may take as long as it keeps moving, at least
//      `floor_bytes` acknowledged by the target in every `floor_window`;
//   2. awaiting the answer: from the moment the target has all of the request, the
//      answer's head (a MKCOL's status line) must be whole within a short limit,
//      however long the request took;
//   3. the answer's body: at the floor again.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vq/common/clock.h"

namespace vq::backup {

// How slow the target may be. An honest link at a few hundred kbit/s moves the floor
// fifty times over in each window and rides out a dropped link of half a minute.
struct UploadLimits {
    // Connecting, and sending a MKCOL's few bytes.
    std::chrono::milliseconds step{20'000};
    // A body, ours or the answer's, moves at least this much in every window.
    uint64_t floor_bytes = 64 * 1024;
    std::chrono::milliseconds floor_window{60'000};
    // A MKCOL's status line, whole, after the request.
    std::chrono::milliseconds mkcol_answer{20'000};
    // A PUT's answer head, whole, after the target has taken the body's last byte (the
    // target may still be storing the file).
    std::chrono::milliseconds put_answer{60'000};
};

// One request's pace. Feed it what moved; ask whether the target is too slow.
class RequestPace {
  public:
    enum class Stage { sending, awaiting_answer, answer_body };

    static RequestPace mkcol(const UploadLimits& limits, Instant now);
    static RequestPace put(const UploadLimits& limits, Instant now);

    // The target has acknowledged `acked` bytes of the request so far (a running total).
    void sent(Instant now, uint64_t acked);
    // The target has all of the request (or has started to answer): the answer's head
    // is due within the limit from now.
    void request_done(Instant now);
    // `received` bytes of the answer so far (a running total); `head_done` once the
    // final head is whole.
    void received(Instant now, uint64_t received, bool head_done);

    // Empty while the target keeps up, else the reason, with its figures.
    std::optional<std::string> too_slow(Instant now) const;
    // When `too_slow` would say so if nothing more moved: a wait ends there.
    Instant due() const;
    Stage stage() const { return stage_; }

  private:
    RequestPace(std::string_view method, const UploadLimits& limits,
                std::chrono::milliseconds answer_within, Instant now);

    std::string method_;
    uint64_t floor_bytes_;
    std::chrono::milliseconds floor_window_;
    std::chrono::milliseconds answer_within_;
    Stage stage_ = Stage::sending;
    // The floor: `mark_bytes` had moved at `mark_at`; the next floor's worth is due
    // within a window of it.
    Instant mark_at_;
    uint64_t mark_bytes_ = 0;
    uint64_t moved_ = 0;  // the current stage's running total
    Instant answer_due_{};
};

// "20", or "1.5" for a limit that is not whole seconds.
std::string seconds_text(std::chrono::milliseconds ms);
// "0 B", "900 B", "12.5 KiB", "64 KiB", "1.2 MiB".
std::string amount_text(uint64_t bytes);

}  // namespace vq::backup
