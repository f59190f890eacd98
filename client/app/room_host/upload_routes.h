#pragma once
// The attachment routes of the room host: POST /upload/gate (ask before sending),
// POST /upload (the file's bytes, streamed to where it lands) and GET /file (a known
// attachment's bytes). The account's own devices pass the gate unasked.
#include <qcoro/qcorotask.h>

namespace vq::app {

struct Answer;
struct RouteContext;

QCoro::Task<Answer> routeUploadGate(RouteContext& c);
QCoro::Task<Answer> routeUpload(RouteContext& c);
QCoro::Task<Answer> routeFile(RouteContext& c);

}  // namespace vq::app
