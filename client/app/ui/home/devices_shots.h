#pragma once
// The devices view rendered offscreen from live state, for tools without a window (the
// headless app core's --shots): after each change of the backend, at most once a
// second, the view is drawn into <dir>/devices.png and `written` hears the path.
//
//   DevicesShots shots(backend, "/tmp/shots", [](const QString& path) { print(path); });

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace vq::home {

class DevicesBackend;
class DevicesSection;

class DevicesShots : public QObject {
    Q_OBJECT
  public:
    DevicesShots(std::shared_ptr<DevicesBackend> backend, QString dir,
                 std::function<void(const QString& path)> written, QObject* parent = nullptr);
    ~DevicesShots() override;

  private:
    void schedule();
    void render();

    std::shared_ptr<DevicesBackend> backend_;
    QString dir_;
    std::function<void(const QString&)> written_;
    std::unique_ptr<QWidget> window_;
    DevicesSection* view_;
    bool queued_ = false;
};

}  // namespace vq::home
