#pragma once
// The development server's certificates: a CA made once and kept in the data
// directory (clients trust it through CORVANE_COORD_CA), and a leaf for the addresses
// the server listens on, made at every start.
#include <QHostAddress>
#include <QList>
#include <QSslConfiguration>
#include <QString>

namespace coord {

// Writes ca.pem/ca.key (first start) and leaf.pem/leaf.key into `dir`.
bool prepareTls(const QString& dir, const QList<QHostAddress>& addresses, QSslConfiguration* out,
                QString* error);

}  // namespace coord
