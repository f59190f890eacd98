// The pace a backup target must keep, on a clock the test moves: each case is a target's
// progress second by second, looked at once a second as the uploader does.
#include <gtest/gtest.h>

#include <functional>

#include "backup/pace.h"

using namespace vq;
using namespace vq::backup;

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// Where a request stands at one second: the totals so far.
struct Progress {
    uint64_t acked = 0;         // request bytes the target has taken
    bool request_done = false;  // ... all of them
    uint64_t heard = 0;         // answer bytes read
    bool head_done = false;     // the final head is whole
    bool answer_done = false;   // the answer is whole: the request is over
};

// A body of `size` bytes at `per_second`, from second 0.
uint64_t body_at(int t, uint64_t size, uint64_t per_second) {
    return std::min<uint64_t>(size, uint64_t(t) * per_second);
}
int body_end(uint64_t size, uint64_t per_second) {
    return int((size + per_second - 1) / per_second);
}

struct Case {
    const char* name;
    bool mkcol;
    std::function<Progress(int)> at;  // the progress at second t
    int last;                         // the last second looked at
    int fails_at;                     // -1: never
    std::string why;
};

// Runs a case second by second; returns the second the pace ran out and its reason.
std::pair<int, std::string> run(const Case& c) {
    FakeClock clock;
    const UploadLimits limits;
    RequestPace pace =
        c.mkcol ? RequestPace::mkcol(limits, clock.now()) : RequestPace::put(limits, clock.now());
    for (int t = 0; t <= c.last; ++t) {
        const Progress p = c.at(t);
        const Instant now = clock.now();
        pace.sent(now, p.acked);
        if (p.request_done) pace.request_done(now);
        if (p.heard > 0 || p.head_done) pace.received(now, p.heard, p.head_done);
        if (p.answer_done) return {-1, ""};
        if (auto why = pace.too_slow(now)) return {t, *why};
        // A wait never sleeps past the moment the pace runs out.
        EXPECT_GT(pace.due(), now) << c.name << " at " << t;
        clock.advance(std::chrono::seconds(1));
    }
    return {-1, ""};
}

}  // namespace

TEST(BackupPace, RequestsEndOnlyWhenTheTargetFallsBelowItsPace) {
    // 36 MiB at 500 kbit/s: about ten minutes of body.
    const uint64_t big = 36 * MiB, honest = 62'500;
    const int big_end = body_end(big, honest);
    const Case cases[] = {
        {"honest slow body, answered 3 s after its end", false,
         [&](int t) {
             return Progress{body_at(t, big, honest), t >= big_end, 0, t >= big_end + 3,
                             t >= big_end + 3};
         },
         big_end + 10, -1, ""},
        {"a body just over the floor for half an hour", false,
         [](int t) {
             return Progress{uint64_t(t) * 1100, t >= 1800, 0, t >= 1801, t >= 1801};
         },
         1801, -1, ""},
        {"body stalled after five honest minutes", false,
         [&](int t) { return Progress{body_at(std::min(t, 300), big, honest)}; }, 2000, 360,
         "PUT 본문이 60초 동안 0 B밖에 나가지 않음 — 최소 64 KiB (대상이 너무 느림)"},
        {"body never taken", false, [](int) { return Progress{}; }, 2000, 60,
         "PUT 본문이 60초 동안 0 B밖에 나가지 않음 — 최소 64 KiB (대상이 너무 느림)"},
        {"body moving below the floor", false, [](int t) { return Progress{uint64_t(t) * KiB}; },
         2000, 60, "PUT 본문이 60초 동안 60 KiB밖에 나가지 않음 — 최소 64 KiB (대상이 너무 느림)"},
        {"head after a long body, 59 s after its end", false,
         [&](int t) {
             return Progress{body_at(t, big, honest), t >= big_end, 0, t >= big_end + 59,
                             t >= big_end + 59};
         },
         big_end + 100, -1, ""},
        {"no answer after the body", false,
         [&](int t) {
             return Progress{body_at(t, big, honest), t >= big_end};
         },
         big_end + 100, big_end + 60,
         "PUT 응답 머리가 본문을 다 보낸 뒤 60초 안에 다 오지 않음 — 받은 것 0 B (대상이 너무 "
         "느림)"},
        {"PUT head trickled a byte every 2 s", false,
         [](int t) {
             return Progress{100, true, uint64_t(t / 2)};
         },
         2000, 60,
         "PUT 응답 머리가 본문을 다 보낸 뒤 60초 안에 다 오지 않음 — 받은 것 30 B (대상이 너무 "
         "느림)"},
        {"PUT answer body trickled a byte every 2 s", false,
         [](int t) {
             return Progress{100, true, 40 + uint64_t(t / 2), true};
         },
         2000, 60, "PUT 응답 본문이 60초 동안 30 B밖에 오지 않음 — 최소 64 KiB (대상이 너무 느림)"},
        {"MKCOL status line trickled a byte every 2 s", true,
         [](int t) {
             return Progress{0, true, uint64_t(t / 2)};
         },
         2000, 20,
         "MKCOL 응답 줄이 요청 뒤 20초 안에 다 오지 않음 — 받은 것 10 B (대상이 너무 느림)"},
        {"MKCOL answered after 19 s", true,
         [](int t) {
             return Progress{0, true, t >= 19 ? 40u : 0u, t >= 19, t >= 19};
         },
         100, -1, ""},
    };
    for (const auto& c : cases) {
        auto [at, why] = run(c);
        EXPECT_EQ(at, c.fails_at) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
}

TEST(BackupPace, AmountsAndSecondsInTheReasons) {
    const std::pair<uint64_t, const char*> amounts[] = {
        {0, "0 B"},          {1023, "1023 B"},     {1024, "1 KiB"},      {65536, "64 KiB"},
        {12800, "12.5 KiB"}, {36 * MiB, "36 MiB"}, {1258291, "1.2 MiB"}, {5ull << 30, "5 GiB"},
    };
    for (auto [bytes, text] : amounts) EXPECT_EQ(amount_text(bytes), text) << bytes;
    EXPECT_EQ(seconds_text(std::chrono::milliseconds(20'000)), "20");
    EXPECT_EQ(seconds_text(std::chrono::milliseconds(1'500)), "1.5");
}
