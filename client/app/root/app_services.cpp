#include "root/app_services.h"

#include <stdexcept>

#include "util/app_paths.h"

namespace vq::app {

AppServices::AppServices(Options options)
    : time_(options.time ? *options.time : AppTime::system()),
      native_(MacosNative::load()),
      coordinator_(time_),
      daemon_(options.daemonTimeouts),
      state_(std::make_unique<MacosAppState>(time_, *native_, coordinator_, daemon_, folderAcl_,
                                             roomShares_, std::move(options.state))),
      chat_(std::make_unique<ChatService>(time_, ChatService::Options{{}, &folderRoots_})),
      chatWiring_(std::make_unique<ChatWiring>(time_, *chat_, *state_, coordinator_)) {
    chat_->setSeedGuides(true);
}

AppServices::~AppServices() {
    // The chat room service first, its work ended, unwired and out of the tick; then the state,
    // whose destructor waits for its work in flight, which still uses the clients and the binding.
    // Its work in flight (held long polls, room requests, AI turns) calls into the
    // wiring's parts: it ends before they go, not in the service's own destructor.
    if (!chat_->shutDown(TaskScope::kDrainLimit))
        MacosAppState::coreLog(QStringLiteral("exit: chat work still running at teardown"));
    chatWiring_.reset();
    chat_.reset();
    state_.reset();
    // Last: the parts above log their own ends. A line the daemon is up to take still
    // reaches it; nobody waits for its reply after this.
    service_client::endLogSends();
}

ProgramRoot* ProgramRoot::current_ = nullptr;

ProgramRoot::ProgramRoot(AppServices::Options options)
    : options_(std::move(options)), locales_(appDir()) {
    if (current_) throw std::logic_error("the program already holds a root");
    current_ = this;
}

ProgramRoot::~ProgramRoot() {
    // At the program's end, work still in flight (a request waiting for its answer, a
    // room job) gets a short while; what runs after that is left to the process's exit
    // rather than resumed into services that are gone.
    if (services_ && !services_->state().drain(std::chrono::seconds(3))) {
        MacosAppState::coreLog(QStringLiteral("exit: work still running, left to the exit"));
        (void)services_.release();
        service_client::endLogSends();
    }
    services_.reset();
    current_ = nullptr;
}

AppServices& ProgramRoot::services() {
    if (!services_) services_ = std::make_unique<AppServices>(options_);
    return *services_;
}

ProgramRoot& ProgramRoot::current() {
    if (!current_) throw std::logic_error("the program holds no root");
    return *current_;
}

}  // namespace vq::app
