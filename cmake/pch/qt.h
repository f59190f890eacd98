// The test programs that link Qt: the common headers and Qt's modules, QCoro's awaits that
// the tests use, compiled once per build tree (cmake/VqPch.cmake).
#pragma once

#include "base.h"

#include <QtConcurrent>
#include <QtCore>
#include <QtGui>
#include <QtNetwork>
#include <QtTest>
#include <QtWidgets>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "qt_testutil.h"
