#include "runtime.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core_log.h"
#include "talk_channel.h"
#include "vq/common/thread_name.h"
#include "webdav_server.h"

namespace vq::core {

namespace {

constexpr quint16 kWebDavPort = 9800;

void stop_at_exit() {
    Core::get().stop();
}

}  // namespace

struct Core::Impl {
    std::mutex mu;  // guards the fields below (never held while waiting on the loop)
    std::filesystem::path app_dir;
    bool running = false;
    QThread* qthread = nullptr;    // in a Qt application
    std::thread own;               // in a host without Qt
    QPointer<QObject> ctx;         // lives on the loop thread
    WebDavService* dav = nullptr;  // loop thread only
    WebDavListeners* listeners = nullptr;
    TalkChannel* channel = nullptr;

    std::thread counter;
    std::mutex counter_mu;  // guards counter_stop and counter_wake
    std::condition_variable counter_cv;
    bool counter_stop = false, counter_wake = false;
    std::atomic<bool> counting_stop{false};  // ends a walk in progress
};

Core& Core::get() {
    // Never destroyed: the loop may still run while other static objects go away.
    static Core* core = new Core;
    return *core;
}

Core::Core() : d_(std::make_unique<Impl>()) {}

bool Core::initialised() const {
    std::lock_guard lk(d_->mu);
    return !d_->app_dir.empty();
}

Result<void> Core::init(const std::filesystem::path& app_dir) {
    if (app_dir.empty() || !app_dir.is_absolute())
        return fail(ErrorKind::InvalidInput, "app directory must be an absolute path");
    std::error_code ec;
    std::filesystem::create_directories(app_dir, ec);
    if (auto r = shares.load(app_dir / "mesh_core_shares.json"); !r)
        log_line("share: " + r.error().text + "; starting with no shares");
    talk.init(app_dir);

    std::unique_lock lk(d_->mu);
    d_->app_dir = app_dir;
    if (d_->running) {
        lk.unlock();
        rebind_talk();
        return {};
    }
    d_->running = true;
    auto setup = [this](QObject* ctx) {
        d_->dav = new WebDavService(shares, access, ctx);
        d_->dav->setPropertyStore(d_->app_dir / "mesh_core_dav_props.json");
        d_->listeners = new WebDavListeners(d_->dav, kWebDavPort, ctx);
        d_->channel = new TalkChannel(talk, ctx);
    };
    if (QCoreApplication::instance()) {
        d_->qthread = new QThread;
        d_->qthread->setObjectName("vq-core");
        auto* ctx = new QObject;
        ctx->moveToThread(d_->qthread);
        d_->ctx = ctx;
        QObject::connect(d_->qthread, &QThread::started, ctx, [setup, ctx] {
            vq::set_thread_name("vq-core");
            setup(ctx);
        });
        d_->qthread->start();
        qAddPostRoutine(stop_at_exit);
    } else {
        std::promise<QObject*> ready;
        auto got = ready.get_future();
        d_->own = std::thread([setup, &ready] {
            vq::set_thread_name("vq-core");
            static int argc = 1;
            static char name[] = "libmesh_core";
            static char* argv[] = {name, nullptr};
            QCoreApplication app(argc, argv);
            auto* ctx = new QObject;
            setup(ctx);
            ready.set_value(ctx);
            app.exec();
        });
        d_->ctx = got.get();
        // Before the host's exit destroys Qt's own globals, which the loop's teardown
        // still uses; registered after the loop started, so it runs before theirs.
        std::atexit(stop_at_exit);
    }
    d_->counter = std::thread([this] {
        vq::set_thread_name("vq-share-count");
        for (;;) {
            {
                std::unique_lock clk(d_->counter_mu);
                d_->counter_cv.wait_for(clk, std::chrono::seconds(120),
                                        [this] { return d_->counter_stop || d_->counter_wake; });
                if (d_->counter_stop) return;
                d_->counter_wake = false;
            }
            for (const auto& s : shares.list()) {
                std::error_code ec2;
                bool online = std::filesystem::is_directory(s.path, ec2);
                auto n =
                    online ? count_files(s.path, &d_->counting_stop) : std::optional<int64_t>(0);
                if (!n) return;  // stopping
                shares.set_count(s.path, *n, online);
            }
        }
    });
    lk.unlock();
    wake_counter();
    log_line("core: started (app directory " + app_dir.string() + ")");
    return {};
}

void Core::post(std::function<void()> fn) {
    std::lock_guard lk(d_->mu);
    if (!d_->ctx) return;
    QMetaObject::invokeMethod(d_->ctx.data(), std::move(fn), Qt::QueuedConnection);
}

void Core::rebind_talk() {
    post([this] {
        if (d_->channel) d_->channel->rebind();
    });
}

void Core::kick_talk() {
    post([this] {
        if (d_->channel) d_->channel->tick();
    });
}

void Core::folder_access_changed() {
    post([this] {
        if (d_->dav) d_->dav->measureLimited();
    });
}

void Core::wake_counter() {
    {
        std::lock_guard lk(d_->counter_mu);
        d_->counter_wake = true;
    }
    d_->counter_cv.notify_one();
}

void Core::stop() {
    std::unique_lock lk(d_->mu);
    if (!d_->running) return;
    d_->running = false;
    QPointer<QObject> ctx = d_->ctx;
    d_->ctx = nullptr;
    lk.unlock();
    {
        std::lock_guard clk(d_->counter_mu);
        d_->counter_stop = true;
    }
    d_->counting_stop = true;
    d_->counter_cv.notify_one();
    if (d_->counter.joinable()) d_->counter.join();
    // On the loop: the servers in reverse order of their start (room channel, share
    // listeners, share service), closing every listener and connection.
    auto teardown = [this, ctx] {
        delete d_->channel;
        d_->channel = nullptr;
        delete d_->listeners;
        d_->listeners = nullptr;
        delete d_->dav;
        d_->dav = nullptr;
        delete ctx.data();
    };
    if (d_->qthread) {
        if (ctx) QMetaObject::invokeMethod(ctx.data(), teardown, Qt::BlockingQueuedConnection);
        d_->qthread->quit();
        d_->qthread->wait();
        delete d_->qthread;
        d_->qthread = nullptr;
    } else if (d_->own.joinable()) {
        if (ctx)
            QMetaObject::invokeMethod(
                ctx.data(),
                [teardown] {
                    teardown();
                    QCoreApplication::quit();
                },
                Qt::QueuedConnection);
        d_->own.join();
    }
    log_line("core: stopped");
}

}  // namespace vq::core
