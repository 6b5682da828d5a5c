#pragma once
// What the music plugin's source files share.
#include <string>

#include "zkstring.h"

namespace qxmusic {

// The websocket protocol of the dashboard clients, "ChirpadooWS".
cZKString Protocol();
// A YouTube video id as the player takes it: 11 characters of [A-Za-z0-9_-].
bool IsVideoId(const std::string& id);

}  // namespace qxmusic
