#include "qxxmlgracenote.h"

#include <cctype>
#include <cstring>

#include "zklog.h"

namespace {

struct cTransition {
    int mState;
    const char* mName;
    int mNewState;  // -1: the element is a field
    int mField;
};

// (state, lower-case element) -> new state or field; any other pair changes nothing.
const cTransition kTransitions[] = {
    {cXmlGracenote::kOutside, "responses", cXmlGracenote::kResponses, 0},
    {cXmlGracenote::kResponses, "response", cXmlGracenote::kResponse, 0},
    {cXmlGracenote::kResponses, "responses", cXmlGracenote::kOutside, 0},
    {cXmlGracenote::kResponse, "range", cXmlGracenote::kRange, 0},
    {cXmlGracenote::kResponse, "album", cXmlGracenote::kAlbum, 0},
    {cXmlGracenote::kResponse, "response", cXmlGracenote::kResponses, 0},
    {cXmlGracenote::kRange, "range", cXmlGracenote::kResponse, 0},
    {cXmlGracenote::kRange, "count", -1, cXmlGracenote::kCount},
    {cXmlGracenote::kRange, "start", -1, cXmlGracenote::kStart},
    {cXmlGracenote::kRange, "end", -1, cXmlGracenote::kEnd},
    {cXmlGracenote::kAlbum, "track", cXmlGracenote::kTrack, 0},
    {cXmlGracenote::kAlbum, "album", cXmlGracenote::kResponse, 0},
    {cXmlGracenote::kAlbum, "gn_id", -1, cXmlGracenote::kAlbumId},
    {cXmlGracenote::kAlbum, "artist", -1, cXmlGracenote::kArtist},
    {cXmlGracenote::kAlbum, "title", -1, cXmlGracenote::kAlbumTitle},
    {cXmlGracenote::kAlbum, "url", -1, cXmlGracenote::kUrl},
    {cXmlGracenote::kAlbum, "date", -1, cXmlGracenote::kDate},
    {cXmlGracenote::kAlbum, "genre", -1, cXmlGracenote::kGenre},
    {cXmlGracenote::kTrack, "track", cXmlGracenote::kAlbum, 0},
    {cXmlGracenote::kTrack, "track_num", -1, cXmlGracenote::kTrackNum},
    {cXmlGracenote::kTrack, "gn_id", -1, cXmlGracenote::kTrackId},
    {cXmlGracenote::kTrack, "title", -1, cXmlGracenote::kTrackTitle},
};

// The album member a field's text goes to; null for the fields not kept.
const char* MemberOf(int field) {
    switch (field) {
        case cXmlGracenote::kArtist: return "artist";
        case cXmlGracenote::kAlbumTitle: return "album";
        case cXmlGracenote::kUrl: return "albumart";
        case cXmlGracenote::kDate: return "year";
        case cXmlGracenote::kGenre: return "genre";
        case cXmlGracenote::kTrackId: return "id";
        case cXmlGracenote::kTrackTitle: return "title";
        default: return nullptr;
    }
}

// The name in lower case into `out`; false when it is longer than any name of the table.
bool Lower(const XMLSP::string& name, char (&out)[16]) {
    if (name.size() >= sizeof out) return false;
    for (size_t i = 0; i < name.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    out[name.size()] = '\0';
    return true;
}

}  // namespace

cXmlGracenote::cXmlGracenote() {}

void cXmlGracenote::Transition(int& state, int& field, const XMLSP::string& name) {
    char lower[16];
    if (!Lower(name, lower)) return;
    for (const cTransition& t : kTransitions) {
        if (t.mState != state || std::strcmp(lower, t.mName) != 0) continue;
        if (t.mNewState < 0)
            field = t.mField;
        else
            state = t.mNewState;
        return;
    }
}

bool cXmlGracenote::on_tag_open(XMLSP::string name, const XMLSP::tAttributeMap&) {
    if (mStopped) return true;
    int before = mState;
    Transition(mState, mField, name);
    // Each album starts empty, so one album's members never show up in the next.
    if (mState == kAlbum && before == kResponse) mAlbum = Json::Value(Json::objectValue);
    mFieldText = false;
    return true;
}

bool cXmlGracenote::on_text(XMLSP::string text) {
    if (mStopped) return true;
    const char* member = MemberOf(mField);
    if (!member) return true;
    // A field's text may arrive in pieces (plain text beside a CDATA section): join them. The
    // first piece replaces the value, so a repeated element keeps only the last one's text.
    std::string piece(text.data(), text.size());
    mAlbum[member] = mFieldText ? mAlbum[member].asString() + piece : piece;
    mFieldText = true;
    return true;
}

bool cXmlGracenote::on_tag_close(XMLSP::string name) {
    if (mStopped) return true;
    int state = mState;
    int field = mField;
    Transition(state, field, name);
    if (field != mField)
        ZKLog(3, kLogNETW, "cXmlGracenote - corrupt xml: </%s> does not close the open element",
              name.c_str());
    mField = kNoField;
    mFieldText = false;
    if (state == mState) return true;
    if (mState == kAlbum) {
        mState = kResponse;
        if (mCallback && !mCallback(mAlbum)) mStopped = true;
        return !mStopped;
    }
    mState = state;
    return true;
}

void cXmlGracenote::Reset() {
    mState = kOutside;
    mField = kNoField;
    mFieldText = false;
    mAlbum = Json::Value(Json::objectValue);
    mStopped = false;
}

bool cXmlGracenote::Parse(cIZKIStream* input, tAlbumCallback callback) {
    Reset();
    mCallback = std::move(callback);
    bool ok = XMLSP::Parser::Parse(input);
    mCallback = nullptr;
    return ok && !mStopped;
}

bool cXmlGracenote::ParseBytes(const char* data, size_t size, tAlbumCallback callback) {
    Reset();
    mCallback = std::move(callback);
    bool ok = XMLSP::Parser::ParseBytes(data, size);
    mCallback = nullptr;
    return ok && !mStopped;
}
