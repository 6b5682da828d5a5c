#pragma once
// Column binders: one typed value per table column, with a NULL flag and a kind code. Records
// declare one binder per column; the statement layer sees only the virtual operations of
// ZKDB::cBindInfo and binds or fills each binder as its kind code says.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "zkobject.h"
#include "zkstring.h"
#include "zktime.h"

// The interface of a record with bindable columns.
class cIDBBinding : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIDBBinding;
};

namespace ZKDB {

// Kind codes the binders use (the statement layer knows the whole range 0..31).
enum eBindKind : int32 {
    kKindNone = 0,
    kKindBool = 1,
    kKindBool2 = 2,
    kKindUint32 = 7,
    kKindInt32 = 8,
    kKindInt64 = 10,
    kKindFloat = 11,
    kKindDateTime = 15,
    kKindUTF8 = 20,
    kKindBlob = 22,
    kKindLast = 31,
};

class cBindInfo : public tAtomicKnown<cIObject> {
public:
    cBindInfo() = default;
    // A copy is a new object: its count starts at 0.
    cBindInfo(const cBindInfo& other)
        : tAtomicKnown<cIObject>(),
          mType(other.mType),
          mTypeFlag(other.mTypeFlag),
          mWidth(other.mWidth),
          mLength(other.mLength),
          mIsNull(other.mIsNull),
          mIsUnsigned(other.mIsUnsigned),
          mOverflow(other.mOverflow),
          mRefuseOverflow(other.mRefuseOverflow) {}
    cBindInfo& operator=(const cBindInfo&) = delete;

    virtual void* GetData() = 0;
    virtual void SetData(const void* /*data*/, int32 /*length*/) {}
    virtual int32 GetWidth() { return mWidth; }
    virtual int32 GetLength() { return mLength; }
    virtual bool IsNull() { return mIsNull; }
    virtual void SetNull() { mIsNull = true; }

    void SetType(int32 kind) {
        mType = kind;
        if (kind == 2 || kind == 4 || kind == 6 || kind == 8) mTypeFlag = 1;
    }

    // True for 32-bit unsigned number binders: they bind as 64-bit integers so that values
    // above 2^31 stay positive in the table and sort as numbers.
    bool IsUnsigned() const { return mIsUnsigned; }
    // True when the last text given to a text binder was longer than its capacity (the binder
    // then holds empty text and is NULL).
    bool IsOverflow() const { return mOverflow; }
    // A binder for stored text that must never be replaced by empty text: the statement layer
    // refuses to bind it while IsOverflow() is true, so the statement does not run.
    void SetRefuseOverflow(bool refuse) { mRefuseOverflow = refuse; }
    bool RefusesBinding() const { return mRefuseOverflow && mOverflow; }

    int32 mType = 0;
    int32 mTypeFlag = 0;
    int32 mWidth = 0;
    int32 mLength = 0;
    bool mIsNull = true;

protected:
    bool mIsUnsigned = false;
    bool mOverflow = false;
    bool mRefuseOverflow = false;
};

// Bytes of `text` (length `length`) that fit in `capacity` without cutting a UTF-8 sequence.
inline int32 UTF8CutLength(const char* text, int32 length, int32 capacity) {
    if (text == nullptr || length <= 0) return 0;
    if (length <= capacity) return length;
    int32 n = capacity;
    // Step back over continuation bytes (10xxxxxx) to the start of the sequence that was cut.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace ZKDB

namespace ZKDBSQLite {

// A number binder: one value of type T. Fresh binders are NULL with value 0.
template <class T, int K>
class cBoundType : public ZKDB::cBindInfo {
public:
    static_assert(std::is_arithmetic_v<T>, "number binders hold arithmetic values");

    cBoundType() : mValue(0) {
        SetType(K);
        mWidth = static_cast<int32>(sizeof(T));
        mIsUnsigned = std::is_unsigned_v<T> && sizeof(T) == 4;
    }
    cBoundType(const cBoundType& other) : ZKDB::cBindInfo(other), mValue(other.mValue) {}
    // The copy is never NULL.
    cBoundType& operator=(const cBoundType& other) {
        Set(other.Get());
        return *this;
    }

    void* GetData() override { return &mValue; }
    void SetData(const void* data, int32 /*length*/) override {
        if (data == nullptr) return;
        T v;
        std::memcpy(&v, data, sizeof(T));
        Set(v);
    }

    T Get() const { return mValue; }
    void Set(T value) {
        mValue = value;
        mIsNull = false;
    }

private:
    T mValue;
};

// A text binder holding at most N bytes of UTF-8. Longer text is refused, never cut: the
// binder becomes empty and NULL (SetCut offers the cut for values that come from peers).
template <int N>
class cBoundUTF8 : public ZKDB::cBindInfo {
public:
    static_assert(N > 0, "text binders need a capacity");

    cBoundUTF8() {
        mWidth = N;
        SetType(ZKDB::kKindUTF8);
        // Empty, not unset; the text takes its room when it comes (a row has many of these).
        mValue.Reserve(1);
        Set(static_cast<const char*>(nullptr), 0);
    }
    cBoundUTF8(const cBoundUTF8& other) : ZKDB::cBindInfo(other) {
        mValue.Reserve(1);
        mValue.Assign(other.mValue.GetString(), other.mValue.Length());
    }
    // Copies the text only; the NULL flag stays as it was.
    cBoundUTF8& operator=(const cBoundUTF8& other) {
        if (this != &other) mValue.Assign(other.mValue.GetString(), other.mValue.Length());
        return *this;
    }
    cBoundUTF8& operator=(const char* text) {
        Set(text);
        return *this;
    }
    cBoundUTF8& operator=(const cZKString& text) {
        Set(text);
        return *this;
    }

    void Set(const char* text, int32 length) {
        if (text != nullptr && length > 0 && length <= N) {
            mValue.Assign(text, static_cast<size_t>(length));
            mIsNull = false;
            mOverflow = false;
            return;
        }
        mOverflow = text != nullptr && length > N;
        mValue.Clear();
        mIsNull = true;
    }
    void Set(const char* text) { Set(text, text != nullptr ? ClampLength(std::strlen(text)) : 0); }
    void Set(const cZKString& text) { Set(text.GetString(), ClampLength(text.Length())); }
    // For values from peers (nicks, titles): text longer than N is cut at a UTF-8 boundary.
    void SetCut(const char* text, size_t length) {
        const int32 n = ZKDB::UTF8CutLength(text, ClampLength(length), N);
        Set(text, n);
    }
    void SetCut(const cZKString& text) { SetCut(text.GetString(), text.Length()); }

    void* GetData() override { return mValue.GetBuffer(); }
    void SetData(const void* data, int32 length) override { Set(static_cast<const char*>(data), length); }
    int32 GetWidth() override { return static_cast<int32>(mValue.Length()); }
    int32 GetLength() override { return static_cast<int32>(mValue.Length()); }

    const cZKString& Get() const { return mValue; }
    const cZKString& GetString() const { return mValue; }
    const char* c_str() const { return mValue.GetString(); }

private:
    // Lengths beyond int32 are simply "too long".
    static int32 ClampLength(size_t n) { return n > static_cast<size_t>(N) ? N + 1 : static_cast<int32>(n); }

    cZKString mValue;
};

// A date-time binder: the fields of a calendar time and its text "YYYY-MM-DD hh:mm:ss".
template <int K = 15>
class cBoundDateTime : public ZKDB::cBindInfo {
public:
    // 2006-11-16 00:00:00, as Set makes it. Its text is written only when it is asked for: a
    // record holds many of these, and most of a new record's are never read nor bound.
    cBoundDateTime() : mTime(Fresh().mTime), mTextFresh(true) {
        SetType(K);
        mIsNull = Fresh().mIsNull;
        mWidth = 0;
    }
    cBoundDateTime(const cBoundDateTime& other)
        : ZKDB::cBindInfo(other), mTime(other.mTime), mText(other.mText), mTextFresh(other.mTextFresh) {}
    // The other's fields and text; NULL as Set makes it (an invalid time), not as the other's mark.
    cBoundDateTime& operator=(const cBoundDateTime& other) {
        if (this == &other) return *this;
        mTime = other.mTime;
        mTextFresh = other.mTextFresh;
        if (mTextFresh)
            mText.Clear();
        else
            mText.Assign(other.mText.GetString(), other.mText.Length());
        mIsNull = ZKTime::SystemTimeToFileTime(mTime) == 0;
        return *this;
    }

    // An invalid calendar time makes the binder NULL; its text still shows the given fields.
    void Set(int32 year, int32 month, int32 day, int32 hour, int32 minute, int32 second) {
        mTime = cZKSystemTime{};
        mTime.mYear = static_cast<uint16>(year);
        mTime.mMonth = static_cast<uint16>(month);
        mTime.mDay = static_cast<uint16>(day);
        mTime.mHour = static_cast<uint16>(hour);
        mTime.mMinute = static_cast<uint16>(minute);
        mTime.mSecond = static_cast<uint16>(second);
        // The uint16 fields must hold the numbers as given, or the check would pass a wrapped
        // value (a negative month) as valid.
        const bool inRange = year >= 0 && year <= 0xFFFF && month >= 0 && month <= 0xFFFF && day >= 0 &&
                             day <= 0xFFFF && hour >= 0 && hour <= 0xFFFF && minute >= 0 && minute <= 0xFFFF &&
                             second >= 0 && second <= 0xFFFF;
        const uint64 fileTime = inRange ? ZKTime::SystemTimeToFileTime(mTime) : 0;
        mIsNull = fileTime == 0;
        if (!mIsNull) {
            // 1601-01-01 was a Monday.
            const uint64 days = fileTime / (86400ull * 10000000ull);
            mTime.mDayOfWeek = static_cast<uint16>((days + 1) % 7);
        }
        WriteText(year, month, day, hour, minute, second);
    }
    void Set(const cZKSystemTime& t) { Set(t.mYear, t.mMonth, t.mDay, t.mHour, t.mMinute, t.mSecond); }
    void SetDate(const cZKSystemTime& t) { Set(t.mYear, t.mMonth, t.mDay, 0, 0, 0); }

    cZKSystemTime Get() const { return mTime; }
    const cZKSystemTime& GetTime() const { return mTime; }
    const cZKString& GetString() const { return Text(); }
    const char* c_str() const { return Text().GetString(); }

    // The statement layer binds the buffer itself: a fresh binder's text is written now.
    void* GetData() override {
        if (mTextFresh) {
            mText.Assign(Fresh().mText.GetString(), Fresh().mText.Length());
            mTextFresh = false;
        }
        return mText.GetBuffer();
    }
    int32 GetWidth() override { return static_cast<int32>(Text().Length()); }
    int32 GetLength() override { return static_cast<int32>(Text().Length()); }
    void SetData(const void* data, int32 length) override {
        cZKString text;
        if (data != nullptr && length > 0) text.Assign(data, static_cast<size_t>(length));
        Parse(text);
    }
    // Dates written with slashes read like those written with dashes.
    virtual void FromString(const cZKString& text) { Parse(text.ReplaceChar('/', '-')); }

private:
    // What a fresh binder holds: the fields and NULL mark worked out once by the steps Set
    // takes, and the text Set writes for them (a constant: nothing to free at exit).
    struct cFresh {
        cZKSystemTime mTime;
        bool mIsNull;
        const cZKString& mText;
    };
    struct tSetNow {};
    explicit cBoundDateTime(tSetNow) : mTime{} {
        SetType(K);
        Set(2006, 11, 16, 0, 0, 0);
        mWidth = 0;
    }
    static const cFresh& Fresh() {
        static const cZKStringConstant text("2006-11-16 00:00:00");
        static const cFresh fresh = [] {
            const cBoundDateTime made{tSetNow{}};
            return cFresh{made.mTime, made.mIsNull, text};
        }();
        return fresh;
    }
    const cZKString& Text() const { return mTextFresh ? Fresh().mText : mText; }

    // "%04d-%02d-%02d %02d:%02d:%02d" without the formatter for the usual ranges: records hold
    // many dates and are made and copied per row.
    void WriteText(int32 year, int32 month, int32 day, int32 hour, int32 minute, int32 second) {
        mTextFresh = false;
        const int32 two[] = {month, day, hour, minute, second};
        bool usual = year >= 0 && year <= 9999;
        for (const int32 v : two) usual = usual && v >= 0 && v <= 99;
        if (!usual) {
            mText.Format("%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
            return;
        }
        char text[20];
        text[0] = static_cast<char>('0' + year / 1000);
        text[1] = static_cast<char>('0' + year / 100 % 10);
        text[2] = static_cast<char>('0' + year / 10 % 10);
        text[3] = static_cast<char>('0' + year % 10);
        static constexpr char kSeparators[] = "-- ::";
        for (int i = 0; i < 5; ++i) {
            text[4 + 3 * i] = kSeparators[i];
            text[5 + 3 * i] = static_cast<char>('0' + two[i] / 10);
            text[6 + 3 * i] = static_cast<char>('0' + two[i] % 10);
        }
        mText.Assign(text, sizeof(text) - 1);
    }

    // The fields of "YYYY-MM-DD hh:mm:ss" when the text starts with exactly that shape.
    static bool ReadPlain(const char* t, size_t length, int* fields) {
        static constexpr char kShape[] = "dddd-dd-dd dd:dd:dd";
        if (length < 19) return false;
        for (size_t i = 0; i < 19; ++i)
            if (kShape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kShape[i]) return false;
        static constexpr int kStart[] = {0, 5, 8, 11, 14, 17};
        for (int f = 0; f < 6; ++f) {
            int v = 0;
            for (int i = kStart[f]; i < kStart[f] + (f == 0 ? 4 : 2); ++i) v = v * 10 + (t[i] - '0');
            fields[f] = v;
        }
        return true;
    }
    void Parse(const cZKString& text) {
        int f[6] = {0, 0, 0, 0, 0, 0};
        if (!ReadPlain(text.GetString(), text.Length(), f))
            std::sscanf(text.GetString(), "%04d-%02d-%02d %02d:%02d:%02d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
        Set(f[0], f[1], f[2], f[3], f[4], f[5]);
    }

    cZKSystemTime mTime;
    cZKString mText;
    // The text is the fresh binder's, not yet written into mText.
    bool mTextFresh = false;
};

}  // namespace ZKDBSQLite
