// Score texts, their notes and durations, and the instrument names.
#include <gtest/gtest.h>

#include "qxmidi_score.h"

using namespace qxmidi;

namespace {

// The first digit after the letter is the octave and the number after it divides 1000 ms. "d#58+"
// gives (5 + 2) * 12 + 3 = 87 and 1000 / 8 = 125 ms, and its plus raises the velocity from 32 to
// 64, where the minus of "b29-" lowers it to 16. In "c316" the 62.5 ms are cut to 62.
TEST(MidiScore, NoteTextsReadAsNoteVelocityAndWait) {
    const struct {
        const char* text;
        bool rest;
        uint32 note, velocity, ms;
    } cases[] = {
        {"c44", false, 72, 32, 250},  {"d#58+", false, 87, 64, 125}, {"b29-", false, 59, 16, 111},
        {"r2", true, 0, 32, 500},     {"a3", false, 69, 32, 1000},   {"c4x", false, 72, 32, 1000},
        {"g30.5", false, 67, 32, 200}, {"e4100", false, 76, 32, 16},  {"c4-5", false, 72, 32, 16},
        {"D#4", false, 75, 32, 1000}, {"d#4", false, 75, 32, 1000},  {"c316", false, 60, 32, 62},
        {"r4+", true, 0, 32, 1000},   {"c34", false, 60, 32, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        cNote n;
        ASSERT_TRUE(ReadNote(cZKString(c.text), n));
        EXPECT_EQ(n.mRest, c.rest);
        // The 0 in the note column of a rest is only a filler, so it is not compared.
        if (!c.rest) {
            EXPECT_EQ(n.mNote, c.note);
        }
        EXPECT_EQ(n.mVelocity, c.velocity);
        EXPECT_EQ(n.mMs, c.ms);
    }
    cNote rest;
    ASSERT_TRUE(ReadNote(cZKString("r2"), rest));
    EXPECT_EQ(rest.mSemitone, 15);
    // No note: another letter, nothing, no octave, an octave that is no digit, a note above 127.
    for (const char* skipped : {"", "x4", "c", "ca4", "g94", " c4", "#4"}) {
        cNote n;
        EXPECT_FALSE(ReadNote(cZKString(skipped), n)) << '"' << skipped << '"';
    }
    EXPECT_EQ(DurationMs(0.0f), 1000u);
    EXPECT_EQ(DurationMs(1.0f), 1000u);
    EXPECT_EQ(DurationMs(16.0f), 62u);
    EXPECT_EQ(DurationMs(62.5f), 16u);
}

TEST(MidiScore, ScoresSplitAtEveryComma) {
    EXPECT_TRUE(SplitScore(cZKString("")).empty());
    EXPECT_EQ(SplitScore(cZKString("c4,,d4,")).size(), 3u) << "an empty piece between, none at the end";
    EXPECT_EQ(SplitScore(cZKString(",c4")).size(), 2u);
    // The space after the comma stays in the piece. ReadNote refuses " c4" above, so a score
    // written with spaces loses those notes.
    EXPECT_STREQ(SplitScore(cZKString("c4, d4"))[1].GetString(), " d4");
}

// A name matches in any letter case and may hold a comma itself. Unknown names, the empty text and
// numbers above 127 fall back to program 0.
TEST(MidiScore, InstrumentsByNameOrNumber) {
    cInstruments instruments;
    EXPECT_EQ(instruments.Size(), 128u);
    const struct {
        const char* text;
        uint32 program;
    } cases[] = {{"Violin", 40}, {"violin", 40}, {"40", 40}, {"300", 0}, {"kazoo", 0}, {"", 0},
                 {"acoustic grand piano", 0}, {"Gunshot", 127}, {"127", 127}, {"128", 0},
                 {"fx 8 (sci-fi, star theme)", 103}};
    for (const auto& c : cases) EXPECT_EQ(instruments.Find(cZKString(c.text)), c.program) << c.text;
}

}  // namespace
