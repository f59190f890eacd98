// What nearly every test program reads first, compiled once per build tree into a
// precompiled header that the programs include ahead of their sources
// (cmake/VqPch.cmake). Only headers that change no meaning by being read early belong
// here; a source still includes what it uses (the g++ trees compile without this).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil.h"
