// Score texts, their notes and the instrument names.
#include "qxmidi_score.h"

#include "assetkey.h"

namespace qxmidi {

const char* const kInstrumentNames[128] = {
    "acoustic grand piano", "bright acoustic piano", "electric grand piano", "honky-tonk piano", "rhodes piano",
    "chorused piano", "harpsichord", "clavinet", "celesta", "glockenspiel", "music box", "vibraphone", "marimba",
    "xylophone", "tubular bells", "dulcimer", "hammond organ", "percussive organ", "rock organ", "church organ",
    "reed organ", "accordion", "harmonica", "tango accordion", "acoustic guitar (nylon)", "acoustic guitar (steel)",
    "electric guitar (jazz)", "electric guitar (clean)", "electric guitar (muted)", "overdriven guitar",
    "distortion guitar", "guitar harmonics", "acoustic bass", "electric bass (fingered)", "electric bass (picked)",
    "fretless bass", "slap bass 1", "slap bass 2", "synth bass 1", "synth bass 2", "violin", "viola", "cello",
    "contrabass", "tremolo strings", "pizzicato strings", "orchestral harp", "timpani", "string ensemble 1",
    "string ensemble 2", "synth strings 1", "synth strings 2", "choir aahs", "voice oohs", "synth voice",
    "orchestra hit", "trumpet", "trombone", "tuba", "muted trumpet", "french horn", "brass section", "synth brass 1",
    "synth brass 2", "soprano sax", "alto sax", "tenor sax", "baritone sax", "oboe", "english horn", "bassoon",
    "clarinet", "piccolo", "flute", "recorder", "pan flute", "bottle blow", "shakuhachi", "whistle", "ocarina",
    "lead 1 (square)", "lead 2 (sawtooth)", "lead 3 (calliope)", "lead 4 (chiff)", "lead 5 (charang)",
    "lead 6 (voice)", "lead 7 (fifths)", "lead 8 (bass + lead)", "pad 1 (new age)", "pad 2 (warm)",
    "pad 3 (polysynth)", "pad 4 (choir)", "pad 5 (bowed)", "pad 6 (metallic)", "pad 7 (halo)", "pad 8 (sweep)",
    "fx 1 (rain)", "fx 2 (soundtrack)", "fx 3 (crystal)", "fx 4 (atmosphere)", "fx 5 (brightness)",
    "fx 6 (goblins)", "fx 7 (echoes, drops)", "fx 8 (sci-fi, star theme)", "sitar", "banjo", "shamisen", "koto",
    "kalimba", "bag pipe", "fiddle", "shanai", "tinkle bell", "agogo", "steel drums", "woodblock", "taiko drum",
    "melodic tom", "synth drum", "reverse cymbal", "guitar fret noise", "breath noise", "seashore", "bird tweet",
    "telephone ring", "helicopter", "applause", "gunshot",
};

uint32 DurationMs(float d) {
    if (d < 1.0f) d = d == 0.0f ? 1.0f : d * 10.0f;
    float ms = 1000.0f / d;
    if (ms > 1000.0f) ms = 1000.0f;
    if (ms < 16.0f) ms = 16.0f;
    return static_cast<uint32>(ms);
}

bool ReadNote(const cZKString& original, cNote& out) {
    const cZKString text = original.ToLower();
    const char* s = text.GetString();
    const size_t n = text.Length();
    if (n == 0) return false;
    out = cNote();
    if (s[0] == 'r') {
        out.mRest = true;
        out.mMs = DurationMs(cZKString(s + 1, n - 1).ToFloat());
        return true;
    }
    static const int32 kSemitones[7] = {9, 11, 0, 2, 4, 5, 7};  // a..g
    if (s[0] < 'a' || s[0] > 'g') return false;
    int32 semitone = kSemitones[s[0] - 'a'];
    size_t i = 1;
    if (i < n && s[i] == '#') {
        ++semitone;
        ++i;
    }
    if (i >= n || s[i] < '0' || s[i] > '9') return false;
    const int32 octave = s[i] - '0';
    ++i;
    size_t end = n;
    if (end > i && (s[end - 1] == '-' || s[end - 1] == '+')) {
        out.mVelocity = s[end - 1] == '-' ? 16 : 64;
        --end;
    }
    const uint32 note = uint32(24 + 12 * octave + semitone);
    if (note > 127) return false;
    out.mSemitone = semitone;
    out.mOctave = octave;
    out.mNote = note;
    out.mMs = DurationMs(cZKString(s + i, end - i).ToFloat());
    return true;
}

std::vector<cZKString> SplitScore(const cZKString& score) {
    std::vector<cZKString> pieces;
    score.Split(pieces, cZKString(","));
    return pieces;
}

cInstruments::cInstruments() {
    for (uint32 i = 0; i < 128; ++i) {
        const char* name = kInstrumentNames[i];
        mByHash[HashString(name, std::char_traits<char>::length(name))] = i;
    }
}

uint32 cInstruments::Find(const cZKString& text) const {
    const cZKString lower = text.ToLower();
    const auto it = mByHash.find(HashString(lower.GetString(), lower.Length()));
    if (it != mByHash.end()) return it->second;
    const uint32 number = text.ToUint32();
    return number <= 127 ? number : 0;
}

}  // namespace qxmidi
