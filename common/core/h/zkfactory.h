#pragma once
// Objects are created by class id. A factory maps class ids to creator functions; each library
// registers one factory with the framework object, which routes CreateObject(cid, ...) to the
// factory that registered the class.
#include <map>

#include "zkmemory.h"
#include "zkobject.h"

// Operations are declared in slot order; separately built modules rely on it.
class cIFactory : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIFactory;

    // Kind 1: a new object with count 0, or null when it could not be made.
    typedef cIObject* (*tCreator)();
    // Kind 2: makes the object and answers `iid` into `out` (the caller holds that reference).
    typedef bool (*tCreatorEx)(uint32 iid, void** out);

    // Adds a creator of kind 2 (an id already present keeps its first creator).
    virtual bool RegisterClassEx(uint32 cid, tCreatorEx creator) = 0;
    // Adds a creator of kind 1 (an id already present keeps its first creator).
    virtual bool RegisterClass(uint32 cid, tCreator creator) = 0;
    // `file` and `line` are where the object was asked for; kept for diagnostics only.
    // False (and `*out` untouched) for a class id the factory does not serve.
    virtual bool CreateObject(uint32 cid, uint32 iid, void** out, const char* file, int line) = 0;
    // Registers the factory's classes; false when it already did.
    virtual bool Init() = 0;
    virtual bool PostInit() = 0;
    // Drops every creator (once started).
    virtual bool Clear() = 0;
    // Undoes Init; false when Init has not run.
    virtual bool Shutdown() = 0;
    virtual const char* GetName() = 0;
};

// The base of every factory: the reference count, the class map and the two kinds of creator.
// Init, Shutdown and GetName are each factory's own. Answers interface ids 1 and 21.
class cZKFactory : public tUnknown<cIFactory> {
public:
    enum eCreatorKind : uint32 {
        kKindCreator = 1,
        kKindCreatorEx = 2,
    };

    struct cEntry {
        tCreator mCreate = nullptr;
        tCreatorEx mCreateEx = nullptr;
        uint32 mKind = 0;
    };

    typedef std::map<uint32, cEntry, std::less<uint32>, cNewZKSTLAllocator<std::pair<const uint32, cEntry>>>
        tClassMap;

    cZKFactory();
    ~cZKFactory() override;
    cZKFactory(const cZKFactory&) = delete;
    cZKFactory& operator=(const cZKFactory&) = delete;

    // Both tell the framework (when one runs) that this factory serves `cid`; always true.
    bool RegisterClassEx(uint32 cid, tCreatorEx creator) override;
    bool RegisterClass(uint32 cid, tCreator creator) override;
    bool CreateObject(uint32 cid, uint32 iid, void** out, const char* file, int line) override;
    bool PostInit() override;
    bool Clear() override;

    bool IsStarted() const { return mStarted; }
    bool Serves(uint32 cid) const { return mClasses.find(cid) != mClasses.end(); }
    size_t GetClassCount() const { return mClasses.size(); }

protected:
    // Adds `entry` under `cid` unless the id is already present, then tells the framework.
    bool Insert(uint32 cid, const cEntry& entry);

private:
    bool mStarted;
    tClassMap mClasses;
};

// Hands `factory` to the framework of the process (cIZKCOM::RegisterFactory), which keeps a
// reference and runs the factory's Init. False when no framework runs or it refused the
// factory. Every library's registration function ends here.
bool ZKRegisterFactory(cIFactory* factory);
