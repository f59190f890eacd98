#pragma once
// The host's thread list merged into a mirror's threads. Two callers: the 2-second poll,
// which leaves the open thread's content to the long poll, and the list fetch at start
// and after creating a thread, which takes everything and marks new threads read.
//
//   entry E of the answer ──▶ no local thread: a new light thread from E
//                          └▶ local thread T: T takes E's light fields
//   local threads the host no longer lists ──▶ removed (guest rooms stay)
#include <QList>
#include <QString>

#include <memory>
#include <optional>

#include "chat/room_store.h"

namespace vq::app {

enum class ListMerge {
    poll,   // the open thread's title, counts and times come through its long poll
    fetch,  // every thread takes all; a thread first seen without "read" counts as read
};

struct ListMergeResult {
    bool changed = false;           // anything a screen shows changed (the number of threads aside)
    std::optional<QString> engine;  // the host's "engine", when it sent one
    std::optional<QString> engineId;  // and its "engineId"
};

// Merges a "/threads" answer into the store's threads (the host's figures: no news of
// this device's own, nothing written). An entry whose id could not name a thread is
// skipped. Throws json::FieldError on an answer that does not read; the threads merged
// before the fault keep what they took and nothing is removed.
ListMergeResult mergeThreadList(RoomStore& store, const Json& answer, ListMerge mode,
                                const std::optional<QString>& currentId);

}  // namespace vq::app
