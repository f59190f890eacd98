#pragma once
// Write locks of the share server and the If header that names them. Locks live in
// memory only: they end with the process, and every one times out (at most an hour,
// so a client that vanished blocks no one for long).
//
// A path here is a resource's segments joined by "/" ("docs/a/b.txt"); a lock applies
// to its own path and, when deep (Depth: infinity on a folder), to everything below.
// Each lock belongs to the principal that took it (this device's owner, or one guest
// account): presenting another principal's token unlocks nothing. The owner is the
// exception: every share here is the owner's, so the owner may end anyone's lock.
//
// No caller from outside can fill the table for everyone: each outside principal holds
// at most kMaxPerGuest locks, and all of them together leave kOwnerReserve to the owner.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vq::core {

// The principal of this device's owner (on this host or on another own device).
inline const std::string kOwnerPrincipal = "owner";

struct DavLock {
    std::string token;  // "opaquelocktoken:<uuid>"
    std::string path;   // the lock root
    std::string href;   // the lock root as a URL path, for lockdiscovery
    bool exclusive = true;
    bool deep = false;
    std::string owner;      // the request's <owner> element, kept as sent (XML)
    std::string principal;  // who took it
    int64_t timeout_s = 0;
    int64_t expires_ms = 0;
};

class LockTable {
  public:
    using Clock = std::function<int64_t()>;  // monotonic milliseconds
    explicit LockTable(Clock clock = {});

    static constexpr int64_t kDefaultTimeoutS = 600;
    static constexpr int64_t kMaxTimeoutS = 3600;
    static constexpr size_t kMaxLocks = 4096;
    static constexpr size_t kOwnerReserve = 1024;  // of kMaxLocks, taken by the owner only
    static constexpr size_t kMaxPerGuest = 256;    // one outside principal
    // The seconds a "Timeout" header asks for, within our bounds.
    static int64_t timeout_from(std::string_view header);

    // Locks that apply to `path`: on it, or deep on a folder above it.
    std::vector<DavLock> on(const std::string& path);
    // Those, and every lock below `path`: what a change of the whole subtree meets.
    std::vector<DavLock> within(const std::string& path);

    // Full: no room left for the caller's kind (the owner, or callers from outside);
    // TooManyOfYours: the principal holds its most already.
    enum class LockError { Conflict, Full, TooManyOfYours };
    // Takes a new lock (its token is made here); an exclusive lock conflicts with any
    // other, a shared one with an exclusive one.
    std::expected<DavLock, LockError> lock(DavLock wanted);
    // A new timeout for the caller's own lock that applies to `path`.
    std::optional<DavLock> refresh(const std::string& token, const std::string& path,
                                   const std::string& principal, int64_t timeout_s);
    enum class UnlockResult { Done, NotFound, NotYours };
    // The principal's own lock, or, for the owner, anyone's (`broken` then says whose it
    // was).
    UnlockResult unlock(const std::string& token, const std::string& path,
                        const std::string& principal, std::string* broken = nullptr);
    // The resources at and below `path` are gone: so are their locks.
    void drop_within(const std::string& path);

  private:
    void expire();

    Clock now_;
    std::map<std::string, DavLock> locks_;  // by token
};

// One condition of an If header: a state token ("<...>") or an entity tag ("[...]").
struct IfCondition {
    bool negated = false;
    bool etag = false;
    std::string value;  // the token without "<>", the tag without "[]"
};
struct IfList {
    std::string tag;  // the resource tag's URL, empty for an untagged list
    std::vector<IfCondition> conditions;
};
// An If header: untagged lists, or tagged lists; none when it is malformed.
std::optional<std::vector<IfList>> parse_if_header(std::string_view header);

// Whether `a` is `b` or lies below it.
bool path_within(const std::string& a, const std::string& b);

}  // namespace vq::core
