#pragma once
// Bitmap fonts: a font reads its glyph records from its own record database, loads its texture
// through the graphics manager service, and keeps one glyph slot per character code, each glyph
// carrying its texture coordinates.
//
// The record database and the graphics manager are components the framework reaches only by id
// (class 196, service 159); no library of this program provides them, so fonts load nothing at
// run time. Their interfaces are declared here with exactly what the font code calls.
#include <atomic>

#include "assetkey.h"
#include "zkmemory.h"
#include "zkobject.h"
#include "zkservice.h"

// Ids of the components fonts reach by id.
constexpr uint32 kCID_cZKRecordDB = 196;
constexpr uint32 kIID_cIZKRecordDB = 195;
constexpr uint32 kIID_cIZKDBRecord = 197;
constexpr uint32 kSID_GraphicsMan = 159;
constexpr uint32 kIID_cIZKGraphicsMan = 159;
constexpr uint32 kIID_cIZKTexture = 110;
constexpr uint32 kIID_cZKGlyph = 245;

// One record of a record database.
class cIZKDBRecord : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKDBRecord;
    // Reads the 32-bit value of a field into `value`; false (value untouched) when it is absent.
    virtual bool ReadUint32(uint32 fieldId, uint32* value) = 0;
};

// A database of records found by key.
class cIZKRecordDB : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKRecordDB;
    virtual bool Open(const cIAssetKey& name) = 0;
    virtual bool Close() = 0;
    // The caller receives one reference.
    virtual bool FindRecord(const cIAssetKey& key, cIZKDBRecord** out) = 0;
    virtual bool GetFirstRecord(cIZKDBRecord** out) = 0;
    // True while there is one more record.
    virtual bool GetNextRecord(cIZKDBRecord** out) = 0;
};

class cIZKTexture : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKTexture;
    // Size in texels.
    virtual uint32 GetWidth() = 0;
    virtual uint32 GetHeight() = 0;
};

class cIZKTextureLoader {
public:
    virtual ~cIZKTextureLoader() {}
    // The caller receives one reference.
    virtual bool LoadTexture(const cIAssetKey& name, cIZKTexture** out) = 0;
};

// The display a graphics manager draws on: its size in pixels.
class cIZKDisplay {
public:
    virtual ~cIZKDisplay() {}
    virtual uint32 GetWidth() = 0;
    virtual uint32 GetHeight() = 0;
    // The window's client area changed size.
    virtual void SetSize(uint32 width, uint32 height) = 0;
};

// The graphics manager service (service id 159). No library of this program adds one: the font,
// window, input and mouse code each find it missing and skip the steps that need it.
class cIZKGraphicsMan : public cIZKService {
public:
    static constexpr uint32 kIID = kIID_cIZKGraphicsMan;
    // The manager keeps the loader; null when it has none.
    virtual cIZKTextureLoader* GetTextureLoader() = 0;
    // The manager keeps the display; null when it has none.
    virtual cIZKDisplay* GetDisplay() = 0;
    // The window is about to go; the manager lets go of it.
    virtual void ReleaseWindow() = 0;
    // 4 x 4 matrices, row by row.
    virtual void GetProjectionMatrix(float out[16]) = 0;
    virtual void GetViewMatrix(float out[16]) = 0;
};

// One glyph: the character and its texture rectangle (u, v in 0..1, v flipped), plus values
// the font database carries for the renderer. Reference-counted, freed at count 0.
class cZKGlyph {
public:
    static constexpr uint32 kIID = kIID_cZKGlyph;

    // Field ids of a glyph record.
    static constexpr uint32 kFieldCharacter = 0x993940DD;
    static constexpr uint32 kFieldValue0 = 0x3E29CB34;
    static constexpr uint32 kFieldValue1 = 0xE01FF54D;
    static constexpr uint32 kFieldX0 = 0x4F6F885F;
    static constexpr uint32 kFieldY0 = 0xC458D9E7;
    static constexpr uint32 kFieldX1 = 0x3DCF5BF2;
    static constexpr uint32 kFieldY1 = 0xD2DC36E9;
    static constexpr uint32 kFieldValue2 = 0xB892ED42;
    static constexpr uint32 kFieldValue3 = 0xF1D4C3AF;
    static constexpr uint32 kFieldValue4 = 0xF1D4C3B0;
    static constexpr uint32 kFieldValue5 = 0xC98B9E93;

    cZKGlyph() = default;
    cZKGlyph(const cZKGlyph&) = delete;
    cZKGlyph& operator=(const cZKGlyph&) = delete;

    int32 AddRef() { return static_cast<int32>(mCount.fetch_add(1, std::memory_order_relaxed) + 1); }
    int32 Release() {
        const uint32 r = mCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (r == 0) delete this;
        return static_cast<int32>(r);
    }

    std::atomic<uint32> mCount{0};
    uint32 mCharacter = 0;
    uint32 mValue0 = 0;
    uint32 mValue1 = 0;
    float mU0 = 0.0f;
    float mV0 = 0.0f;
    float mU1 = 0.0f;
    float mV1 = 0.0f;
    uint32 mValue2 = 0;
    uint32 mValue3 = 0;
    uint32 mValue4 = 0;
    uint32 mValue5 = 0;
};

class cIZKFont : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKFont;
    // Sets the font up: opens its glyph database and, when the texture id is not 0, loads the
    // texture and the glyphs. False when it is already set up or the database cannot be had.
    virtual bool Init(uint32 fontId, uint32 fontType, uint32 fontGlyphDBId, uint32 fontTextureId) = 0;
    // Closes the glyph database and empties every glyph slot; the font may be set up again.
    virtual bool Shutdown() = 0;
    virtual uint32 GetId() = 0;
    virtual uint32 GetType() = 0;
    virtual uint32 GetGlyphDBId() = 0;
    virtual uint32 GetTextureId() = 0;
    // The glyph of a character, without a reference; false (and null) when there is none.
    virtual bool GetGlyph(uint32 character, cZKGlyph** out) = 0;
};

class cZKFont : public tUnknown<cIZKFont> {
public:
    static constexpr uint32 kClassId = 248;
    // Slots 0 to 65534.
    static constexpr uint32 kGlyphCount = 65535;

    cZKFont();
    ~cZKFont() override;
    cZKFont(const cZKFont&) = delete;
    cZKFont& operator=(const cZKFont&) = delete;

    bool Init(uint32 fontId, uint32 fontType, uint32 fontGlyphDBId, uint32 fontTextureId) override;
    bool Shutdown() override;
    uint32 GetId() override { return mFontId; }
    uint32 GetType() override { return mFontType; }
    uint32 GetGlyphDBId() override { return mFontGlyphDBId; }
    uint32 GetTextureId() override { return mFontTextureId; }
    bool GetGlyph(uint32 character, cZKGlyph** out) override;

    bool IsInitialised() const { return mInitialised; }

private:
    void LoadGlyphs();
    // Puts the glyph in its slot, releasing what was there.
    void SetGlyph(uint32 character, cZKGlyph* glyph);
    void ClearGlyphs();

    bool mInitialised = false;
    uint32 mFontId = 0;
    uint32 mFontType = 0;
    uint32 mFontGlyphDBId = 0;
    uint32 mFontTextureId = 0;
    tAutoRefCount<cIZKRecordDB> mGlyphDB;
    tAutoRefCount<cZKGlyph> mGlyphs[kGlyphCount];
};

// The common factory's creator of class 248: a font with count 0, or null.
cIObject* CreateZKFont();
