#pragma once
// Reads the album search answer of the music-metadata web service and hands over one JSON object
// per album: "artist", "album", "albumart", "year", "genre", and the last track's "id" and "title".
#include <functional>

#include <json/value.h>

#include "xmlsp.h"

class cXmlGracenote : public XMLSP::Parser {
public:
    // Answers false to stop the parse.
    typedef std::function<bool(const Json::Value& album)> tAlbumCallback;

    cXmlGracenote();

    bool on_tag_open(XMLSP::string name, const XMLSP::tAttributeMap& attributes) override;
    bool on_text(XMLSP::string text) override;
    bool on_tag_close(XMLSP::string name) override;

    // False for a malformed document or when the callback stopped the parse; the albums handed
    // over before stay handed over.
    bool Parse(cIZKIStream* input, tAlbumCallback callback);
    bool ParseBytes(const char* data, size_t size, tAlbumCallback callback);

    // Where the reader stands in the document.
    enum eState : int {
        kOutside = 0,
        kResponses = 1,
        kResponse = 2,
        kRange = 3,
        kAlbum = 4,
        kTrack = 5,
    };
    // The field element open.
    enum eField : int {
        kNoField = 0,
        kCount = 1,
        kStart = 2,
        kEnd = 3,
        kAlbumId = 4,
        kArtist = 5,
        kAlbumTitle = 6,
        kUrl = 7,
        kDate = 8,
        kGenre = 9,
        kTrackNum = 10,
        kTrackId = 11,
        kTrackTitle = 12,
    };

private:
    // The state or field an element leads to from (state, field); used for opening and closing
    // tags alike, so a close leads back to where its element came from.
    static void Transition(int& state, int& field, const XMLSP::string& name);
    void Reset();

    int mState = kOutside;
    int mField = kNoField;
    Json::Value mAlbum;
    // The open field has had text already.
    bool mFieldText = false;
    tAlbumCallback mCallback;
    // Set once the callback answered false: the rest of the document is ignored.
    bool mStopped = false;
};
