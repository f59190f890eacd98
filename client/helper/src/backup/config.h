#pragma once
// The backup configuration record; its file and scan members are defined here, in the
// daemon's backup code (config.cpp, config_file.cpp).
#include "vq/schema/backup_config.h"
