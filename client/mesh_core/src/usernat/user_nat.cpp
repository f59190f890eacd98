#include "usernat/user_nat.h"

#include "vq/common/fd.h"

namespace vq::usernat {

Result<std::unique_ptr<UserNat>> UserNat::start(std::unique_ptr<ReplyRuns> replies, LogFn log,
                                                EngineOptions options) {
    // Each flow holds one or two sockets (the daemon raised the limit at its start; a
    // NAT started by another program may not have).
    vq::raise_open_file_limit();
    auto engine = Engine::create(std::move(replies), log, std::move(options));
    if (!engine) return std::unexpected(engine.error());
    std::unique_ptr<UserNat> nat(new UserNat());
    nat->waker_ = (*engine)->waker();
    nat->stats_ = (*engine)->stats();
    nat->pool_ = (*engine)->pool();
    nat->namespace_name_ = (*engine)->namespace_name();
    auto [tx, rx] = Channel<Packet>::create(nat->waker_);
    nat->tx_ = std::move(tx);
    auto thread = vq::start_thread(
        "",
        [engine = std::shared_ptr<Engine>(std::move(*engine)),
         rx = std::make_shared<Channel<Packet>::Receiver>(std::move(rx)),
         stop = nat->stop_]() mutable {
            engine->run(*rx, *stop);
            rx->close();  // from now on inject() drops what it is given
            engine.reset();
        },
        [log](const std::string& what) { log(vq::panic_line("", what)); });
    if (!thread) return fail("engine thread could not start: " + thread.error().text);
    nat->engine_thread_ = std::move(*thread);
    return nat;
}

UserNat::~UserNat() {
    stop_->store(true);
    tx_.reset();
    if (waker_) waker_->wake();
    engine_thread_.join();
}

void UserNat::inject(std::vector<uint8_t> packet) {
    (void)tx_.try_send(std::move(packet));
}

void UserNat::inject_all(std::vector<std::vector<uint8_t>>& packets) {
    (void)tx_.try_send_all(packets);
}

}  // namespace vq::usernat
