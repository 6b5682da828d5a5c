/*
 * Key naming, keyboard, mouse and touch queries, and a free-flight camera driven by them. A static
 * table ties key names, hashes and codes together, and the ZKKey functions search it by hash or by
 * code. The query methods compare a current and a previous snapshot of device bytes, so pressed,
 * held and released are differences between two states, not stored events. OnTick reads no device
 * here; SetMousePosition and QueueChar bring values in from outside. FlyCamera turns key queries
 * and mouse motion into a view matrix, keeping speed and angles in one process-wide record under a
 * lock.
 */
#include "zkinput.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "assetkey.h"
#include "zkassert.h"
#include "zkeventhandler.h"
#include "zkfont.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zkthread.h"
#include "zkwin32.h"
#include "zkwin_keys.h"

// ---------------------------------------------------------------------------------------------
// The key-name table

namespace {

// The source form of a row. It has no hash, because cKeyTable computes that from the name and the
// two cannot drift apart.
struct cKeyRow {
    const char* mName;
    uint32 mCode;
};

// Codes below 256 are keyboard scan codes (set 1, E0-prefixed keys at code + 128; 229 to 232
// named F16 to F19); 256 to 271 are the service's own codes for mouse buttons and touch.
constexpr cKeyRow kKeyRows[] = {
    {"kKey_Escape", 1},
    {"kKey_1", 2},
    {"kKey_2", 3},
    {"kKey_3", 4},
    {"kKey_4", 5},
    {"kKey_5", 6},
    {"kKey_6", 7},
    {"kKey_7", 8},
    {"kKey_8", 9},
    {"kKey_9", 10},
    {"kKey_0", 11},
    {"kKey_Minus", 12},
    {"kKey_Equals", 13},
    {"kKey_Back", 14},
    {"kKey_Tab", 15},
    {"kKey_Q", 16},
    {"kKey_W", 17},
    {"kKey_E", 18},
    {"kKey_R", 19},
    {"kKey_T", 20},
    {"kKey_Y", 21},
    {"kKey_U", 22},
    {"kKey_I", 23},
    {"kKey_O", 24},
    {"kKey_P", 25},
    {"kKey_LBracket", 26},
    {"kKey_RBracket", 27},
    {"kKey_Return", 28},
    {"kKey_LControl", 29},
    {"kKey_A", 30},
    {"kKey_S", 31},
    {"kKey_D", 32},
    {"kKey_F", 33},
    {"kKey_G", 34},
    {"kKey_H", 35},
    {"kKey_J", 36},
    {"kKey_K", 37},
    {"kKey_L", 38},
    {"kKey_Semicolon", 39},
    {"kKey_Apostrophe", 40},
    {"kKey_Grave", 41},
    {"kKey_LShift", 42},
    {"kKey_Backslash", 43},
    {"kKey_Z", 44},
    {"kKey_X", 45},
    {"kKey_C", 46},
    {"kKey_V", 47},
    {"kKey_B", 48},
    {"kKey_N", 49},
    {"kKey_M", 50},
    {"kKey_Comma", 51},
    {"kKey_Period", 52},
    {"kKey_Slash", 53},
    {"kKey_RShift", 54},
    {"kKey_LAlt", 56},
    {"kKey_Spacebar", 57},
    {"kKey_Capital", 58},
    {"kKey_F1", 59},
    {"kKey_F2", 60},
    {"kKey_F3", 61},
    {"kKey_F4", 62},
    {"kKey_F5", 63},
    {"kKey_F6", 64},
    {"kKey_F7", 65},
    {"kKey_F8", 66},
    {"kKey_F9", 67},
    {"kKey_F10", 68},
    {"kKey_F11", 87},
    {"kKey_F12", 88},
    {"kKey_F13", 100},
    {"kKey_F14", 101},
    {"kKey_F15", 102},
    {"kKey_Numlock", 69},
    {"kKey_Scroll", 70},
    {"kKey_RControl", 157},
    {"kKey_Sysrq", 183},
    {"kKey_RAlt", 184},
    {"kKey_Pause", 197},
    {"kKey_At", 145},
    {"kKey_Colon", 146},
    {"kKey_Underline", 147},
    {"kKey_Stop", 149},
    {"kKey_OEM102", 86},
    {"kKeyPad_0", 82},
    {"kKeyPad_1", 79},
    {"kKeyPad_2", 80},
    {"kKeyPad_3", 81},
    {"kKeyPad_4", 75},
    {"kKeyPad_5", 76},
    {"kKeyPad_6", 77},
    {"kKeyPad_7", 71},
    {"kKeyPad_8", 72},
    {"kKeyPad_9", 73},
    {"kKeyPad_Subtract", 74},
    {"kKeyPad_Add", 78},
    {"kKeyPad_Multiply", 55},
    {"kKeyPad_Divide", 181},
    {"kKeyPad_Decimal", 83},
    {"kKeyPad_Comma", 179},
    {"kKeyPad_Equals", 141},
    {"kKeyPad_Enter", 156},
    {"kKeyPad_Home", 199},
    {"kKeyPad_ArrowUp", 200},
    {"kKeyPad_PgUp", 201},
    {"kKeyPad_ArrowLeft", 203},
    {"kKeyPad_ArrowRight", 205},
    {"kKeyPad_End", 207},
    {"kKeyPad_ArrowDown", 208},
    {"kKeyPad_PgDown", 209},
    {"kKeyPad_Insert", 210},
    {"kKeyPad_Delete", 211},
    {"kKey_Kana", 112},
    {"kKey_Convert", 121},
    {"kKey_Noconvert", 123},
    {"kKey_Yen", 125},
    {"kKey_Circumflex", 144},
    {"kKey_Kanji", 148},
    {"kKey_AX", 150},
    {"kKey_Unlabeled", 151},
    {"kKey_LWin", 219},
    {"kKey_RWin", 220},
    {"kKey_AppMenu", 221},
    {"kKey_Power", 222},
    {"kKey_Sleep", 223},
    {"kKey_F16", 229},
    {"kKey_F17", 230},
    {"kKey_F18", 231},
    {"kKey_F19", 232},
    {"kKeyBoardHighWater", 256},
    {"kKeyMouseLowWater", 257},
    {"kKeyMouse_Left", 257},
    {"kKeyMouse_Middle", 258},
    {"kKeyMouse_Right", 259},
    {"kKeyMouse_Button4", 260},
    {"kKeyMouse_Button5", 261},
    {"kKeyMouse_Button6", 262},
    {"kKeyMouse_Button7", 263},
    {"kKeyMouseHighWater", 264},
    {"kKeyTouchLowWater", 265},
    {"kKeyTouchInputPrimary", 266},
    {"kKeyTouchInput1", 267},
    {"kKeyTouchInput2", 268},
    {"kKeyTouchInput3", 269},
    {"kKeyTouchInput4", 270},
    {"kKeyTouchHighWater", 271},
};
// Ties the row count to kKeyTableFilled, the bound with which cKeyTable indexes kKeyRows. Adding
// or removing a row without changing that constant stops the build instead of letting the loop run
// past the array. Only the count is checked, not duplicate names or codes.
static_assert(sizeof(kKeyRows) / sizeof(kKeyRows[0]) == kKeyTableFilled, "every named key has its row");

struct cKeyTable {
    cZKKeyName mRows[kKeyTableRows];
    cKeyTable() {
        // Zeroing first does two jobs. Rows from kKeyTableFilled on keep an empty name, code 0 and
        // hash 0, and the last byte of every name stays 0. The second matters because strncpy
        // writes no terminator when a name fills the length it is given.
        std::memset(mRows, 0, sizeof(mRows));
        for (uint32 i = 0; i < kKeyTableFilled; ++i) {
            std::strncpy(mRows[i].mName, kKeyRows[i].mName, sizeof(mRows[i].mName) - 1);
            mRows[i].mCode = kKeyRows[i].mCode;
            // The hash covers the full name from kKeyRows, not the copy, so a name cut short by
            // the copy would still be found by the hash of its full spelling.
            mRows[i].mHash = HashString(kKeyRows[i].mName, 0);
        }
    }
};

// A function-local static is built once, on first use, and the language makes other threads wait
// while that happens. The table is const afterwards, so readers take no lock. The cZKInput32
// constructor calls this to have the table ready early.
const cKeyTable& KeyTable() {
    static const cKeyTable sTable;
    return sTable;
}

// Names not in the table are numbered on from the table's size.
std::atomic<uint32> gUnknownCode{kKeyTableRows};

// A linear scan that returns the first row with the code, so table order decides between
// duplicates. Code 257 belongs to both kKeyMouseLowWater and kKeyMouse_Left, and the lookup gives
// kKeyMouseLowWater because its row comes first. The result points into the static table and stays
// valid.
const cZKKeyName* FindByCode(uint32 code) {
    const cKeyTable& table = KeyTable();
    for (const cZKKeyName& row : table.mRows)
        if (row.mCode == code) return &row;
    return nullptr;
}

}  // namespace

// The index is a row position, not a key code: row 0 is kKey_Escape, whose code is 1. An index
// past the table yields a shared empty row, so the returned reference is valid for every argument.
const cZKKeyName& ZKKeyTableRow(uint32 index) {
    static const cZKKeyName sNone = {};
    return index < kKeyTableRows ? KeyTable().mRows[index] : sNone;
}

uint32 ZKKeyCodeFromHash(uint32 hash) {
    for (const cZKKeyName& row : KeyTable().mRows)
        if (row.mHash == hash) return row.mCode;
    // The first unknown hash gets kKeyTableRows + 1, the next one kKeyTableRows + 2. The hash is
    // not remembered, so asking twice for the same unknown hash gives two different codes. Relaxed
    // order is enough, since the atomic increment alone keeps the numbers distinct between
    // threads.
    return gUnknownCode.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The reverse of ZKKeyCodeFromHash for table rows. Codes which that function made up for unknown
// hashes are not written to the table, so they cannot be turned back into their hash here. A code
// with no row raises an assertion and gives 0.
uint32 ZKKeyHashFromCode(uint32 code) {
    const cZKKeyName* row = FindByCode(code);
    if (row != nullptr) return row->mHash;
    ZK_ASSERT_FAIL("scan code out of range");
    return 0;
}

// Returns a pointer into the static table, or a literal when no row has the code, so the caller
// must not free it and need not test it for null.
const char* ZKKeyNameFromCode(uint32 code) {
    const cZKKeyName* row = FindByCode(code);
    if (row != nullptr) return row->mName;
    ZK_ASSERT_FAIL("scan code out of range");
    return "unknown";
}

// Restarts the numbering, so codes given out before the reset can be given out again for other
// names. Table rows are not affected.
void ZKKeyResetUnknownCodes() { gUnknownCode.store(kKeyTableRows, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// Camera math: 4 x 4 matrices row by row, row vectors (v * M), translation in the last row;
// quaternions (x, y, z, w).

namespace {

// The default value is the identity rotation, which Normalised returns for a quaternion of length
// zero.
struct cQuat {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;
};

// Inverts by cofactors: inv is filled with the transposed cofactors (the adjugate), then divided
// by the determinant. Working in a local array lets m and out be the same matrix, and out is
// written only on success, so a caller can preset a fallback in it.
bool Invert4x4(const float m[16], float out[16]) {
    float inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] + m[8] * m[1] * m[6] -
              m[8] * m[2] * m[5];
    // Expands along the first row, whose cofactors are already in inv[0], inv[4], inv[8] and
    // inv[12]. A rotation with translation has determinant 1. A uniform scale of 0.1 gives 0.001
    // and passes, while 0.05 gives 0.000125 and is refused.
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    if (std::fabs(det) < 0.0005f) return false;
    const float scale = 1.0f / det;
    for (int i = 0; i < 16; ++i) out[i] = inv[i] * scale;
    return true;
}

// Picks the branch whose divisor s is well away from zero, since s is four times the component
// being solved for. The identity has trace 3, so s = 4 and w = 1. A half turn about x has diagonal
// 1, -1, -1 and trace -1; the m00 branch then gives s = 4, x = 1, w = 0. Expects a rotation
// without scale.
cQuat QuatFromMatrix(const float m[16]) {
    // m[r * 4 + c]
    const float m00 = m[0], m01 = m[1], m02 = m[2];
    const float m10 = m[4], m11 = m[5], m12 = m[6];
    const float m20 = m[8], m21 = m[9], m22 = m[10];
    cQuat q;
    const float trace = m00 + m11 + m22;
    if (trace > 1e-8f) {
        const float s = std::sqrt(trace + 1.0f) * 2.0f;
        q.w = 0.25f * s;
        q.x = (m12 - m21) / s;
        q.y = (m20 - m02) / s;
        q.z = (m01 - m10) / s;
    } else if (m00 > m11 && m00 > m22) {
        const float s = std::sqrt(1.0f + m00 - m11 - m22) * 2.0f;
        q.w = (m12 - m21) / s;
        q.x = 0.25f * s;
        q.y = (m01 + m10) / s;
        q.z = (m20 + m02) / s;
    } else if (m11 > m22) {
        const float s = std::sqrt(1.0f + m11 - m00 - m22) * 2.0f;
        q.w = (m20 - m02) / s;
        q.x = (m01 + m10) / s;
        q.y = 0.25f * s;
        q.z = (m12 + m21) / s;
    } else {
        const float s = std::sqrt(1.0f + m22 - m00 - m11) * 2.0f;
        q.w = (m01 - m10) / s;
        q.x = (m20 + m02) / s;
        q.y = (m12 + m21) / s;
        q.z = 0.25f * s;
    }
    return q;
}

// Expects a unit quaternion; other lengths would put scale into the matrix. The signs of the w
// terms suit row vectors and match the differences taken in QuatFromMatrix, so changing one
// function without the other would reverse rotations. The translation row is zero, and FlyCamera
// fills it in afterwards.
void MatrixFromQuat(const cQuat& q, float m[16]) {
    const float xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
    const float xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
    const float wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
    m[0] = 1.0f - 2.0f * (yy + zz);
    m[1] = 2.0f * (xy + wz);
    m[2] = 2.0f * (xz - wy);
    m[3] = 0.0f;
    m[4] = 2.0f * (xy - wz);
    m[5] = 1.0f - 2.0f * (xx + zz);
    m[6] = 2.0f * (yz + wx);
    m[7] = 0.0f;
    m[8] = 2.0f * (xz + wy);
    m[9] = 2.0f * (yz - wx);
    m[10] = 1.0f - 2.0f * (xx + yy);
    m[11] = 0.0f;
    m[12] = 0.0f;
    m[13] = 0.0f;
    m[14] = 0.0f;
    m[15] = 1.0f;
}

// The order of the arguments matters: with the matrix convention used here, the product turns a
// vector by b first and by a second.
cQuat Multiply(const cQuat& a, const cQuat& b) {
    cQuat r;
    r.w = a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z;
    r.x = a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y;
    r.y = a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x;
    r.z = a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w;
    return r;
}

cQuat Normalised(const cQuat& q) {
    const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // A quaternion of length zero has no direction to keep, so the identity stands in for it and
    // the divisions below are avoided.
    if (len <= 0.0f) return cQuat();
    cQuat r;
    r.x = q.x / len;
    r.y = q.y / len;
    r.z = q.z / len;
    r.w = q.w / len;
    return r;
}

// v * R(q)
void Rotate(const cQuat& q, const float v[3], float out[3]) {
    float m[16];
    MatrixFromQuat(q, m);
    for (int c = 0; c < 3; ++c) out[c] = v[0] * m[c] + v[1] * m[4 + c] + v[2] * m[8 + c];
}

constexpr float kDegToRad = 0.017453292f;
constexpr float kPi = 3.14159265358979f;

// The free-flight camera's process-wide values.
struct cFlyState {
    // Guards the four fields below. The mutex is not recursive, so code that already holds it must
    // not call ResetFlyCamera or the GetFlyCamera getters.
    std::mutex mLock;
    float mSpeed = 0.1f;
    float mPitch = 0.0f;
    float mYaw = 0.0f;
    bool mFirst = true;
};

cFlyState& Fly() {
    static cFlyState sState;
    return sState;
}

// A device byte counts as down when its top bit is set: 0x80 is down, 0x7F is not.
bool Down(uint8 state) { return (state & 0x80) != 0; }

// Button numbers 0..6 (left, middle, right, 4..7) to state indexes: the arrays keep right
// before middle.
int ButtonIndex(uint32 button) {
    // Button 1 (middle) reads state 2 and button 2 (right) reads state 1. Anything from 7 up gives
    // -1, which the three mouse button queries test before they touch the arrays.
    static constexpr int kIndex[7] = {0, 2, 1, 3, 4, 5, 6};
    return button < 7 ? kIndex[button] : -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// cZKInput32

cZKInput32::cZKInput32() { KeyTable(); }

cZKInput32::~cZKInput32() { ZKLog(6, kLogINIT, "cZKInput32 destroyed"); }

bool cZKInput32::QueryInterface(uint32 iid, void** out) {
    if (iid == kIID_cIObject || iid == kIID_cIZKService || iid == kIID_cIZKInput)
        return ZKAnswer(this, static_cast<cIZKInput*>(this), out);
    *out = nullptr;
    return false;
}

bool cZKInput32::Init() {
    if (!mInitialised) {
        cIFramework* framework = ZKProcessFramework();
        cIConfig* config = framework != nullptr ? framework->GetConfig() : nullptr;
        mHookMode = config != nullptr && config->GetBool(ZKWinKeys::kKey_quorvane, false);
        // Touch windows exist on the other platform only.
        mTouchAvailable = false;
        // Not in the tick pass: the state pass has no input source to read on this system (see
        // OnTick), so no frame has anything for it.
        mWindow = ZKServiceRef<cIZKWin32>(kSID_Window);
        mEventHandler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
        // The event handler alone decides success; a missing window or config does not fail Init.
        // While it is missing the flag stays false, so the next call fetches everything again.
        // Once it is set, further calls change nothing.
        mInitialised = mEventHandler.Get() != nullptr;
    }
    // A service that is not required reports success even without an event handler.
    return mRequired ? mInitialised : true;
}

bool cZKInput32::Shutdown() {
    // Released even when Init found no event handler: the window reference would otherwise keep
    // the window, and through it this service, alive for ever.
    mWindow.Release();
    mGraphics.Release();
    mEventHandler.Release();
    mInitialised = false;
    return true;
}

int32 cZKInput32::OnTick(uint32, float&) {
    // The state pass needs an input source; this system has none, so nothing acquires the
    // devices and the state stays as it is (and there is nothing for the profiler to time).
    return 0;
}

bool cZKInput32::SaveSystemState() {
    // The lock keys and the accessibility settings are the user's: they are neither read nor
    // switched off here, and no keyboard hook is installed. The saved fields stay as they are.
    return mHookMode;
}

bool cZKInput32::RegisterTouch() {
    // Init clears mTouchAvailable, so after it this returns false without registering unless the
    // flag has been set again.
    if (!mTouchAvailable) return false;
    mTouchRegistered = true;
    return true;
}

// Direct3D and other renderers get opposite signs: 1 with kKey_useD3D set, -1 otherwise. No
// framework or no config counts as not set. The return value is the same constant in both cases
// and says nothing about the choice.
uint32 cZKInput32::ReadAxisConvention() {
    cIFramework* framework = ZKProcessFramework();
    cIConfig* config = framework != nullptr ? framework->GetConfig() : nullptr;
    const bool d3d = config != nullptr && config->GetBool(ZKWinKeys::kKey_useD3D, false);
    mAxisSign = d3d ? 1.0f : -1.0f;
    mInvertAxis = d3d;
    return 0xFFFFFFFFu;
}

int32 cZKInput32::Unacquire() {
    if (mAcquired) {
        // Nothing of the system's keyboard state was changed, so there is nothing to restore.
        mTouchRegistered = false;
        mAcquired = false;
    }
    return 0;
}

bool cZKInput32::Enable(bool enable) {
    mEnabled = enable;
    return true;
}

bool cZKInput32::SetHookMode(bool hookMode) {
    // Asking for the current mode changes nothing. Otherwise input is disabled and released before
    // the mode changes, and acquired and enabled again at the end, so the switch does not happen
    // on acquired devices.
    if (hookMode == mHookMode) return true;
    Enable(false);
    Unacquire();
    mHookMode = hookMode;
    if (hookMode) {
        // mPause, when set, replaces the real sleep, so a caller can switch modes without blocking
        // the thread. There is a wait only when hook mode is being turned on.
        if (mPause)
            mPause(67);
        else
            ZKThread::Sleep(67);
    }
    Init();
    Acquire();
    Enable(true);
    return true;
}

void cZKInput32::GetPickRay(float origin[3], float direction[3]) {
    for (int i = 0; i < 3; ++i) {
        origin[i] = mPickRayOrigin[i];
        direction[i] = mPickRayDirection[i];
    }
}

// True on the change alone: down in the current snapshot and up in the previous one. A button kept
// down over two snapshots is no longer pressed, though IsMouseButtonDown still reports it.
bool cZKInput32::IsMouseButtonPressed(uint32 button) {
    const int i = ButtonIndex(button);
    return i >= 0 && Down(mCurrentButtons[i]) && !Down(mPreviousButtons[i]);
}

bool cZKInput32::IsMouseButtonReleased(uint32 button) {
    const int i = ButtonIndex(button);
    return i >= 0 && !Down(mCurrentButtons[i]) && Down(mPreviousButtons[i]);
}

bool cZKInput32::IsMouseButtonDown(uint32 button) {
    const int i = ButtonIndex(button);
    return i >= 0 && Down(mCurrentButtons[i]);
}

bool cZKInput32::IsKeyPressed(uint32 scanCode) {
    ZK_ASSERT(scanCode < 256);
    // The key arrays are read up to code 255, so mouse and touch codes from 256 on are answered
    // with false here as well as reported by the assertion.
    if (scanCode >= 256) return false;
    return Down(mCurrentKeys[scanCode]) && !Down(mPreviousKeys[scanCode]);
}

// Looks at the keyboard codes alone; a mouse button or a touch does not count.
bool cZKInput32::IsAnyKeyPressed() {
    for (uint32 code = 0; code < 256; ++code)
        if (IsKeyPressed(code)) return true;
    return false;
}

bool cZKInput32::IsKeyReleased(uint32 scanCode) {
    if (scanCode >= 256) return false;
    return !Down(mCurrentKeys[scanCode]) && Down(mPreviousKeys[scanCode]);
}

// Needs the key down in both snapshots, so the snapshot in which it goes down counts as pressed
// and not yet as held.
bool cZKInput32::IsKeyHeld(uint32 scanCode) {
    ZK_ASSERT(scanCode < 256);
    if (scanCode >= 256) return false;
    return Down(mCurrentKeys[scanCode]) && Down(mPreviousKeys[scanCode]);
}

bool cZKInput32::IsTouchPressed() const { return Down(mCurrentTouch) && !Down(mPreviousTouch); }
bool cZKInput32::IsTouchHeld() const { return Down(mCurrentTouch) && Down(mPreviousTouch); }
bool cZKInput32::IsTouchReleased() const { return !Down(mCurrentTouch) && Down(mPreviousTouch); }

cIZKInput* cZKInput32::QueueChar(uint32, bool, uint32 character) {
    // Keeps the low byte: 0x141 is stored as 0x41. The first two arguments are not used.
    const char c = static_cast<char>(character & 0xFFu);
    mCharacters.push_back(c);
    // A zero is still appended to mCharacters, but it clears the pending flag even if earlier
    // characters are waiting. cZKWin32::OnTouch sends 0 when a touch ends and 0x80 when it starts.
    mCharacterPending = c != 0;
    return this;
}

// Sets the absolute position and leaves the relative motion alone. The window calls it for moves,
// touches and resizes, and cZKMouse::SetPosition calls it outside full screen.
void cZKInput32::SetMousePosition(int32 x, int32 y) {
    mPosition[0] = static_cast<float>(x);
    mPosition[1] = static_cast<float>(y);
    mPosition[2] = 0.0f;
}

// Takes a view matrix and writes the next one. The camera's place in the world comes from the
// inverse of the input, while the new orientation comes from the stored yaw and pitch; the input's
// own rotation only steers the movement keys. The caller is expected to pass the previous result
// back in, or the movement does not add up.
void cZKInput32::FlyCamera(float out[16], const float in[16]) {
    cFlyState& fly = Fly();
    std::lock_guard<std::mutex> lock(fly.mLock);

    // Starts as the identity because Invert4x4 leaves its output alone on failure. A singular
    // input therefore puts the camera at the origin with no rotation.
    float inverse[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    Invert4x4(in, inverse);
    float position[3] = {inverse[12], inverse[13], inverse[14]};
    const cQuat current = Normalised(QuatFromMatrix(inverse));
    // The first call after start or ResetFlyCamera ignores the input's position and begins at (0,
    // 10, 10).
    if (fly.mFirst) {
        fly.mFirst = false;
        position[0] = 0.0f;
        position[1] = 10.0f;
        position[2] = 10.0f;
    }

    // One step per press, not per frame held: from 0.1 one press of the up arrow gives 1.1. The
    // same value scales both movement and mouse turning below.
    if (IsKeyPressed(ZKKeys::kArrowUp)) fly.mSpeed += 1.0f;
    if (IsKeyPressed(ZKKeys::kArrowDown)) fly.mSpeed -= 1.0f;
    if (IsKeyReleased(ZKKeys::kTab)) {
        position[0] = 0.0f;
        position[1] = 5.0f;
        position[2] = 5.0f;
    }

    const float s = fly.mSpeed;
    const struct {
        uint32 mKey;
        float mMove[3];
    } kMoves[] = {
        {ZKKeys::kW, {0.0f, 0.0f, -s}}, {ZKKeys::kS, {0.0f, 0.0f, s}},       {ZKKeys::kA, {-s, 0.0f, 0.0f}},
        {ZKKeys::kD, {s, 0.0f, 0.0f}},  {ZKKeys::kLShift, {0.0f, -s, 0.0f}}, {ZKKeys::kSpacebar, {0.0f, s, 0.0f}},
    };
    // Moves are given in camera space, where forward is -z, and are turned into world space by the
    // input's rotation. Moves add up, so W and D together go diagonally. Since IsKeyHeld needs two
    // snapshots, a key starts to move the camera one snapshot after it goes down.
    for (const auto& move : kMoves) {
        if (!IsKeyHeld(move.mKey)) continue;
        float delta[3];
        Rotate(current, move.mMove, delta);
        for (int i = 0; i < 3; ++i) position[i] += delta[i];
    }

    // The motion is scaled as degrees and stored in radians: 10 counts at speed 0.1 turn the
    // camera by one degree, about 0.01745. The limit of 1.4 is roughly 80 degrees and stops the
    // view short of straight up or down.
    fly.mPitch += -static_cast<float>(mMotionY) * s * kDegToRad;
    if (fly.mPitch < -1.4f) fly.mPitch = -1.4f;
    if (fly.mPitch > 1.4f) fly.mPitch = 1.4f;
    fly.mYaw += -static_cast<float>(mMotionX) * s * kDegToRad;
    // Keeps the yaw near the range -pi to pi by taking off one full turn, so 3.2 becomes about
    // -3.083, the same direction.
    if (fly.mYaw > kPi)
        fly.mYaw -= 2.0f * kPi;
    else if (fly.mYaw < -kPi)
        fly.mYaw += 2.0f * kPi;

    // A turn by an angle about one axis has the sine of half the angle on that axis and the cosine
    // of half in w. Multiplying yaw by pitch tilts about the camera's x axis first and then turns
    // about the world's y axis, so no roll builds up. Swapping the factors would tilt the horizon.
    cQuat yaw;
    yaw.y = std::sin(fly.mYaw * 0.5f);
    yaw.w = std::cos(fly.mYaw * 0.5f);
    cQuat pitch;
    pitch.x = std::sin(fly.mPitch * 0.5f);
    pitch.w = std::cos(fly.mPitch * 0.5f);
    const cQuat orientation = Normalised(Multiply(yaw, pitch));

    float camera[16];
    MatrixFromQuat(orientation, camera);
    camera[12] = position[0];
    camera[13] = position[1];
    camera[14] = position[2];
    // The camera matrix goes from camera to world space; the caller wants the view matrix, which
    // is its inverse. A rotation with translation has determinant 1, so the inversion does not hit
    // the refusal limit.
    Invert4x4(camera, out);
}

void cZKInput32::ResetFlyCamera() {
    cFlyState& fly = Fly();
    std::lock_guard<std::mutex> lock(fly.mLock);
    fly.mSpeed = 0.1f;
    fly.mPitch = 0.0f;
    fly.mYaw = 0.0f;
    fly.mFirst = true;
}

float cZKInput32::GetFlyCameraPitch() {
    std::lock_guard<std::mutex> lock(Fly().mLock);
    return Fly().mPitch;
}

float cZKInput32::GetFlyCameraYaw() {
    std::lock_guard<std::mutex> lock(Fly().mLock);
    return Fly().mYaw;
}

float cZKInput32::GetFlyCameraSpeed() {
    std::lock_guard<std::mutex> lock(Fly().mLock);
    return Fly().mSpeed;
}
