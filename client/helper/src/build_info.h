#pragma once
// The daemon's build identity (a generated source file defines it).

namespace vq::helper {
extern const char* const kBuildTime;  // "2026-01-02T03:04:05Z"
extern const char* const kGitRev;     // short commit hash, or "unknown"
}  // namespace vq::helper
