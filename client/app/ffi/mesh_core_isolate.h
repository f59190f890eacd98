#pragma once
// MeshCoreIsolate: the long-lived worker thread that runs the core library's calls
// that may block (identity, relay-serving proof) away from the event loop. Requests
// and answers are messages (texts); the worker shares no memory with the loop.
//
// Flow: the worker opens the library when it starts and reports ready; a request waits
// at most 15 s for that, then is queued to the worker, which serves one request at a
// time in arrival order and answers with the result text. The caller waits for its
// answer at most the reply time-out (15 s unless given); an answer that comes later
// finds nobody waiting and is dropped. A library call that fails in the worker answers
// {"ok":false,"error":...} for that request and the worker goes on serving.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "ffi/mesh_core_bindings.h"

class QThread;

namespace vq::app {

class MeshCoreIsolateWorker;

class MeshCoreIsolate : public QObject {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds kDefaultLimit{15'000};

    // Starts the worker at once. `readyLimit` stays 15 s outside tests.
    explicit MeshCoreIsolate(std::chrono::milliseconds readyLimit = kDefaultLimit,
                             QObject* parent = nullptr);
    ~MeshCoreIsolate() override;

    // Throws CoreLibraryError when the worker is not ready in time or the answer is late.
    QCoro::Task<QString> dispatch(MeshCoreFn fn, QString input,
                                  std::optional<std::chrono::milliseconds> timeout = {});
    QCoro::Task<QString> signRelayServing(QString input);

    bool isReady() const { return ready_; }

  signals:
    void workerReady();

  private:
    class Waiter;
    void onAnswer(quint64 id, const QString& text);

    std::chrono::milliseconds readyLimit_;
    QThread* thread_;
    MeshCoreIsolateWorker* worker_;
    bool ready_ = false;
    std::string loadFailure_;  // why the worker could not open the library
    quint64 nextId_ = 1;
    QHash<quint64, QPointer<Waiter>> waiting_;
};

}  // namespace vq::app
