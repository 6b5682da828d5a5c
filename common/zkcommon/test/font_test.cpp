// The font manager and fonts, against small fakes of the record database (class 196) and the
// graphics manager (service 159) that the program itself does not have.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "zkassert_capture.h"
#include "zkcom_api.h"
#include "zkcommonfactory.h"
#include "zkfactory.h"
#include "zkfont.h"
#include "zkfontman.h"
#include "zkframework.h"
#include "zklanguageman.h"
#include "zktest_support.h"

namespace {

// A field id left out of the map makes ReadUint32 return false, which is how a test describes a
// record that lacks that field.
typedef std::map<uint32, uint32> tFields;

struct cFakeRecordData {
    uint32 mKey;
    tFields mFields;
};

// What the fakes serve: databases by the id of their name key, textures by id.
struct cWorld {
    // The vector keeps the order in which a test lists its records, and GetFirstRecord and
    // GetNextRecord walk it in that order. Tests with two records for one character depend on
    // this.
    std::map<uint32, std::vector<cFakeRecordData>> mDatabases;
    // Width and height in texels. An id that is not listed makes LoadTexture fail.
    std::map<uint32, std::pair<uint32, uint32>> mTextures;
    // When false, CreateFakeRecordDB returns null, as if no database object could be made.
    bool mCreateDatabases = true;
    // Goes up when a closed database opens and down on Close or destruction, so TearDown can
    // require 0.
    int mOpenDatabases = 0;
    // Names are added before the lookup, so failed attempts to open are listed too.
    std::vector<std::string> mOpenedNames;
};
// Global because the creation function registered with the factory takes no arguments and so has
// no other way to reach the test's data. SetUp resets it for each test.
cWorld gWorld;

class cFakeRecord : public tUnknown<cIZKDBRecord> {
public:
    // Holds its own copy of the fields, so a record stays readable after its database has been
    // closed.
    explicit cFakeRecord(const tFields& fields) : mFields(fields) {}
    // For a missing field the caller's value is left untouched, so whatever it held before the
    // call remains.
    bool ReadUint32(uint32 fieldId, uint32* value) override {
        auto it = mFields.find(fieldId);
        if (it == mFields.end()) return false;
        *value = it->second;
        return true;
    }

private:
    tFields mFields;
};

class cFakeRecordDB : public tUnknown<cIZKRecordDB> {
public:
    // Covers a database released without Close. After Close the pointer is null, so the count is
    // not lowered twice.
    ~cFakeRecordDB() override {
        if (mRecords) --gWorld.mOpenDatabases;
    }
    bool Open(const cIAssetKey& name) override {
        gWorld.mOpenedNames.push_back(name.GetKeyName());
        auto it = gWorld.mDatabases.find(name.GetId());
        if (it == gWorld.mDatabases.end()) return false;
        // Opening an object that is already open switches its records without counting it again,
        // because its destructor or Close will subtract just one.
        if (!mRecords) ++gWorld.mOpenDatabases;
        // Points into the map of gWorld, not at a copy. Adding other databases leaves the pointer
        // valid, but clearing the map or resetting gWorld while a database is open would leave it
        // dangling.
        mRecords = &it->second;
        return true;
    }
    bool Close() override {
        if (mRecords) --gWorld.mOpenDatabases;
        mRecords = nullptr;
        return true;
    }
    // A linear search in which the first record with the key wins if a test lists a key twice.
    bool FindRecord(const cIAssetKey& key, cIZKDBRecord** out) override {
        if (!mRecords) return false;
        for (const cFakeRecordData& r : *mRecords)
            if (r.mKey == key.GetId()) return Hand(r, out);
        return false;
    }
    bool GetFirstRecord(cIZKDBRecord** out) override {
        mCursor = 0;
        return mRecords && mCursor < mRecords->size() && Hand((*mRecords)[mCursor], out);
    }
    // Moves the cursor before reading, so a walk has to start with GetFirstRecord, or record 0 is
    // skipped. The cursor belongs to the database object, so two walks over one object would
    // disturb each other. FindRecord does not move it.
    bool GetNextRecord(cIZKDBRecord** out) override {
        ++mCursor;
        return mRecords && mCursor < mRecords->size() && Hand((*mRecords)[mCursor], out);
    }

private:
    static bool Hand(const cFakeRecordData& r, cIZKDBRecord** out) {
        cFakeRecord* record = new ZK_NEW(kMemMisc, "cFakeRecord") cFakeRecord(r.mFields);
        // QueryInterface both writes the out pointer and takes the reference that the caller must
        // release.
        return record->QueryInterface(cIZKDBRecord::kIID, reinterpret_cast<void**>(out));
    }
    std::vector<cFakeRecordData>* mRecords = nullptr;
    size_t mCursor = 0;
};

cIObject* CreateFakeRecordDB() {
    if (!gWorld.mCreateDatabases) return nullptr;
    return new ZK_NEW(kMemMisc, "cFakeRecordDB") cFakeRecordDB();
}

// The factory of the missing component: the record database.
class cFakeDBFactory : public cZKFactory {
public:
    bool Init() override {
        // Ties the class id to the fake, so a request for a record database made through the
        // framework ends up in CreateFakeRecordDB.
        RegisterClass(kCID_cZKRecordDB, &CreateFakeRecordDB);
        return true;
    }
    bool Shutdown() override { return true; }
    const char* GetName() override { return "fakedb"; }
};

class cFakeTexture : public tUnknown<cIZKTexture> {
public:
    cFakeTexture(uint32 w, uint32 h) : mW(w), mH(h) {}
    uint32 GetWidth() override { return mW; }
    uint32 GetHeight() override { return mH; }

private:
    uint32 mW, mH;
};

// Service and texture loader are one object, so the loader lives exactly as long as the service
// does.
class cFakeGMan : public tRefCounted<tZKTestService<cIZKGraphicsMan>>, public cIZKTextureLoader {
public:
    bool QueryInterface(uint32 iid, void** out) override {
        // The texture loader is not offered here; it is reached through GetTextureLoader. The cast
        // picks the cIZKGraphicsMan base, so the pointer handed out fits the interface asked for.
        if (iid == kIID_cIObject || iid == kIID_cIZKService || iid == kIID_cIZKGraphicsMan)
            return ZKAnswer(this, static_cast<cIZKGraphicsMan*>(this), out);
        *out = nullptr;
        return false;
    }
    const char* GetName() override { return "fakegman"; }
    cIZKTextureLoader* GetTextureLoader() override { return this; }
    cIZKDisplay* GetDisplay() override { return nullptr; }
    void ReleaseWindow() override {}
    void GetProjectionMatrix(float*) override {}
    void GetViewMatrix(float*) override {}
    // Each successful call makes a new texture object, and a failed one leaves the out pointer as
    // it was. A size with a zero in it still loads, which lets a test tell a missing texture from
    // an empty one.
    bool LoadTexture(const cIAssetKey& name, cIZKTexture** out) override {
        auto it = gWorld.mTextures.find(name.GetId());
        if (it == gWorld.mTextures.end()) return false;
        cFakeTexture* t = new ZK_NEW(kMemMisc, "cFakeTexture") cFakeTexture(it->second.first, it->second.second);
        return t->QueryInterface(cIZKTexture::kIID, reinterpret_cast<void**>(out));
    }
};

// The id under which the manager looks up its font database. It has to be the hash of the same
// path the manager opens, or Open finds nothing in gWorld.
const uint32 kFontDBId = HashString("./fe/fonts/db_1_fonts.db", 0);

// The corners are in texels, with y counted from the top. The font turns them into texture
// coordinates by dividing by the texture's size.
tFields Glyph(uint32 character, uint32 x0, uint32 y0, uint32 x1, uint32 y1, uint32 value0 = 0) {
    return {{cZKGlyph::kFieldCharacter, character},
            {cZKGlyph::kFieldX0, x0},
            {cZKGlyph::kFieldY0, y0},
            {cZKGlyph::kFieldX1, x1},
            {cZKGlyph::kFieldY1, y1},
            {cZKGlyph::kFieldValue0, value0}};
}

// The type is the number GetFont looks fonts up by, while the font id tells whether the font
// already loaded is the one wanted. A texture id of 0 means a font without glyphs.
tFields LanguageRecord(uint32 fontId, uint32 direction, uint32 type, uint32 glyphDB, uint32 texture) {
    return {{cZKFontMan::kFieldFontId, fontId},
            {cZKFontMan::kFieldReadDirection, direction},
            {cZKFontMan::kFieldFontType, type},
            {cZKFontMan::kFieldFontGlyphDBId, glyphDB},
            {cZKFontMan::kFieldFontTextureId, texture}};
}

class FontFixture : public ::testing::Test {
protected:
    void SetUp() override {
        gWorld = cWorld();
        // The singleton has to be created before Framework() can be asked for, and the factories
        // registered before any object is created by class id.
        ASSERT_NE(VQ(cIZKCOM::kCreate), nullptr);
        mFramework = VQ()->Framework();
        ASSERT_NE(mFramework, nullptr);
        ASSERT_TRUE(RegisterCommonFactory());
        tAutoRefCount<cIFactory> db = new ZK_NEW(kMemSystem, "cFakeDBFactory") cFakeDBFactory();
        ASSERT_TRUE(ZKRegisterFactory(db.Get()));
        mConfig = cConfig::Create();
        mFramework->SetConfig(mConfig.Get());
    }
    void TearDown() override {
        // The framework lets go of the configuration before the fixture does, and is itself
        // dropped before the singleton. A test's local fonts and managers are already destroyed
        // when TearDown starts, so a database still counted as open below was leaked.
        mFramework->SetConfig(nullptr);
        mConfig.Release();
        VQ(cIZKCOM::kDropFramework);
        ZKTestDropSingleton();
        EXPECT_EQ(gWorld.mOpenDatabases, 0) << "every database opened was closed or released";
    }
    // Not part of SetUp, because some tests need a framework without a graphics manager. It must
    // run before Init of any font that has a texture, since that is when the service is looked up.
    void AddGraphics() {
        tAutoRefCount<cIZKService> gman = new ZK_NEW(kMemMisc, "cFakeGMan") cFakeGMan();
        ASSERT_TRUE(mFramework->AddService(kSID_GraphicsMan, gman.Get(), true));
    }
    tAutoRefCount<cZKFont> NewFont() {
        tAutoRefCount<cIZKFont> font;
        EXPECT_TRUE(mFramework->CreateObject(cZKFont::kClassId, kIID_cIZKFont, &font, __FILE__, __LINE__));
        // The cast down to the class holds because the object was created by that class's own id.
        // The returned holder is built before the local one lets go.
        return static_cast<cZKFont*>(font.Get());
    }
    tAutoRefCount<cZKFontMan> NewManager() {
        tAutoRefCount<cIZKFontMan> manager;
        EXPECT_TRUE(mFramework->CreateObject(cZKFontMan::kClassId, kIID_cIZKFontMan, &manager, __FILE__, __LINE__));
        return static_cast<cZKFontMan*>(manager.Get());
    }
    // The default of 99 tells a direction that was never stored from a stored 0.
    uint32 Direction() { return mConfig->GetUint32(cAssetKey::FromText("languageReadDirection"), 99); }

    cIFramework* mFramework = nullptr;
    tAutoRefCount<cIConfig> mConfig;
};

// Two names for one fixture, so the tests are reported as two separate suites.
typedef FontFixture FontGlyphs;
typedef FontFixture FontManager;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fonts

TEST_F(FontGlyphs, AFontWithoutTextureHasNoGlyphs) {
    // The database does have a record for 'A', so the missing glyph below is due to the texture id
    // of 0 and not to missing data.
    gWorld.mDatabases[77] = {{1, Glyph('A', 0, 0, 8, 8)}};
    tAutoRefCount<cZKFont> font = NewFont();
    ASSERT_TRUE(font->Init(5, 2, 77, 0));
    EXPECT_EQ(font->GetId(), 5u);
    EXPECT_EQ(font->GetType(), 2u);
    EXPECT_EQ(font->GetGlyphDBId(), 77u);
    EXPECT_EQ(font->GetTextureId(), 0u);
    // 10 and 13 are included because a font with a texture has built-in glyphs for them; without a
    // texture even those are absent.
    for (uint32 c : {10u, 13u, uint32('A'), 0u, 65534u}) {
        // Starts from a non-null pointer to show that a failed GetGlyph clears it.
        cZKGlyph* g = reinterpret_cast<cZKGlyph*>(0x1);
        EXPECT_FALSE(font->GetGlyph(c, &g)) << c;
        EXPECT_EQ(g, nullptr);
    }
    EXPECT_EQ(gWorld.mOpenedNames, (std::vector<std::string>{"noname"})) << "the glyph database is named by its id";
}

TEST_F(FontGlyphs, GlyphsCarryTheirTextureRectangle) {
    AddGraphics();
    gWorld.mTextures[900] = {256, 256};
    gWorld.mDatabases[77] = {{1, Glyph('A', 0, 0, 256, 256, 42)}, {2, Glyph('B', 64, 128, 128, 192)}};
    tAutoRefCount<cZKFont> font = NewFont();
    ASSERT_TRUE(font->Init(5, 2, 77, 900));

    cZKGlyph* a = nullptr;
    ASSERT_TRUE(font->GetGlyph('A', &a));
    EXPECT_EQ(a->mCharacter, uint32('A'));
    EXPECT_EQ(a->mValue0, 42u);
    EXPECT_FLOAT_EQ(a->mU0, 0.0f);
    // V runs upwards while y runs downwards, so y0 = 0 gives 1 - 0/256 = 1 and y1 = 256 gives 0.
    EXPECT_FLOAT_EQ(a->mV0, 1.0f);
    EXPECT_FLOAT_EQ(a->mU1, 1.0f);
    EXPECT_FLOAT_EQ(a->mV1, 0.0f);
    cZKGlyph* b = nullptr;
    ASSERT_TRUE(font->GetGlyph('B', &b));
    // For 'B', U0 = 64/256 = 0.25, V0 = 1 - 128/256 = 0.5, U1 = 128/256 = 0.5 and V1 = 1 - 192/256
    // = 0.25.
    EXPECT_FLOAT_EQ(b->mU0, 0.25f);
    EXPECT_FLOAT_EQ(b->mV0, 0.5f);
    EXPECT_FLOAT_EQ(b->mU1, 0.5f);
    EXPECT_FLOAT_EQ(b->mV1, 0.25f);
    EXPECT_EQ(b->mValue0, 0u) << "fields not in the record stay 0";
    // The one reference is the font's own. Callers borrow the glyph, must not release it, and may
    // use it no longer than the font keeps it.
    EXPECT_EQ(a->mCount.load(), 1u) << "GetGlyph adds no reference";
}

TEST_F(FontGlyphs, LineEndsHaveBuiltInGlyphsThatRecordsReplace) {
    AddGraphics();
    gWorld.mTextures[900] = {128, 64};
    // Replaces the glyph for 10 and leaves 13 alone, so one font shows both outcomes. With x1 = 3
    // and a width of 128, U1 is 3/128.
    gWorld.mDatabases[77] = {{1, Glyph(10, 1, 2, 3, 4)}};
    tAutoRefCount<cZKFont> font = NewFont();
    ASSERT_TRUE(font->Init(5, 2, 77, 900));
    cZKGlyph* lf = nullptr;
    cZKGlyph* cr = nullptr;
    ASSERT_TRUE(font->GetGlyph(10, &lf));
    ASSERT_TRUE(font->GetGlyph(13, &cr));
    EXPECT_EQ(cr->mCharacter, 13u);
    EXPECT_FLOAT_EQ(cr->mU1, 0.0f) << "the built-in glyph is empty";
    EXPECT_FLOAT_EQ(lf->mU1, 3.0f / 128.0f) << "the record for character 10 replaced the built-in one";
}

TEST_F(FontGlyphs, TheLaterOfTwoRecordsForACharacterWins) {
    AddGraphics();
    gWorld.mTextures[900] = {100, 100};
    gWorld.mDatabases[77] = {{1, Glyph('x', 10, 0, 0, 0)}, {2, Glyph('x', 20, 0, 0, 0)}};
    tAutoRefCount<cZKFont> font = NewFont();
    ASSERT_TRUE(font->Init(5, 2, 77, 900));
    cZKGlyph* g = nullptr;
    ASSERT_TRUE(font->GetGlyph('x', &g));
    // 20/100 = 0.2 comes from the second record; the first would have given 0.1.
    EXPECT_FLOAT_EQ(g->mU0, 0.2f);
}

TEST_F(FontGlyphs, AnOutOfRangeGlyphIsDroppedWithAnAssertion) {
    AddGraphics();
    gWorld.mTextures[900] = {100, 100};
    gWorld.mDatabases[77] = {
        {1, Glyph(65535, 0, 0, 0, 0)}, {2, Glyph(70000, 0, 0, 0, 0)}, {3, Glyph(65534, 0, 0, 0, 0)}};
    // Must exist before Init runs, as the assertions are raised while the glyphs load.
    cZKAssertCapture capture;
    tAutoRefCount<cZKFont> font = NewFont();
    ASSERT_TRUE(font->Init(5, 2, 77, 900));
    // 65535 and 70000 each raise one assertion, while 65534 is the highest character accepted.
    // Loading goes on after a refusal, which is why the third record still arrives.
    ASSERT_EQ(capture.Count(), 2u);
    EXPECT_EQ(capture.Reports()[0].mExpression, "pGlyph->mCharacter < 65535");
    EXPECT_EQ(capture.Reports()[0].mMessage, "out of range glyph");
    cZKGlyph* g = nullptr;
    EXPECT_TRUE(font->GetGlyph(65534, &g));
    EXPECT_FALSE(font->GetGlyph(65535, &g));
    EXPECT_FALSE(font->GetGlyph(0xFFFFFFFF, &g));
}

TEST_F(FontGlyphs, WithoutAGraphicsManagerNoGlyphsAreLoaded) {
    gWorld.mTextures[900] = {100, 100};
    gWorld.mDatabases[77] = {{1, Glyph('A', 0, 0, 1, 1)}};
    cZKAssertCapture capture;
    tAutoRefCount<cZKFont> font = NewFont();
    EXPECT_TRUE(font->Init(5, 2, 77, 900)) << "the font is set up all the same";
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mExpression, "pGMan!= nullptr");
    EXPECT_EQ(capture.Reports()[0].mMessage, "pGMan!= nullptr");
    cZKGlyph* g = nullptr;
    EXPECT_FALSE(font->GetGlyph('A', &g));
    // The built-in line end glyphs are missing as well, so the font gives up before adding them.
    EXPECT_FALSE(font->GetGlyph(10, &g));
}

TEST_F(FontGlyphs, AnUnloadableTextureLeavesTheFontWithoutGlyphs) {
    AddGraphics();
    gWorld.mDatabases[77] = {{1, Glyph('A', 0, 0, 1, 1)}};
    gWorld.mTextures[901] = {0, 64};  // no texels
    // 900 is not listed, so loading it fails. 901 loads but has a width of 0, which could not
    // serve as the divisor for U. Both end in the same assertion.
    for (uint32 texture : {900u, 901u}) {
        cZKAssertCapture capture;
        tAutoRefCount<cZKFont> font = NewFont();
        EXPECT_TRUE(font->Init(5, 2, 77, texture));
        ASSERT_EQ(capture.Count(), 1u) << texture;
        EXPECT_EQ(capture.Reports()[0].mExpression, "false");
        EXPECT_EQ(capture.Reports()[0].mMessage, "failed to load font texture");
        cZKGlyph* g = nullptr;
        EXPECT_FALSE(font->GetGlyph('A', &g));
        EXPECT_FALSE(font->GetGlyph(13, &g));
    }
}

TEST_F(FontGlyphs, SetUpFailsWithoutItsGlyphDatabase) {
    tAutoRefCount<cZKFont> font = NewFont();
    EXPECT_FALSE(font->Init(5, 2, 78, 0)) << "no database with that id";
    // A failed Init leaves the font not initialised, so it may be tried again.
    EXPECT_FALSE(font->IsInitialised());
    gWorld.mCreateDatabases = false;
    EXPECT_FALSE(font->Init(5, 2, 77, 0)) << "no database object";
}

TEST_F(FontGlyphs, ShutdownEmptiesTheFontWhichMaySetUpAgain) {
    AddGraphics();
    gWorld.mTextures[900] = {16, 16};
    gWorld.mTextures[901] = {16, 16};
    gWorld.mDatabases[77] = {{1, Glyph('A', 0, 0, 1, 1)}};
    gWorld.mDatabases[78] = {{1, Glyph('B', 0, 0, 1, 1)}};
    tAutoRefCount<cZKFont> font = NewFont();
    ASSERT_TRUE(font->Init(5, 2, 77, 900));
    // Init on a live font returns false and takes over none of the new ids. Shutdown has to come
    // first.
    EXPECT_FALSE(font->Init(6, 2, 78, 901)) << "a font that is set up keeps its ids";
    EXPECT_EQ(font->GetId(), 5u);
    // The font keeps its glyph database open after loading and closes it in Shutdown.
    EXPECT_EQ(gWorld.mOpenDatabases, 1);
    EXPECT_TRUE(font->Shutdown());
    EXPECT_EQ(gWorld.mOpenDatabases, 0);
    cZKGlyph* g = nullptr;
    EXPECT_FALSE(font->GetGlyph('A', &g));
    ASSERT_TRUE(font->Init(6, 2, 78, 901));
    EXPECT_TRUE(font->GetGlyph('B', &g));
    // The glyph from database 77 is gone, so the second Init starts from an empty table.
    EXPECT_FALSE(font->GetGlyph('A', &g));
}

TEST_F(FontGlyphs, TheFontAnswersItsInterfaces) {
    tAutoRefCount<cZKFont> font = NewFont();
    void* p = nullptr;
    EXPECT_TRUE(font->QueryInterface(kIID_cIObject, &p));
    // A successful QueryInterface adds a reference, which has to be given back here or the font
    // would never be freed.
    static_cast<cIObject*>(p)->Release();
    EXPECT_TRUE(font->QueryInterface(kIID_cIZKFont, &p));
    static_cast<cIObject*>(p)->Release();
    EXPECT_FALSE(font->QueryInterface(kIID_cIZKFontMan, &p));
    EXPECT_EQ(p, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The manager

TEST_F(FontManager, TheServiceFace) {
    tAutoRefCount<cZKFontMan> manager = NewManager();
    EXPECT_EQ(manager->GetPriority(), 10u);
    EXPECT_EQ(manager->GetTickPriority(), 7u);
    EXPECT_STREQ(manager->GetName(), "cZKFontMan");
    float elapsed = 0;
    EXPECT_EQ(manager->OnTick(1, elapsed), 0);
    EXPECT_EQ(manager->OnPostTick(1, elapsed), 0);
    EXPECT_EQ(manager->OnIdle(1, elapsed), 0);
    // PostInit and the tick methods work on a manager whose Init has not run.
    EXPECT_TRUE(manager->PostInit());
    EXPECT_FALSE(manager->IsRegistered());
    manager->SetRegistered(true);
    EXPECT_TRUE(manager->IsRegistered());
    for (uint32 iid : {kIID_cIObject, kIID_cIZKService, kIID_cIZKFontMan}) {
        void* p = nullptr;
        EXPECT_TRUE(manager->QueryInterface(iid, &p)) << iid;
        static_cast<cIObject*>(p)->Release();
    }
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_FALSE(manager->QueryInterface(kIID_cIZKFont, &p));
    EXPECT_EQ(p, nullptr);
}

TEST_F(FontManager, LoadsTheConfiguredLanguage) {
    AddGraphics();
    gWorld.mTextures[900] = {64, 64};
    gWorld.mDatabases[kFontDBId] = {
        {ZKLanguage::GetRecordKey(4105), LanguageRecord(1, 0, 1, 77, 900)},
        {ZKLanguage::GetRecordKey(1037), LanguageRecord(2, 1, 1, 78, 900)},
    };
    gWorld.mDatabases[77] = {{1, Glyph('A', 0, 0, 8, 8)}};
    gWorld.mDatabases[78] = {{1, Glyph(0x05D0, 0, 0, 8, 8)}};
    // Has to be set before Init, which reads the language from the configuration and loads it.
    mConfig->SetUint32(cAssetKey::FromText("language"), 1037);

    tAutoRefCount<cZKFontMan> manager = NewManager();
    ASSERT_TRUE(manager->Init());
    EXPECT_TRUE(manager->IsInitialised());
    // The font database is opened first, as the language record in it names the glyph database to
    // open next.
    EXPECT_EQ(gWorld.mOpenedNames.front(), "./fe/fonts/db_1_fonts.db");
    EXPECT_EQ(Direction(), 1u);
    tAutoRefCount<cIZKFont> font;
    // The argument is the font type. Both records have type 1, so the id of 2 shows that the
    // record for 1037 was used.
    ASSERT_TRUE(manager->GetFont(1, font.GetAddress()));
    EXPECT_EQ(font->GetId(), 2u);
    cZKGlyph* g = nullptr;
    EXPECT_TRUE(font->GetGlyph(0x05D0, &g));
    // Gives up the test's reference before Shutdown, so the font is not kept alive from here, and
    // leaves the holder empty for the last check.
    font.Release();

    EXPECT_TRUE(manager->Init()) << "a second Init only returns";
    EXPECT_EQ(manager->GetFontCount(), 1u);
    EXPECT_TRUE(manager->Shutdown());
    EXPECT_FALSE(manager->IsInitialised());
    EXPECT_EQ(manager->GetFontCount(), 0u);
    EXPECT_FALSE(manager->GetFont(1, font.GetAddress()));
}

TEST_F(FontManager, AnUnknownLanguageFallsBackToEnglish) {
    gWorld.mDatabases[kFontDBId] = {{ZKLanguage::GetRecordKey(4105), LanguageRecord(1, 0, 3, 77, 0)}};
    // Empty but present. The font needs no glyphs, yet its Init would fail if the database could
    // not be opened.
    gWorld.mDatabases[77] = {};
    mConfig->SetUint32(cAssetKey::FromText("language"), 1049);  // russian has no record here
    tAutoRefCount<cZKFontMan> manager = NewManager();
    ASSERT_TRUE(manager->Init());
    tAutoRefCount<cIZKFont> font;
    ASSERT_TRUE(manager->GetFont(3, font.GetAddress()));
    EXPECT_EQ(font->GetId(), 1u);
    EXPECT_EQ(Direction(), 0u);
}

TEST_F(FontManager, WithoutDatabasesItInitialisesWithNoFonts) {
    // Each row lets Init get one step further before it fails: creating the database object,
    // opening the font database, finding a record.
    const struct {
        const char* name;
        bool createDatabases;
        bool fontDatabase;
        bool englishRecord;
    } cases[] = {
        {"no record database", false, false, false},
        {"no font database", true, false, false},
        {"no record for the language or the fallback", true, true, false},
    };
    for (const auto& c : cases) {
        gWorld.mCreateDatabases = c.createDatabases;
        gWorld.mDatabases.clear();
        // The key 12345 belongs neither to the configured language nor to the fallback, so the
        // database opens but the search fails.
        if (c.fontDatabase) gWorld.mDatabases[kFontDBId] = {{12345, LanguageRecord(1, 0, 1, 77, 0)}};
        tAutoRefCount<cZKFontMan> manager = NewManager();
        // Init succeeds even with nothing loaded, so its result does not tell whether there are
        // fonts. LoadLanguage does report the failure.
        EXPECT_TRUE(manager->Init()) << c.name;
        EXPECT_TRUE(manager->IsInitialised()) << c.name;
        cIZKFont* font = reinterpret_cast<cIZKFont*>(0x1);
        EXPECT_FALSE(manager->GetFont(1, &font)) << c.name;
        EXPECT_EQ(font, nullptr) << c.name << ": the out pointer is left empty";
        EXPECT_FALSE(manager->LoadLanguage(4105)) << c.name;
        EXPECT_TRUE(manager->Shutdown());
    }
}

TEST_F(FontManager, ReloadingTheSameFontChangesNothing) {
    gWorld.mDatabases[kFontDBId] = {
        {ZKLanguage::GetRecordKey(4105), LanguageRecord(1, 0, 1, 77, 0)},
        {ZKLanguage::GetRecordKey(3084), LanguageRecord(1, 2, 1, 77, 0)},
    };
    gWorld.mDatabases[77] = {};
    tAutoRefCount<cZKFontMan> manager = NewManager();
    ASSERT_TRUE(manager->Init());
    tAutoRefCount<cIZKFont> before;
    ASSERT_TRUE(manager->GetFont(1, before.GetAddress()));
    // Setting the font up again would open its glyph database once more, so an unchanged number of
    // opened names proves that it was left alone.
    const size_t opened = gWorld.mOpenedNames.size();
    EXPECT_TRUE(manager->LoadLanguage(3084));
    EXPECT_EQ(Direction(), 2u) << "the reading direction is stored all the same";
    EXPECT_EQ(gWorld.mOpenedNames.size(), opened) << "the font was not set up again";
    tAutoRefCount<cIZKFont> after;
    ASSERT_TRUE(manager->GetFont(1, after.GetAddress()));
    EXPECT_EQ(after.Get(), before.Get());
    EXPECT_EQ(manager->GetFontCount(), 1u);
}

TEST_F(FontManager, AnotherFontOfTheSameTypeReusesTheFontObject) {
    AddGraphics();
    gWorld.mTextures[900] = {8, 8};
    gWorld.mDatabases[kFontDBId] = {
        {ZKLanguage::GetRecordKey(4105), LanguageRecord(1, 0, 1, 77, 900)},
        {ZKLanguage::GetRecordKey(1041), LanguageRecord(9, 0, 1, 78, 900)},
        {ZKLanguage::GetRecordKey(1031), LanguageRecord(4, 0, 2, 77, 0)},
    };
    gWorld.mDatabases[77] = {{1, Glyph('A', 0, 0, 8, 8)}};
    gWorld.mDatabases[78] = {{1, Glyph(0x3042, 0, 0, 8, 8)}};
    tAutoRefCount<cZKFontMan> manager = NewManager();
    ASSERT_TRUE(manager->Init());
    tAutoRefCount<cIZKFont> english;
    ASSERT_TRUE(manager->GetFont(1, english.GetAddress()));

    EXPECT_TRUE(manager->LoadLanguage(1041));
    EXPECT_EQ(manager->GetFontCount(), 1u) << "the reused font stays once";
    tAutoRefCount<cIZKFont> japanese;
    ASSERT_TRUE(manager->GetFont(1, japanese.GetAddress()));
    // The object is shut down and set up again in place, so the earlier pointer now shows font 9
    // and glyphs borrowed from font 1 must no longer be used.
    EXPECT_EQ(japanese.Get(), english.Get());
    EXPECT_EQ(japanese->GetId(), 9u);
    cZKGlyph* g = nullptr;
    EXPECT_TRUE(japanese->GetGlyph(0x3042, &g));
    EXPECT_FALSE(japanese->GetGlyph('A', &g));
    // Database 77 was closed when the font was reused; otherwise this would be 3.
    EXPECT_EQ(gWorld.mOpenDatabases, 2) << "the font database and the new glyph database";

    EXPECT_TRUE(manager->LoadLanguage(1031));
    EXPECT_EQ(manager->GetFontCount(), 2u) << "a font of another type is added";
}

TEST_F(FontManager, AFontThatCannotBeSetUpAgainIsNotLeftBehind) {
    gWorld.mDatabases[kFontDBId] = {
        {ZKLanguage::GetRecordKey(4105), LanguageRecord(1, 0, 1, 77, 0)},
        {ZKLanguage::GetRecordKey(1041), LanguageRecord(9, 0, 1, 79, 0)},  // no glyph database 79
    };
    gWorld.mDatabases[77] = {};
    tAutoRefCount<cZKFontMan> manager = NewManager();
    ASSERT_TRUE(manager->Init());
    // The font of type 1 is shut down before database 79 turns out to be missing. Keeping it would
    // leave an empty font in the manager, so it is removed, and the earlier language is lost with
    // it.
    EXPECT_FALSE(manager->LoadLanguage(1041));
    tAutoRefCount<cIZKFont> font;
    EXPECT_FALSE(manager->GetFont(1, font.GetAddress()));
    EXPECT_EQ(manager->GetFontCount(), 0u);
    // A language whose font cannot be set up is reported as not loaded.
    EXPECT_FALSE(manager->LoadLanguage(1041));
    // The failure is not lasting: with no font of type 1 left, a new one is made and added.
    EXPECT_TRUE(manager->LoadLanguage(4105));
    EXPECT_EQ(manager->GetFontCount(), 1u);
}

TEST_F(FontManager, AddAndRemoveKeepOneFontPerType) {
    tAutoRefCount<cZKFontMan> manager = NewManager();
    tAutoRefCount<cZKFont> a = NewFont();
    tAutoRefCount<cZKFont> b = NewFont();
    gWorld.mDatabases[77] = {};
    ASSERT_TRUE(a->Init(1, 4, 77, 0));
    ASSERT_TRUE(b->Init(2, 4, 77, 0));
    EXPECT_TRUE(manager->AddFont(4, a.Get()));
    // Type 4 is already taken by a, so b is refused and a stays in place.
    EXPECT_FALSE(manager->AddFont(4, b.Get()));
    EXPECT_FALSE(manager->AddFont(5, nullptr));
    EXPECT_EQ(manager->GetFontCount(), 1u);
    // Removal goes by the object and not by its type: b also has type 4 but was never added, so a
    // remains.
    EXPECT_FALSE(manager->RemoveFont(b.Get()));
    EXPECT_TRUE(manager->RemoveFont(a.Get()));
    EXPECT_EQ(manager->GetFontCount(), 0u);
}

TEST_F(FontManager, TheLanguageRecordIsFoundByItsKey) {
    gWorld.mDatabases[kFontDBId] = {{ZKLanguage::GetRecordKey(1031), LanguageRecord(4, 0, 2, 77, 0)}};
    gWorld.mDatabases[77] = {};
    tAutoRefCount<cZKFontMan> manager = NewManager();
    tAutoRefCount<cIZKDBRecord> record;
    EXPECT_FALSE(manager->GetLanguageRecord(ZKLanguage::GetRecordKey(1031), record.GetAddress())) << "no database yet";
    // There is no record for 4105 to fall back on, but Init still succeeds and keeps the font
    // database open, which the lookup below needs.
    ASSERT_TRUE(manager->Init());
    ASSERT_TRUE(manager->GetLanguageRecord(ZKLanguage::GetRecordKey(1031), record.GetAddress()));
    uint32 id = 0;
    EXPECT_TRUE(record->ReadUint32(cZKFontMan::kFieldFontId, &id));
    EXPECT_EQ(id, 4u);
    record.Release();
    EXPECT_FALSE(manager->GetLanguageRecord(ZKLanguage::GetRecordKey(1025), record.GetAddress()));
    // A failed lookup leaves no record behind in the holder.
    EXPECT_EQ(record.Get(), nullptr);
}

TEST_F(FontManager, TheCommonFactoryMakesBothClasses) {
    tAutoRefCount<cIZKService> service;
    // Asks for the service interface rather than cIZKFontMan, which is enough for code that
    // handles the manager as a plain service.
    EXPECT_TRUE(VQ()->CreateObject(cZKFontMan::kClassId, kIID_cIZKService, &service, __FILE__, __LINE__));
    EXPECT_NE(service.Get(), nullptr);
    tAutoRefCount<cIObject> font;
    EXPECT_TRUE(VQ()->CreateObject(cZKFont::kClassId, kIID_cIObject, &font, __FILE__, __LINE__));
    EXPECT_NE(font.Get(), nullptr);
}
