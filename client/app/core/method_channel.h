#pragma once
// Named channels through which the runner calls into the application by method name,
// in process and on the event loop. A channel answers an unknown method (or one without
// a handler) with a null value.
#include <QHash>
#include <QString>
#include <QVariant>

#include <functional>

namespace vq::app {

// The runner reports network-path changes here with the method "networkChanged".
inline constexpr const char* kNetChannel = "com.corvane.flutter_app/net";

class MethodChannel {
  public:
    using Handler = std::function<QVariant(const QVariant& arguments)>;

    // The channel of that name, created on first use; it lives as long as the process.
    static MethodChannel& named(const QString& name);

    // Replaces the handler of `method`; an empty handler removes it.
    void setHandler(const QString& method, Handler handler);
    QVariant invokeMethod(const QString& method, const QVariant& arguments = {}) const;

  private:
    QHash<QString, Handler> handlers_;
};

}  // namespace vq::app
