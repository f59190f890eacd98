// Request parsing on arbitrary bytes, fed in pieces whose sizes come from the input:
// it must never crash, and a message accepted whole must parse the same way in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qhttp/request_parser.h"

namespace {

struct Outcome {
    QList<QByteArray> targets;
    QList<QByteArray> bodies;
    int error = 0;
};

Outcome run(const char* data, size_t size, size_t step) {
    qhttp::Limits limits;
    limits.maxRequestLine = 256;
    limits.maxHeaderBytes = 1024;
    limits.maxHeaders = 16;
    qhttp::RequestParser p(limits);
    Outcome o;
    QByteArray body;
    size_t pos = 0;
    for (int guard = 0; guard < 1 << 20; ++guard) {
        using S = qhttp::RequestParser::State;
        if (p.state() == S::Failed) {
            o.error = p.errorStatus();
            break;
        }
        if (p.state() == S::HeadReady) {
            o.targets.append(p.head().target + ' ' + p.head().path.toUtf8());
            p.continueBody();
            continue;
        }
        if (p.state() == S::Done) {
            o.bodies.append(body);
            body.clear();
            p.nextMessage();
            continue;
        }
        if (pos >= size) break;
        size_t n = step == 0 ? size - pos : (step < size - pos ? step : size - pos);
        qsizetype used = p.feed(data + pos, qsizetype(n), &body);
        pos += size_t(used);
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t step = data[0] % 9;
    const char* text = reinterpret_cast<const char*>(data + 1);
    Outcome whole = run(text, size - 1, 0);
    Outcome pieces = run(text, size - 1, step);
    if (whole.error == 0 && pieces.error == 0 &&
        (whole.targets != pieces.targets || whole.bodies != pieces.bodies))
        std::abort();
    return 0;
}
