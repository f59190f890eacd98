#pragma once
// A client connection's life, in order. A connection only moves forward through these
// phases, except that a kept-alive connection whose exchange is over reads the next
// request head:
//
//   ReadingHead     waiting for or reading a request head
//   HeadDelivered   the head is with the handler; the body, if any, is not read yet
//   ReadingBody     the body flows in (taken by the handler or dropped); a request
//                   without a body passes through at once
//   Answering       the request is complete; its answer is awaited or being written
//   Closing         no further request: the output drains, then our side closes
//   Lingering       our side closed; what the client still sends is read and dropped
//   Dead            the socket is gone
//
// Moves (Dead is reachable from every other phase: the client left, the server closed,
// a limit ran out):
//
//   ReadingHead   -> HeadDelivered | Closing         (a bad head is answered and closes)
//   HeadDelivered -> ReadingBody | Closing           (answered without reading the body)
//   ReadingBody   -> Answering | Closing             (a bad body, or an answer that closes)
//   Answering     -> ReadingHead | Closing
//   Closing       -> Lingering
//   Lingering     -> Dead
#include <cstdint>
#include <functional>

namespace qhttp {

class Connection;

enum class Phase : uint8_t {
    ReadingHead,
    HeadDelivered,
    ReadingBody,
    Answering,
    Closing,
    Lingering,
    Dead,
};

// Whether a connection may move from `from` to `to`.
bool legalMove(Phase from, Phase to);
const char* toString(Phase p);

// Tests watch every move of every connection here; nothing else sets it.
using PhaseObserver = std::function<void(const Connection*, Phase from, Phase to)>;
void setPhaseObserver(PhaseObserver observer);

}  // namespace qhttp
