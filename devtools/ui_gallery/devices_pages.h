#pragma once
// The devices, connect and settings pages of the gallery: the devices view wide and
// narrow (an exit in use, the gate, a new-share notice, an adapter error), the connect
// landing idle, pending, active and failed, the drawer's connect button, the narrow
// sidebar's connection footer, and the settings view with its font controls open, from
// an in-memory account.

#include <QString>
#include <QStringList>

namespace gallery {

// Writes DIR/{devices,connect,settings}-<page>-<palette>-<lang>.png for the active palette
// and the current language; the files written, empty when one failed.
QStringList renderDevicesPages(const QString& dir, const QString& palette, const QString& lang);

}  // namespace gallery
