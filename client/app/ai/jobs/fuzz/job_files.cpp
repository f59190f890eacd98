// The readers of a job's "job.json" and "done.json" on any bytes: never a throw, never
// a crash.
#include <QByteArray>

#include <cstddef>
#include <cstdint>

#include "ai/jobs/bg_job_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    (void)vq::app::readBgJobJson(bytes);
    (void)vq::app::readBgDoneJson(bytes);
    return 0;
}
