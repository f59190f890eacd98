#pragma once
// The library's own event loop, on its thread "vq-core": the share and room-channel
// servers live there so that every exported call returns at once. In a Qt application
// it is a QThread; in a host without Qt the thread also holds the QCoreApplication.
// A background thread "vq-share-count" counts the files of each share.
//
// Start-up: loop thread, then the servers on it, then the counter. Stop (when the
// application object goes away, or when the library is unloaded) mirrors it: counter,
// servers, loop.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "access.h"
#include "shares.h"
#include "talk_state.h"
#include "vq/common/error.h"

namespace vq::core {

class Core {
  public:
    static Core& get();

    ShareRegistry shares;
    AccessStore access;
    TalkState talk;

    // Reads the state files in `app_dir` and starts the loop and servers (once).
    Result<void> init(const std::filesystem::path& app_dir);
    bool initialised() const;

    // Work for the loop thread; dropped when the loop is not running.
    void post(std::function<void()> fn);
    // The room channel's listen list or peers changed.
    void rebind_talk();
    // A queued delivery should go out now.
    void kick_talk();
    // A share was added: count its files soon.
    void wake_counter();
    // New folder access arrived: the folders it limits are counted now.
    void folder_access_changed();

    void stop();

  private:
    Core();
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace vq::core
