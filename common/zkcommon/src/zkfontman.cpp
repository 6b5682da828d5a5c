/*
 * Keeps one font per font type and loads the one a language needs. Init opens the font database,
 * takes the language from the configuration and calls LoadLanguage, which finds the language's
 * record and reads from it the ids a font is set up with. A font already loaded for that type is
 * kept or set up anew in place, so those who hold it stay with the same object; otherwise a new
 * one is created and added.
 */
#include "zkfontman.h"

#include "assetkey.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zkkeys.h"
#include "zklanguageman.h"
#include "zklog.h"
#include "zkprocess.h"

namespace {

cIFramework* TheFramework() {
    cIZKCOM* com = ZKProcessSingleton();
    return com != nullptr ? com->Framework() : nullptr;
}

}  // namespace

cIObject* CreateZKFontMan() {
    cZKFontMan* manager = new ZK_NEW(kMemFont, "cZKFontMan") cZKFontMan();
    return manager != nullptr ? static_cast<cIZKFontMan*>(manager) : nullptr;
}

cZKFontMan::cZKFontMan() = default;

cZKFontMan::~cZKFontMan() {
    ZKLog(6, kLogINIT, "cZKFontMan destroy");
    ReleaseFonts();
    ZKLog(6, kLogINIT, "cZKFontMan destroyed");
}

bool cZKFontMan::QueryInterface(uint32 iid, void** out) {
    if (out == nullptr) return false;
    switch (iid) {
        case kIID_cIObject:
            return ZKAnswer(this, static_cast<cIObject*>(this), out);
        case kIID_cIZKService:
            return ZKAnswer(this, static_cast<cIZKService*>(this), out);
        case kIID_cIZKFontMan:
            return ZKAnswer(this, static_cast<cIZKFontMan*>(this), out);
        default:
            *out = nullptr;
            return false;
    }
}

// Succeeds even when the font database cannot be opened: the manager then has no fonts and
// GetLanguageRecord answers false. Calling Init again does not retry until Shutdown has cleared
// the flag.
bool cZKFontMan::Init() {
    if (mInitialised) return true;
    cIFramework* framework = TheFramework();
    tAutoRefCount<cIZKRecordDB> db;
    if (framework != nullptr && framework->CreateObject(kCID_cZKRecordDB, kIID_cIZKRecordDB, &db, __FILE__, __LINE__) &&
        db.Get() != nullptr && db->Open(cAssetKey::FromText("./fe/fonts/db_1_fonts.db"))) {
        mFontDB = db.Get();
        cIConfig* config = framework->GetConfig();
        const uint32 language = config != nullptr ? config->GetUint32(kKey_language, 0) : 0;
        // No language has record key 0, so the second attempt asks for the first row of the
        // language table, 4105.
        if (!LoadLanguage(language)) LoadLanguage(ZKLanguage::GetLanguageByRecordKey(0));
    }
    mInitialised = true;
    return true;
}

bool cZKFontMan::Shutdown() {
    if (!mInitialised) return true;
    ReleaseFonts();
    if (mFontDB.Get() != nullptr) mFontDB->Close();
    mFontDB.Release();
    mInitialised = false;
    return true;
}

void cZKFontMan::ReleaseFonts() { mFonts.clear(); }

bool cZKFontMan::GetLanguageRecord(uint32 recordKey, cIZKDBRecord** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    if (mFontDB.Get() == nullptr) return false;
    cAssetKey key;
    key.SetId(recordKey);
    return mFontDB->FindRecord(key, out) && *out != nullptr;
}

// A language id without a row of its own gets the first row's record key from GetRecordKey, so it
// loads that row's font instead of failing.
bool cZKFontMan::LoadLanguage(uint32 language) {
    tAutoRefCount<cIZKDBRecord> record;
    if (!GetLanguageRecord(ZKLanguage::GetRecordKey(language), record.GetAddress())) return false;

    uint32 fontId = 0, readDirection = 0, fontType = 0, fontGlyphDBId = 0, fontTextureId = 0;
    record->ReadUint32(kFieldFontId, &fontId);
    record->ReadUint32(kFieldReadDirection, &readDirection);
    // The direction is stored before the early return below, because two languages may share a
    // font and still read in different directions.
    cIFramework* framework = TheFramework();
    if (cIConfig* config = framework != nullptr ? framework->GetConfig() : nullptr)
        config->SetUint32(kKey_languageReadDirection, readDirection);
    record->ReadUint32(kFieldFontType, &fontType);
    record->ReadUint32(kFieldFontGlyphDBId, &fontGlyphDBId);
    record->ReadUint32(kFieldFontTextureId, &fontTextureId);

    tAutoRefCount<cIZKFont> font;
    const bool reused = GetFont(fontType, font.GetAddress());
    if (reused) {
        if (font->GetId() == fontId) return true;
        // cZKFont::Init refuses a font that is still set up, so it has to be shut down first.
        font->Shutdown();
    } else if (framework == nullptr ||
               !framework->CreateObject(cZKFont::kClassId, kIID_cIZKFont, &font, __FILE__, __LINE__) ||
               font.Get() == nullptr) {
        return false;
    }
    if (!font->Init(fontId, fontType, fontGlyphDBId, fontTextureId)) {
        // A font that could not be set up again is not left behind as if it were loaded.
        if (reused) RemoveFont(font.Get());
        return false;
    }
    // For a reused font this changes nothing: AddFont finds its type in the list and returns
    // false.
    AddFont(fontType, font.Get());
    return true;
}

// The font is handed out through QueryInterface, and the callers here receive it in a
// tAutoRefCount. *out is null whenever no font has the type.
bool cZKFontMan::GetFont(uint32 fontType, cIZKFont** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    for (const tAutoRefCount<cIZKFont>& font : mFonts)
        if (font->GetType() == fontType) return font->QueryInterface(kIID_cIZKFont, reinterpret_cast<void**>(out));
    return false;
}

// The first font of a type stays: a second one is refused, not swapped in.
bool cZKFontMan::AddFont(uint32 fontType, cIZKFont* font) {
    if (font == nullptr) return false;
    tAutoRefCount<cIZKFont> loaded;
    if (GetFont(fontType, loaded.GetAddress())) return false;
    mFonts.push_back(tAutoRefCount<cIZKFont>(font));
    return true;
}

bool cZKFontMan::RemoveFont(cIZKFont* font) {
    for (auto it = mFonts.begin(); it != mFonts.end(); ++it) {
        if (it->Get() == font) {
            // The erase invalidates the iterator, so the loop must end here.
            mFonts.erase(it);
            return true;
        }
    }
    return false;
}
