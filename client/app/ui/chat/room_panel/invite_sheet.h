#pragma once
// The invite sheet of a room: issue an 8-digit code, show it with copy buttons (and the
// local-issue warning when the coordination server could not issue it), list the valid
// invites with their remaining time, copy and revoke them.

#include <QWidget>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ui/chat/room_panel/panel_backend.h"

class QVBoxLayout;

namespace vq::app {
class AppTime;
}

namespace vq::chat::panel {

class InviteSheet : public QWidget {
    Q_OBJECT
  public:
    InviteSheet(PanelBackend& backend, app::AppTime& time, QString roomId,
                std::function<void(const QString&)> snack, QWidget* parent = nullptr);
    ~InviteSheet() override;

    QCoro::Task<> create();
    QCoro::Task<> revoke(InviteView invite);
    QCoro::Task<> reload();
    void copy(const QString& text, const QString& label);
    // The row's Copy: the link, or the code when there is none.
    void copyRow(const InviteView& invite);

    const QList<InviteView>& invites() const { return invites_; }
    std::optional<InviteView> created() const { return created_; }
    bool busy() const { return busy_; }

  private:
    void rebuild();
    QWidget* createdCard(const InviteView& invite);
    QWidget* inviteRow(const InviteView& invite);

    PanelBackend& backend_;
    app::AppTime& time_;
    QString roomId_;
    std::function<void(const QString&)> snack_;
    QList<InviteView> invites_;
    std::optional<InviteView> created_;
    bool busy_ = false;
    QVBoxLayout* layout_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vq::chat::panel
