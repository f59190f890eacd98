#include "ffi/mesh_core_isolate.h"

#include <QThread>

#include <qcoro/qcorosignal.h>
#include <nlohmann/json.hpp>

namespace vq::app {

// Lives on the worker thread.
class MeshCoreIsolateWorker : public QObject {
  public:
    std::unique_ptr<MeshCoreBindings> bindings;

    // The answer for one request; a failing call becomes an answer, never the end of
    // the worker.
    QString serve(MeshCoreFn fn, const QString& input) {
        try {
            return bindings->call(fn, input);
        } catch (const std::exception& e) {
            nlohmann::ordered_json j = {{"ok", false}, {"error", e.what()}};
            return QString::fromStdString(
                j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        }
    }
};

class MeshCoreIsolate::Waiter : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
  signals:
    void answered(QString text);
};

MeshCoreIsolate::MeshCoreIsolate(std::chrono::milliseconds readyLimit, QObject* parent)
    : QObject(parent),
      readyLimit_(readyLimit),
      thread_(new QThread),
      worker_(new MeshCoreIsolateWorker) {
    thread_->setObjectName("vq-core-worker");
    worker_->moveToThread(thread_);
    QPointer<MeshCoreIsolate> self(this);
    auto* worker = worker_;
    connect(thread_, &QThread::started, worker, [self, worker] {
        try {
            worker->bindings = MeshCoreBindings::load();
        } catch (const std::exception& e) {
            // Never ready: every request still runs into the ready limit, and its error
            // says why.
            QMetaObject::invokeMethod(
                self.data(),
                [self, why = std::string(e.what())] {
                    if (self) self->loadFailure_ = why;
                },
                Qt::QueuedConnection);
            return;
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (!self) return;
                self->ready_ = true;
                emit self->workerReady();
            },
            Qt::QueuedConnection);
    });
    connect(thread_, &QThread::finished, worker, &QObject::deleteLater);
    thread_->start();
}

MeshCoreIsolate::~MeshCoreIsolate() {
    thread_->quit();
    thread_->wait();
    delete thread_;
}

void MeshCoreIsolate::onAnswer(quint64 id, const QString& text) {
    auto w = waiting_.take(id);
    if (w) emit w->answered(text);
}

QCoro::Task<QString> MeshCoreIsolate::dispatch(MeshCoreFn fn, QString input,
                                               std::optional<std::chrono::milliseconds> timeout) {
    const auto replyLimit = timeout.value_or(kDefaultLimit);
    if (!ready_) {
        auto got = co_await qCoro(this, &MeshCoreIsolate::workerReady, readyLimit_);
        if (!got && !ready_)
            throw CoreLibraryError(
                "core library worker not ready after " + std::to_string(readyLimit_.count()) +
                " ms" + (loadFailure_.empty() ? std::string() : " (" + loadFailure_ + ")"));
    }
    const quint64 id = nextId_++;
    auto* waiter = new Waiter(this);
    waiting_.insert(id, waiter);
    QPointer<MeshCoreIsolate> self(this);
    auto* worker = worker_;
    QMetaObject::invokeMethod(
        worker,
        [worker, self, id, fn, input] {
            QString text = worker->serve(fn, input);
            QMetaObject::invokeMethod(
                self.data(),
                [self, id, text] {
                    if (self) self->onAnswer(id, text);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    auto answer = co_await qCoro(waiter, &Waiter::answered, replyLimit);
    // The port is closed in every case: a late answer finds nobody.
    waiting_.remove(id);
    waiter->deleteLater();
    if (!answer)
        throw CoreLibraryError("core library call timed out after " +
                               std::to_string(replyLimit.count()) + " ms");
    co_return *answer;
}

QCoro::Task<QString> MeshCoreIsolate::signRelayServing(QString input) {
    auto dispatchTask = dispatch(MeshCoreFn::SignRelayServing, std::move(input));
    co_return co_await std::move(dispatchTask);
}

}  // namespace vq::app

#include "mesh_core_isolate.moc"
