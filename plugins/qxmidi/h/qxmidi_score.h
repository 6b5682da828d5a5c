#pragma once
// Scores: melodies viewers write as text ("c44,d#58+,r2,..."), the notes read from them, the
// General MIDI instrument names and the song object the player plays.
#include <map>
#include <vector>

#include "zkobject.h"
#include "zkstring.h"

namespace qxmidi {

// A score longer than this is refused: one chat command could hold the output for minutes.
constexpr size_t kMaxScoreNotes = 256;

struct cNote {
    bool mRest = false;
    int32 mSemitone = 15;  // 0..11; 15 for a rest
    int32 mOctave = 0;
    uint32 mNote = 0;       // MIDI note number
    uint32 mVelocity = 32;  // 16 with "-", 64 with "+"
    uint32 mMs = 1000;      // how long it sounds (or the rest lasts)
};

// The wait of a duration number: 1 a whole note of 1000 ms, 2 a half, 4 a quarter...; kept
// within 16..1000 ms.
uint32 DurationMs(float duration);

// Reads one note text (case does not matter). False for texts that are no note: another first
// letter, an empty text, an octave that is no digit, a note above 127.
bool ReadNote(const cZKString& text, cNote& out);

// The score's pieces, split at every ","; no blanks removed.
std::vector<cZKString> SplitScore(const cZKString& score);

// The 128 General MIDI instrument names in program order.
extern const char* const kInstrumentNames[128];

// HashString of a lower-case name to its program number.
class cInstruments {
public:
    cInstruments();
    // The program of a name (any case), else the number when it is at most 127, else 0.
    uint32 Find(const cZKString& text) const;
    size_t Size() const { return mByHash.size(); }

private:
    std::map<uint32, uint32> mByHash;
};

}  // namespace qxmidi

// One melody to play: its instrument and its note texts in playing order.
class cMidiSong : public tKnown<cIObject> {
public:
    int32 mInstrument = 0;
    std::vector<cZKString> mNotes;
};
