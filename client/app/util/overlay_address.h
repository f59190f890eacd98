#pragma once
// Addresses of devices on the overlay network, from their virtual id (vid). Every part
// of the app that reaches another device uses these, so the texts match everywhere.
#include <QString>

namespace vq::app {

inline constexpr quint16 kSharePort = 9800;

// "100.A.B.C" from the low 22 bits of the vid.
QString overlayAddressFor(qint64 vid);
// "fd2f:9c0a:71e4:0:" and the vid's four 16-bit groups, lowercase hex, 8 groups.
QString ulaForVid(qint64 vid);
// The longest run (the first of equals) of two or more zero groups becomes "::";
// anything that is not 8 hex groups comes back unchanged.
QString compressIpv6(const QString& text);
QString ulaDisplayForVid(qint64 vid);
QString u32ToDottedIpv4(quint32 n);
bool isIpv6Literal(const QString& host);
// "host:9800", or "[host]:9800" for an IPv6 literal.
QString hostAuthority(const QString& host);

}  // namespace vq::app
