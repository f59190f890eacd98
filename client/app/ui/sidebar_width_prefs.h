#pragma once
// Width of the room sidebar in logical pixels, always within 180..480, kept in
// "sidebar_width_prefs.json" ({"width":300.0}). Dragging changes it live; it is saved
// only when the drag ends or a double click resets it (see VqResizeHandle).

#include <QString>

#include "ui/prefs_file.h"

namespace vq {

class SidebarWidthPrefs : public VqPrefs {
    Q_OBJECT
  public:
    static constexpr double kMin = 180.0;
    static constexpr double kMax = 480.0;
    static constexpr double kDefault = 240.0;

    explicit SidebarWidthPrefs(const QString& directory, QObject* parent = nullptr);
    static SidebarWidthPrefs& instance();

    double value() const { return value_; }

    // The first call reads the file; a stored number is clamped into range.
    void load();
    // Clamps and takes the width; does not save.
    void setWidth(double width);
    bool save();

  private:
    double value_ = kDefault;
};

}  // namespace vq
