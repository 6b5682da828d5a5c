// The sound factory.
#include "zksoundfactory.h"

#include "zkaudio_fmod.h"
#include "zkaudio_openaudio.h"
#include "zkaudio_shells.h"
#include "zksound.h"

namespace {

// Makes one factory function for each service class. The cast by way of cIZKAudio picks one of
// several bases, the same one that QueryInterface uses for cIObject.
template <class T>
cIObject* CreateService(const char* name) {
    T* object = new (kMemSystem, name, 0, __FILE__, __LINE__) T();
    return object != nullptr ? static_cast<cIZKAudio*>(object) : nullptr;
}

cIObject* CreateOpenAudio() { return CreateService<cZKAudio_OpenAudio>("cZKAudio_OpenAudio"); }
cIObject* CreateFMOD() { return CreateService<cZKAudio_FMOD>("cZKAudio_FMOD"); }
cIObject* CreateWin32() { return CreateService<cZKAudio_Win32>("cZKAudio_Win32"); }
// Not made with CreateService, because that template casts to cIZKAudio and a sample buffer is no
// audio service.
cIObject* CreateSampleBuffer() {
    cZKSampleBuffer_Win32* object = new ZK_NEW(kMemAudio, "cZKSampleBuffer_Win32") cZKSampleBuffer_Win32();
    return object;
}

}  // namespace

bool cZKSoundFactory::Init() {
    // A second call registers nothing again and reports false, so false also means that the
    // factory was already initialised.
    if (mInitialised) return false;
    RegisterClass(kCID_cZKAudio_OpenAudio, &CreateOpenAudio);
    RegisterClass(kCID_cZKAudio_FMOD, &CreateFMOD);
    RegisterClass(kCID_cZKAudio_Win32, &CreateWin32);
    RegisterClass(kCID_cZKSampleBuffer_Win32, &CreateSampleBuffer);
    mInitialised = true;
    return true;
}

bool cZKSoundFactory::Shutdown() {
    if (!mInitialised) return false;
    mInitialised = false;
    return true;
}

bool RegisterSoundFactory() {
    tAutoRefCount<cIFactory> factory;
    factory = new ZK_NEW(kMemSystem, "cZKSoundFactory") cZKSoundFactory();
    // The factory is registered only if the allocation succeeded; otherwise the result is false.
    return factory.Get() != nullptr && ZKRegisterFactory(factory);
}
