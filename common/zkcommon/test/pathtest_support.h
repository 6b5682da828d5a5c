#pragma once
// Helpers of the path, registry and configuration-source tests: temporary folders, environment
// variables set for one test, the registry pointed at a temporary folder, a fake registry store.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "zkpathutils.h"

namespace pathtest {

class TempFolder {
public:
    explicit TempFolder(const char* tag = "zkcommon") {
        std::string pattern = std::string("/tmp/") + tag + ".XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) mPath = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return mPath; }
    std::string File(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// Sets (or unsets, with a null value) one variable and puts the old state back at the end.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : mName(name) {
        const char* old = getenv(name);
        if (old != nullptr) mOld = std::string(old);
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard() {
        if (mOld)
            setenv(mName.c_str(), mOld->c_str(), 1);
        else
            unsetenv(mName.c_str());
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string mName;
    std::optional<std::string> mOld;
};

inline bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The permission bits of a path; -1 when it is missing.
inline int Mode(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// The registry file in a temporary folder for one test: XDG_CONFIG_HOME points there, the
// process store is the registry file, and "usable" is decided anew.
class RegistryHome {
public:
    RegistryHome() : mXdg("XDG_CONFIG_HOME", mFolder.Path().c_str()) {
        ZKReg::SetStore(nullptr);
        ZKReg::Reset();
    }
    ~RegistryHome() {
        ZKReg::SetStore(nullptr);
        ZKReg::Reset();
    }
    const std::string& Config() const { return mFolder.Path(); }
    std::string Folder() const { return mFolder.Path() + "/vornquil"; }
    std::string File() const { return Folder() + "/registry.json"; }

private:
    TempFolder mFolder{"registry"};
    EnvGuard mXdg;
};

// A store in memory that counts its calls; it may refuse opening.
class FakeStore : public ZKReg::cIStore {
public:
    ZKReg::eResult OpenForWrite(const std::string&) override {
        ++mOpens;
        return mOpenResult;
    }
    ZKReg::eResult Read(const std::string& keyPath, const std::string& valueName, ZKReg::cValue* out) override {
        ++mReads;
        auto it = mValues.find(keyPath + "|" + valueName);
        if (it == mValues.end()) return ZKReg::kNotFound;
        *out = it->second;
        return ZKReg::kOk;
    }
    ZKReg::eResult Write(const std::string& keyPath, const std::string& valueName, const ZKReg::cValue& v) override {
        ++mWrites;
        if (mWriteResult != ZKReg::kOk) return mWriteResult;
        mValues[keyPath + "|" + valueName] = v;
        return ZKReg::kOk;
    }
    int Calls() const { return mOpens + mReads + mWrites; }

    ZKReg::eResult mOpenResult = ZKReg::kOk;
    ZKReg::eResult mWriteResult = ZKReg::kOk;
    int mOpens = 0;
    int mReads = 0;
    int mWrites = 0;
    std::map<std::string, ZKReg::cValue> mValues;
};

// Installs a store for one test and decides "usable" anew around it.
class StoreGuard {
public:
    explicit StoreGuard(ZKReg::cIStore* store) {
        ZKReg::Reset();
        ZKReg::SetStore(store);
    }
    ~StoreGuard() {
        ZKReg::SetStore(nullptr);
        ZKReg::Reset();
    }
    StoreGuard(const StoreGuard&) = delete;
    StoreGuard& operator=(const StoreGuard&) = delete;
};

}  // namespace pathtest
