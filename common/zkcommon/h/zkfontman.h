#pragma once
// The font manager: a service that loads the bitmap font of the configured language from the
// font database "./fe/fonts/db_1_fonts.db", stores the language's reading direction in the
// configuration ("languageReadDirection") and keeps one loaded font per font type.
//
// The program creates no font manager: the record database and the graphics manager it needs
// are provided by nothing here. Without them it initialises with no fonts.
#include <vector>

#include "zkfont.h"
#include "zkmemory.h"
#include "zkservice.h"

class cIZKFontMan : public cIZKService {
public:
    static constexpr uint32 kIID = kIID_cIZKFontMan;
    // The language record of the font database with that key; the caller receives one reference.
    virtual bool GetLanguageRecord(uint32 recordKey, cIZKDBRecord** out) = 0;
    // Loads the font of a language given by its LCID.
    virtual bool LoadLanguage(uint32 language) = 0;
    // The loaded font of that type, with a reference; false (out null) when none.
    virtual bool GetFont(uint32 fontType, cIZKFont** out) = 0;
};

class cZKFontMan : public tRefCounted<cIZKFontMan> {
public:
    static constexpr uint32 kClassId = 250;

    // Field ids of a language record.
    static constexpr uint32 kFieldFontId = 0xDBB706F4;
    static constexpr uint32 kFieldReadDirection = 0xBB4B9E6D;
    static constexpr uint32 kFieldFontType = 0xA59B0449;
    static constexpr uint32 kFieldFontGlyphDBId = 0x49B1CFDE;
    static constexpr uint32 kFieldFontTextureId = 0x7B962D65;

    cZKFontMan();
    ~cZKFontMan() override;
    cZKFontMan(const cZKFontMan&) = delete;
    cZKFontMan& operator=(const cZKFontMan&) = delete;

    // Answers 1, 54 and 249.
    bool QueryInterface(uint32 iid, void** out) override;

    // cIZKService. Init loads the font database and the configured language once and always
    // succeeds; Shutdown releases the fonts and closes the database.
    bool Init() override;
    bool PostInit() override { return true; }
    bool Shutdown() override;
    int32 OnTick(uint32, float&) override { return 0; }
    int32 OnPostTick(uint32, float&) override { return 0; }
    int32 OnIdle(uint32, float&) override { return 0; }
    uint32 GetPriority() override { return 10; }
    uint32 GetTickPriority() override { return 7; }
    const char* GetName() override { return "cZKFontMan"; }
    void SetRegistered(bool value) override { mRegistered = value; }
    bool IsRegistered() override { return mRegistered; }

    bool GetLanguageRecord(uint32 recordKey, cIZKDBRecord** out) override;
    bool LoadLanguage(uint32 language) override;
    bool GetFont(uint32 fontType, cIZKFont** out) override;

    // Appends the font unless one of that type is loaded (false then).
    bool AddFont(uint32 fontType, cIZKFont* font);
    // Takes the font out of the list; false when it is not there.
    bool RemoveFont(cIZKFont* font);

    bool IsInitialised() const { return mInitialised; }
    size_t GetFontCount() const { return mFonts.size(); }

private:
    void ReleaseFonts();

    bool mInitialised = false;
    bool mRegistered = false;
    tAutoRefCount<cIZKRecordDB> mFontDB;
    std::vector<tAutoRefCount<cIZKFont>, cNewZKSTLAllocator<tAutoRefCount<cIZKFont>>> mFonts;
};

// The common factory's creator of class 250: a manager with count 0, or null.
cIObject* CreateZKFontMan();
