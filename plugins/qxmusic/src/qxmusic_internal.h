#pragma once
// What the music plugin's source files share.
#include <string>
#include <vector>

#include "zkstring.h"

class cIConfig;
class cQXMusic_Song;

namespace qxmusic {

// The websocket protocol of the dashboard clients, "ChirpadooWS".
cZKString Protocol();
// A YouTube video id as the player takes it: 11 characters of [A-Za-z0-9_-].
bool IsVideoId(const std::string& id);
// The longest local file name a song takes: a sound's name holds no more.
constexpr size_t kMaxLocalPath = 255;
// The music folders in effect (the program's setting, or the user's Music folder).
std::vector<std::string> MusicFolderRoots();
// True when the absolute path resolves (links followed) to a folder (with `file` a regular file)
// inside one of the roots.
// The tags the audio service read from a song's file (title, artist, album, year, duration in
// milliseconds) into the song; a tag the file lacks keeps the song's value.
void ApplyTags(cQXMusic_Song& song, cIConfig& tags);
bool InsideFolders(const std::string& path, const std::vector<std::string>& roots, bool file = false);

}  // namespace qxmusic
