// The job watches' state files ("bg_jobs_state.json", "talk_room_jobs.json") on any
// bytes, read as the watches read them: never a crash, and what is read writes back to
// a text that reads the same.
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ai/jobs/job_state_file.h"
#include "chat/chat_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vq::app;
    const auto j = parseJobState(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!j) return 0;
    Json bg = Json::object(), talk = Json::object();
    for (auto it = j->begin(); it != j->end(); ++it) {
        if (!it.value().is_object()) continue;
        try {
            bg[it.key()] = BgJobWatch::fromJson(it.value()).toJson();
        } catch (const std::exception&) {
        }
        try {
            talk[it.key()] = TalkJobWatch::fromJson(it.value()).toJson();
        } catch (const std::exception&) {
        }
    }
    for (auto it = talk.begin(); it != talk.end(); ++it)
        if (TalkJobWatch::fromJson(it.value()).toJson() != it.value()) std::abort();
    for (auto it = bg.begin(); it != bg.end(); ++it)
        if (BgJobWatch::fromJson(it.value()).toJson() != it.value()) std::abort();
    return 0;
}
