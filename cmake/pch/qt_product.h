// The desktop side's own code (not its tests): the standard library, Qt's modules and the
// QCoro awaits it uses, and the JSON library, compiled once per build tree into a
// precompiled header (cmake/VqPch.cmake). Only headers that change no meaning by being
// read early belong here; a source still includes what it uses (the g++ trees compile
// without this).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QtConcurrent>
#include <QtCore>
#include <QtGui>
#include <QtNetwork>
#include <QtWidgets>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>
#include <nlohmann/json.hpp>
