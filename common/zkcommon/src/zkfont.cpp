/*
 * Builds a font whose glyphs are rectangles of one texture. Init opens the glyph database and
 * LoadGlyphs joins its records with the texture's size to fill a table of ref-counted glyphs
 * indexed by character code. GetGlyph answers from that table until Shutdown closes the database
 * and empties it. A missing graphics manager or texture does not fail Init: the font is then set
 * up, but LoadGlyphs has added nothing to it.
 */
#include "zkfont.h"

#include "zkassert.h"
#include "zkframework.h"
#include "zkprocess.h"

namespace {

// A key that names something by its bare id.
cAssetKey KeyOfId(uint32 id) {
    cAssetKey key;
    key.SetId(id);
    return key;
}

}  // namespace

cIObject* CreateZKFont() {
    cZKFont* font = new ZK_NEW(kMemFont, "cZKFont") cZKFont();
    return font != nullptr ? static_cast<cIZKFont*>(font) : nullptr;
}

cZKFont::cZKFont() = default;

cZKFont::~cZKFont() { Shutdown(); }

// The ids are stored before the database is opened, and mInitialised is set last. After a failed
// open the font therefore still accepts another Init.
bool cZKFont::Init(uint32 fontId, uint32 fontType, uint32 fontGlyphDBId, uint32 fontTextureId) {
    // A font that is set up keeps its ids until it is shut down.
    if (mInitialised) return false;
    mFontId = fontId;
    mFontType = fontType;
    mFontGlyphDBId = fontGlyphDBId;
    mFontTextureId = fontTextureId;

    cIFramework* framework = ZKProcessFramework();
    tAutoRefCount<cIZKRecordDB> db;
    if (framework == nullptr ||
        !framework->CreateObject(kCID_cZKRecordDB, kIID_cIZKRecordDB, &db, __FILE__, __LINE__) || db.Get() == nullptr)
        return false;
    if (!db->Open(KeyOfId(fontGlyphDBId))) return false;
    // The member's reference keeps the database alive once the local one ends with this function.
    mGlyphDB = db.Get();
    LoadGlyphs();
    mInitialised = true;
    return true;
}

bool cZKFont::Shutdown() {
    // mGlyphDB is set just before mInitialised, so a font whose Init failed has no database to
    // close here. The same test lets the destructor follow an explicit Shutdown.
    if (!mInitialised) return true;
    if (mGlyphDB.Get() != nullptr) mGlyphDB->Close();
    mGlyphDB.Release();
    ClearGlyphs();
    mInitialised = false;
    return true;
}

// The glyph is lent without a reference of its own: it lives as long as the table or another
// holder keeps it. A code past the table and an empty slot both give null and false.
bool cZKFont::GetGlyph(uint32 character, cZKGlyph** out) {
    if (out == nullptr) return false;
    *out = character < kGlyphCount ? mGlyphs[character].Get() : nullptr;
    return *out != nullptr;
}

// A code past the table is ignored. A second glyph for the same code replaces the first, so the
// last record wins.
void cZKFont::SetGlyph(uint32 character, cZKGlyph* glyph) {
    if (character < kGlyphCount) mGlyphs[character] = glyph;
}

void cZKFont::ClearGlyphs() {
    for (tAutoRefCount<cZKGlyph>& slot : mGlyphs) slot.Release();
}

void cZKFont::LoadGlyphs() {
    if (mFontTextureId == 0) return;
    tAutoRefCount<cIZKGraphicsMan> gman = ZKServiceRef<cIZKGraphicsMan>(kSID_GraphicsMan);
    cIZKGraphicsMan* pGMan = gman.Get();
    // The report quotes the expression as written.
    // clang-format off
    ZK_ASSERT_MSG(pGMan!= nullptr, "pGMan!= nullptr");
    // clang-format on
    if (pGMan == nullptr) return;

    // A texture without texels would put every coordinate at infinity: it counts as not loaded.
    cIZKTextureLoader* loader = pGMan->GetTextureLoader();
    tAutoRefCount<cIZKTexture> texture;
    if (loader == nullptr || !loader->LoadTexture(KeyOfId(mFontTextureId), texture.GetAddress()) ||
        texture.Get() == nullptr || texture->GetWidth() == 0 || texture->GetHeight() == 0) {
        ZK_ASSERT_FAIL("failed to load font texture");
        return;
    }
    const float width = static_cast<float>(texture->GetWidth());
    const float height = static_cast<float>(texture->GetHeight());

    // Line feed and carriage return always have a glyph, even an empty one.
    for (uint32 c : {10u, 13u}) {
        tAutoRefCount<cZKGlyph> builtIn = new ZK_NEW(kMemFont, "cZKGlyph") cZKGlyph();
        if (builtIn.Get() == nullptr) continue;
        builtIn->mCharacter = c;
        SetGlyph(c, builtIn.Get());
    }

    // Records are read after the built-in glyphs, so a record for 10 or 13 takes the place of the
    // empty one.
    tAutoRefCount<cIZKDBRecord> record;
    bool more = mGlyphDB->GetFirstRecord(record.GetAddress());
    while (more && record.Get() != nullptr) {
        tAutoRefCount<cZKGlyph> pGlyph = new ZK_NEW(kMemFont, "cZKGlyph") cZKGlyph();
        if (pGlyph.Get() != nullptr) {
            uint32 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            record->ReadUint32(cZKGlyph::kFieldCharacter, &pGlyph->mCharacter);
            record->ReadUint32(cZKGlyph::kFieldValue0, &pGlyph->mValue0);
            record->ReadUint32(cZKGlyph::kFieldValue1, &pGlyph->mValue1);
            record->ReadUint32(cZKGlyph::kFieldX0, &x0);
            record->ReadUint32(cZKGlyph::kFieldY0, &y0);
            record->ReadUint32(cZKGlyph::kFieldX1, &x1);
            record->ReadUint32(cZKGlyph::kFieldY1, &y1);
            record->ReadUint32(cZKGlyph::kFieldValue2, &pGlyph->mValue2);
            record->ReadUint32(cZKGlyph::kFieldValue3, &pGlyph->mValue3);
            record->ReadUint32(cZKGlyph::kFieldValue4, &pGlyph->mValue4);
            record->ReadUint32(cZKGlyph::kFieldValue5, &pGlyph->mValue5);
            // Pixels become fractions of the texture, with V counted from the opposite edge: y0 =
            // 64 in a texture 256 high gives 1 - 64/256 = 0.75. The size test above rules out a
            // division by zero.
            pGlyph->mU0 = static_cast<float>(x0) / width;
            pGlyph->mV0 = 1.0f - static_cast<float>(y0) / height;
            pGlyph->mU1 = static_cast<float>(x1) / width;
            pGlyph->mV1 = 1.0f - static_cast<float>(y1) / height;
            ZK_ASSERT_MSG(pGlyph->mCharacter < 65535, "out of range glyph");
            if (pGlyph->mCharacter < kGlyphCount) SetGlyph(pGlyph->mCharacter, pGlyph.Get());
        }
        // The current record is let go before its slot is handed out to be filled again.
        record.Release();
        more = mGlyphDB->GetNextRecord(record.GetAddress());
    }
}
