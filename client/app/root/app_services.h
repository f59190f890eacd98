#pragma once
// The application's services, built here in this order and torn down in the reverse:
//
//   1. the core-library binding      opened first: without the library there is no app
//   2. the coordination client       (time)
//   3. the daemon client             (its time limits)
//   4. the folder access store, the room share registry, the guide buttons' queue and
//      the roots of room and member folders
//   5. the application state         (time, 1, 2, 3, 4)
//   6. the chat room service         (2, 5)       (6 to 8 take their places here
//   7. the room host server          (5, 6)        as they land)
//   8. the AI runner                 (5, 6)
//
// Collaborators are handed in through constructors; no service finds another through a
// global. Two roots in one process share nothing: each has its own HTTP client, bearer
// token, daemon time limits, state and work in flight.
//
// A program holds its own root in a ProgramRoot (the runner and corvane_headless, in
// main()) and hands it on. Tests build AppServices of their own.
#include <memory>

#include "chat/chat_service.h"
#include "chat/folders/root_prefs.h"
#include "chat/guides/guides.h"
#include "core/app_state.h"
#include "core/coordinator_client.h"
#include "core/service_client.h"
#include "ffi/mesh_core_bindings.h"
#include "i18n/locale_controller.h"
#include "root/chat_wiring.h"
#include "share/folder_acl_store.h"
#include "share/room_share_registry.h"
#include "util/app_time.h"

namespace vq::app {

struct AppServicesOptions {
    AppTime* time = nullptr;  // default: AppTime::system()
    service_client::Timeouts daemonTimeouts;
    AppStateOptions state;
};

class AppServices {
  public:
    using Options = AppServicesOptions;

    // Throws CoreLibraryError when the core library cannot be opened.
    explicit AppServices(Options options = {});
    ~AppServices();
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    AppTime& time() { return time_; }
    MacosNative& native() { return *native_; }
    coordinator::CoordinatorClient& coordinator() { return coordinator_; }
    service_client::ServiceClient& daemon() { return daemon_; }
    FolderAclStore& folderAcl() { return folderAcl_; }
    RoomShareRegistry& roomShares() { return roomShares_; }
    MacosAppState& state() { return *state_; }
    ChatService& chat() { return *chat_; }
    ChatWiring& chatWiring() { return *chatWiring_; }
    // A pressed guide button on its way from the chat screen to the home shell.
    rooms::GuideActions& guideActions() { return guideActions_; }
    // Where new room folders and the member folders go (the chat service reads them).
    rooms::FolderRootPrefs& folderRoots() { return folderRoots_; }

  private:
    // In the order above; members go in the reverse.
    AppTime& time_;
    std::unique_ptr<MacosNative> native_;
    coordinator::CoordinatorClient coordinator_;
    service_client::ServiceClient daemon_;
    FolderAclStore folderAcl_;
    RoomShareRegistry roomShares_;
    rooms::GuideActions guideActions_;
    rooms::FolderRootPrefs folderRoots_;
    std::unique_ptr<MacosAppState> state_;
    // The chat room service, then what wires it to its neighbours (the state, the
    // coordination client, the room host server) and hands it to the state's tick.
    std::unique_ptr<ChatService> chat_;
    std::unique_ptr<ChatWiring> chatWiring_;
    // The AI runner follows here as a member of its own, handed what it uses.
};

// The program's root: built on first use (the start-up's step 5 touches it), torn down
// when the holder goes, before the Qt application. One at a time.
class ProgramRoot {
  public:
    explicit ProgramRoot(AppServices::Options options = {});
    ~ProgramRoot();
    ProgramRoot(const ProgramRoot&) = delete;
    ProgramRoot& operator=(const ProgramRoot&) = delete;

    // Builds the root when it is not there yet; throws CoreLibraryError when the core
    // library cannot be opened (a later call tries again).
    AppServices& services();
    // The language the user chose: read at the start-up's step 2, before the services
    // are built; the window and the settings follow it.
    LocaleController& locales() { return locales_; }

    // The program's root; throws std::logic_error when the program holds none.
    static ProgramRoot& current();

  private:
    AppServices::Options options_;
    LocaleController locales_;
    std::unique_ptr<AppServices> services_;
    static ProgramRoot* current_;
};

}  // namespace vq::app
