#include "core/app_services.h"

#include <stdexcept>

namespace vq::app {

AppServices::AppServices(Options options)
    : time_(options.time ? *options.time : AppTime::system()),
      native_(MacosNative::load()),
      coordinator_(time_),
      daemon_(options.daemonTimeouts),
      state_(std::make_unique<MacosAppState>(time_, *native_, coordinator_, daemon_,
                                             std::move(options.state))) {}

AppServices::~AppServices() {
    // The state first: its destructor waits for its work in flight, which still uses the
    // clients and the binding.
    state_.reset();
}

ProgramRoot* ProgramRoot::current_ = nullptr;

ProgramRoot::ProgramRoot(AppServices::Options options) : options_(std::move(options)) {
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

MacosAppState& MacosAppState::instance() {
    return ProgramRoot::current().services().state();
}

}  // namespace vq::app
