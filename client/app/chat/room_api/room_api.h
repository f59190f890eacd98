#pragma once
// Every request of the room host's protocol (see wire.h).
#include "chat/room_api/ai.h"
#include "chat/room_api/files.h"
#include "chat/room_api/members.h"
#include "chat/room_api/stream.h"
#include "chat/room_api/threads.h"
#include "chat/room_api/wire.h"
