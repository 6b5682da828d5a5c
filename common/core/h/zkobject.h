#pragma once
// The object model: reference-counted interfaces queried by interface id.
#include <atomic>

#include "zkiids.h"
#include "zktypes.h"

class cIObject {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    virtual ~cIObject() {}
    virtual bool QueryInterface(uint32 iid, void** out) = 0;
    virtual int32 AddRef() = 0;
    virtual int32 Release() = 0;
};

// The count every template keeps: signed 32 bits, changed only atomically, 0 at construction.
template <class T>
class tRefCounted : public T {
public:
    int32 AddRef() override { return mCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32 Release() override {
        int32 r = mCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        // The object is not read again: another holder may free it right after the decrement.
        if (r > 0) return r;
        delete this;
        return 0;
    }
    int32 GetRefCount() const { return mCount.load(std::memory_order_acquire); }

protected:
    std::atomic<int32> mCount{0};
};

// Helper for QueryInterface: hands out `p` with one reference taken through `self`.
inline bool ZKAnswer(cIObject* self, void* p, void** out) {
    *out = p;
    if (p == nullptr) return false;
    self->AddRef();
    return true;
}

// Answers T::kIID only.
template <class T>
class tAtomicKnown : public tRefCounted<T> {
public:
    bool QueryInterface(uint32 iid, void** out) override {
        if (iid == T::kIID) return ZKAnswer(this, static_cast<T*>(this), out);
        *out = nullptr;
        return false;
    }
};

template <class T>
class tKnown : public tAtomicKnown<T> {};

// Answers 1 and T::kIID.
template <class T>
class tUnknown : public tRefCounted<T> {
public:
    bool QueryInterface(uint32 iid, void** out) override {
        if (iid == kIID_cIObject || iid == T::kIID) return ZKAnswer(this, static_cast<T*>(this), out);
        *out = nullptr;
        return false;
    }
};

template <class T>
class tAtomicUnknown : public tUnknown<T> {};

// Answers 1, T1::kIID and T2::kIID; T1 derives from T2.
template <class T1, class T2>
class tAtomicUnknownTwo : public tRefCounted<T1> {
public:
    bool QueryInterface(uint32 iid, void** out) override {
        if (iid == kIID_cIObject || iid == T1::kIID) return ZKAnswer(this, static_cast<T1*>(this), out);
        if (iid == T2::kIID) return ZKAnswer(this, static_cast<T2*>(this), out);
        *out = nullptr;
        return false;
    }
};

// Smart pointer holding one reference.
template <class T>
class tAutoRefCount {
public:
    tAutoRefCount(T* p = nullptr) : mPtr(p), mIID(T::kIID) {
        if (mPtr) mPtr->AddRef();
    }
    tAutoRefCount(const tAutoRefCount& other) : mPtr(other.mPtr), mIID(T::kIID) {
        if (mPtr) mPtr->AddRef();
    }
    ~tAutoRefCount() {
        if (mPtr) mPtr->Release();
    }
    tAutoRefCount& operator=(T* p) {
        if (p == mPtr) return *this;
        // Take the new reference first, so dropping the old object cannot free the new one.
        if (p) p->AddRef();
        T* old = mPtr;
        mPtr = p;
        if (old) old->Release();
        return *this;
    }
    tAutoRefCount& operator=(const tAutoRefCount& other) { return *this = other.mPtr; }

    T* operator->() const { return mPtr; }
    T* Get() const { return mPtr; }
    operator T*() const { return mPtr; }
    // For out-parameters: drops what is held, then hands out the pointer field.
    void** operator&() {
        Release();
        return reinterpret_cast<void**>(&mPtr);
    }
    T** GetAddress() { return &mPtr; }
    void Release() {
        if (mPtr) {
            T* old = mPtr;
            mPtr = nullptr;
            old->Release();
        }
    }
    uint32 GetIID() const { return mIID; }

private:
    T* mPtr;
    uint32 mIID;
};
