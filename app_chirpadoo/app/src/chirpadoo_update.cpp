// The version check, the package download and the hand-over to the updater. Everything runs on
// the main thread: the HTTP completions and the write reports arrive as events.
#include <json/json.h>
#include <stdlib.h>
#include <strings.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <exception>
#include <string>

#include "chirpadoo_app.h"
#include "chirpadoo_bootstrap.h"
#include "zkassert.h"
#include "zkassetmanager.h"
#include "zkasyncrequest.h"
#include "zkcom_api.h"
#include "zkfilehash.h"
#include "zkframework.h"
#include "zkhttphelpers.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zknetman.h"
#include "zkpathutils.h"
#include "zkprocess.h"
#include "zkrecord.h"
#include "zksysutils.h"
#include "zkversion.h"
#include "zkwinos.h"
#include "zkkeyname.h"
#include "chirpadoo_fw.h"

namespace {

constexpr const char* kManifestName = "chirpadoo_manifest.json";
// In minutes: one day.
constexpr uint64 kDefaultIntervalMinutes = 1440;
constexpr uint64 kShortestIntervalMinutes = cChirpadoo_App::kShortestUpdateIntervalMinutes;
constexpr int32 kMethodGet = 1;

using zkkeyname::Key;

bool IsHttps(const std::string& url) { return url.rfind("https://", 0) == 0 && url.size() > 8; }

// The running program's file: the absolute ExeFullPath, or the kernel's name for it.
std::string ProgramPath() {
    // A relative ExeFullPath is passed over, because its meaning depends on the working folder.
    // When the link cannot be resolved either, the result is empty, which the builders of the
    // updater's arguments take as "unknown".
    const cZKString& exe = FwConfig()->GetString(kKey_ExeFullPath);
    if (exe.Length() != 0 && exe.At(0) == '/') return exe.GetString();
    char real[PATH_MAX];
    return realpath("/proc/self/exe", real) != nullptr ? std::string(real) : std::string();
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // "/opt/bot/app" gives "/opt/bot", "/app" gives "/" and a bare "app" gives ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// "-<name>" followed by its end or by one of the separators the settings parser cuts at.
bool NamesSetting(const std::string& arg, const char* name) {
    // The name is compared without regard to case. The character after it decides:
    // "-PortBaseHTTP=9000" names PortBaseHTTP, while "-PortBaseHTTPS=9000" goes on with an S and
    // does not.
    const size_t n = std::strlen(name);
    if (arg.size() < n + 1 || arg[0] != '-' || strncasecmp(arg.c_str() + 1, name, n) != 0) return false;
    return arg.size() == n + 1 || arg[n + 1] == '=' || arg[n + 1] == ':' || arg[n + 1] == ' ';
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as one. A missing path gives
    // false.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Never lets an exception out. The output is reset first, so empty input leaves a null value there
// and not what an earlier call had put in.
bool cChirpadoo_App::ParseJsonText(const char* bytes, size_t size, Json::Value& out) {
    out = Json::Value();
    if (bytes == nullptr || size == 0) return false;
    try {
        return cZKString(bytes, size).ToJson(out);
    } catch (...) {
        // Logged by the parser; the caller sees a null value.
        out = Json::Value();
        return false;
    }
}

// Values below the shortest interval are raised to it. Zero is treated apart and means the
// default, as does a missing configuration.
uint64 cChirpadoo_App::GetUpdateIntervalMinutes() {
    const uint64 minutes = mAppConfig.Get() != nullptr
                               ? mAppConfig->GetUint64(Key("AutoUpdateInterval"), kDefaultIntervalMinutes)
                               : kDefaultIntervalMinutes;
    // 0 would check on every tick after a failed check.
    if (minutes == 0) return kDefaultIntervalMinutes;
    return minutes < kShortestIntervalMinutes ? kShortestIntervalMinutes : minutes;
}

void cChirpadoo_App::RunAutoUpdateCheck(uint64 nowMs) {
    cIConfig* c = mAppConfig.Get();
    // The clock first: it is cheaper than the settings lookup and decides on almost every tick.
    if (c == nullptr || nowMs <= mNextUpdateCheck || !c->GetBool(Key("enableAutoUpdate"), false)) return;
    // Set before the check starts, so a check that fails also waits a full interval before the
    // next one. The default of 1440 minutes makes 86400000 ms.
    mNextUpdateCheck = nowMs + GetUpdateIntervalMinutes() * 60ull * 1000ull;
    if (HasPendingOSUpdate())
        ZKDebugLog("OS has a pending update that perhaps should be applied before updating this application.");
    // A scheduled check may download a package but does not install it: true clears
    // versionApplyUpdate, which TryFinishDownload reads at the end.
    DoAppVersionCheck(true);
}

// Reads the manifest installed with the program and stores two things from it for
// DoAppVersionCheck: the hash of its bytes and the address of the published manifest. When
// anything is missing or malformed, both settings keep their earlier values.
void cChirpadoo_App::RequestAppManifest(const cZKString& name) {
    cIConfig* c = mAppConfig.Get();
    tAutoRefCount<cIZKAssetManager> assets = ZKServiceRef<cIZKAssetManager>(kSID_AssetManager);
    if (c == nullptr || assets.Get() == nullptr) return;
    const cAssetKey key("%s/manifests/%s", FwConfig()->GetString(cAssetKey("RuntimeLocation")).GetString(),
                        name.GetString());
    // A fresh install has none: asking the asset manager for a missing asset is an error there.
    bool known = ZKPath::Exists(cZKString(key.GetKeyName()));
    if (!known)
        assets->EnumerateAssets(cZKString(key.GetKeyName()), [&known, &key](const cIAssetKey* found) {
            // Returning false ends the enumeration as soon as the asset has been found.
            known = known || (found != nullptr && found->GetId() == key.GetId());
            return !known;
        });
    if (!known) return;
    tAutoRefCount<cIZKIStream> stream;
    if (!assets->GetIStream(&key, reinterpret_cast<void**>(&stream), 0) || stream.Get() == nullptr) return;
    tAutoRefCount<cIZKRecord> record;
    // The record interface gives the bytes as they are, and the hash has to be taken over exactly
    // these.
    if (!stream->QueryInterface(kIID_cIZKRecord, reinterpret_cast<void**>(&record)) || record.Get() == nullptr) return;
    try {
        const char* bytes = reinterpret_cast<const char*>(record->GetData());
        const size_t size = static_cast<size_t>(record->GetSize());
        Json::Value manifest;
        if (!ParseJsonText(bytes, size, manifest) || !manifest.isObject())
            throw Json::LogicError("the installed manifest is not a JSON object");
        const Json::Value& info = manifest["info"];
        if (!info.isObject() || !info["link"].isString()) throw Json::LogicError("\"info\".\"link\" is missing");
        const std::string link = info["link"].asString();
        // The manifest says where releases come from; only a verified connection may say that.
        if (!IsHttps(link)) throw std::string("the installed manifest's link is not https; no version check");
        // OnManifestResponse compares this with the hash of the published manifest; equal hashes
        // mean that nothing new has been released.
        c->SetUint32(Key("appManifestHash"), HashString(bytes, size));
        c->SetString(Key("appManifestUrl"), link.c_str());
        SaveAppSettings("update");
    } catch (const Json::Exception& e) {
        ZKLog(6, kLogNETW, "cChirpadoo_App::DoAppVersionCheck() - Json::Exception() %s", e.what());
    } catch (const std::string& text) {
        ZKLog(6, kLogNETW, "cChirpadoo_App::DoAppVersionCheck() - %s", text.c_str());
    } catch (const std::exception& e) {
        ZKDebugLog("cChirpadoo_App::DoAppVersionCheck() %s", e.what());
        ZK_ASSERT_FAIL("false");
    } catch (...) {
        ZKDebugLog("cChirpadoo_App::DoAppVersionCheck() unknown");
        ZK_ASSERT_FAIL("false");
    }
}

// Starts a version check, or installs a package that is already waiting. With checkOnly a newer
// release is downloaded and left for later; without it the install follows the download. The
// result arrives later in OnManifestResponse.
void cChirpadoo_App::DoAppVersionCheck(bool checkOnly) {
    if (mVersionCheckOverride) {
        mVersionCheckOverride(checkOnly);
        return;
    }
    ZKLog(6, kLogNETW, "AppVersionCheck:");
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return;
    // The hash is 0 on a first run and also after a newer release was found, since
    // OnManifestResponse resets it. The installed manifest is then read again.
    if (c->GetUint32(Key("appManifestHash"), 0) == 0 || c->GetString(Key("appManifestUrl")).Length() == 0)
        RequestAppManifest(cZKString(kManifestName));
    // Stored as a setting because the download ends in a later event, where checkOnly is no longer
    // at hand.
    c->SetBool(Key("versionApplyUpdate"), !checkOnly);
    // A package from an earlier check-only run is installed without asking the server again.
    // UpdateApplication verifies the file before it is used.
    if (!c->GetBool(Key("isUpdating"), false) && !c->GetBool(Key("isAppVersionUpToDate"), false) &&
        c->GetBool(Key("versionApplyUpdate"), false) && c->GetBool(Key("appUpdateDownloaded"), false)) {
        ZKLog(6, kLogNETW, "Apply Pending Update");
        UpdateApplication();
        return;
    }
    const cZKString url = c->GetString(Key("appManifestUrl"));
    // isUpdating keeps a second check from starting while one is under way. The address is empty
    // when the installed manifest gave none.
    if (url.Length() == 0 || c->GetBool(Key("isUpdating"), false)) return;
    ZKLog(6, kLogNETW, "AppVersionCheck");
    // Set before the request goes out, because the completion clears it on a failure. Setting it
    // afterwards could undo that.
    c->SetBool(Key("isUpdating"), true);
    SaveAppSettings("update");
    SendTelemetryReport();
    tAutoRefCount<cIZKNetMan> net = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    if (net.Get() == nullptr ||
        // In parts: a manifest longer than one part is refused as it comes, never gathered.
        !net->SendHTTPInParts(
            nullptr, kMethodGet, url, cZKString(""), cZKString(""), cZKString(""),
            [this](cZKEvent_OnPacket* packet) { return OnManifestResponse(packet); }, nullptr, false)) {
        ZKLog(5, kLogNETW, "AppVersionCheck: the manifest request could not be sent");
        c->SetBool(Key("isUpdating"), false);
    }
}

// Decides from the published manifest whether there is something to download. The answer is 1 on
// each path, the same value OnPackageResponse gives when it wants no more parts.
int cChirpadoo_App::OnManifestResponse(cZKEvent_OnPacket* packet) {
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return 1;
    if (packet == nullptr || packet->GetStatusCode() != 200) {
        // A missing packet is logged as status 0.
        const int32 status = packet != nullptr ? packet->GetStatusCode() : 0;
        ZKLog(5, kLogNETW, "cChirpadoo_App::DoAppVersionCheck(%d) %s", status,
              ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString());
        c->SetBool(Key("isUpdating"), false);
        return 1;
    }
    try {
        if (packet->GetPartCount() > 1) throw std::string("the published manifest is too long");
        const char* bytes = reinterpret_cast<const char*>(packet->GetPayload());
        // A missing payload becomes an empty body, which then fails as a manifest without "ver".
        cZKString body(bytes != nullptr ? bytes : "", bytes != nullptr ? static_cast<size_t>(packet->GetPayloadSize()) : 0);
        // The cheap test first: the same bytes as the installed manifest need no parsing.
        if (body.GetHash() == c->GetUint32(Key("appManifestHash"), 0)) {
            c->SetBool(Key("isAppVersionUpToDate"), true);
            SaveAppSettings("update");
            ZKLog(6, kLogNETW, "AppVersionCheck: manifest hash matched,up to date");
            return 1;
        }
        Json::Value manifest;
        // The result can be ignored, because a failed parse leaves a null value and the object
        // test below refuses it.
        ParseJsonText(body.GetString(), body.Length(), manifest);
        if (!manifest.isObject() || !manifest["ver"].isString()) throw Json::LogicError("\"ver\" is missing or not text");
        const std::string version = manifest["ver"].asString();
        const std::string running = FwConfig()->GetString(cAssetKey("AppVersion")).GetString();
        // Plain equality comes before the format test, so a running version that is no plain
        // version number can still match.
        if (version == running) {
            c->SetBool(Key("isAppVersionUpToDate"), true);
            SaveAppSettings("update");
            ZKLog(6, kLogNETW, "AppVersionCheck: version matched,up to date");
            return 1;
        }
        // The version goes into a file name and only a newer release is installed.
        if (!IsReleaseVersionText(version.c_str())) throw std::string("the published version is not a version number");
        // Equal or older versions end here, so a manifest that was set back does not install an
        // older release over a newer one.
        if (CompareReleaseVersions(version.c_str(), running.c_str()) <= 0) {
            ZKLog(6, kLogNETW, "AppVersionCheck: the published version %s is not newer than %s; nothing to install",
                  version.c_str(), running.c_str());
            c->SetBool(Key("isUpdating"), false);
            return 1;
        }
        if (!manifest["package"].isString()) throw Json::LogicError("\"package\" is missing or not text");
        const std::string package = manifest["package"].asString();
        const std::string sha256 = manifest["sha256"].isString() ? manifest["sha256"].asString() : std::string();
        if (!IsHttps(package)) throw std::string("the package address is not https; not downloaded");
        if (!ZKHash::IsSha256Hex(sha256.c_str())) throw std::string("the manifest gives no SHA-256; not downloaded");
        ZKLog(6, kLogNETW, "AppVersionCheck: version mismatch,get package for %s", version.c_str());
        // Settings change only from here on, after the version, the address and the SHA-256 have
        // passed their tests. A manifest refused above leaves the earlier values of these settings
        // alone.
        c->SetString(Key("AppVersionPending"), version.c_str());
        c->SetBool(Key("isAppVersionUpToDate"), false);
        // Makes the next DoAppVersionCheck read the installed manifest again, which an update may
        // have replaced by then.
        c->SetUint32(Key("appManifestHash"), 0);
        // TryFinishDownload and UpdateApplication both compare the package with this value, so it
        // has to be stored before the download starts.
        c->SetString(Key("appUpdateSha256"), sha256.c_str());
        SaveAppSettings("update");
        DownloadFile(cZKString(version.c_str()), cZKString(package.c_str()));
    } catch (const Json::Exception& e) {
        ZKLog(6, kLogNETW, "DoAppVersionCheck() - Json::Exception() %s", e.what());
        c->SetBool(Key("isUpdating"), false);
    } catch (const std::string& text) {
        ZKLog(6, kLogNETW, "DoAppVersionCheck() - %s", text.c_str());
        c->SetBool(Key("isUpdating"), false);
    } catch (const std::exception& e) {
        ZKDebugLog("DoAppVersionCheck() %s", e.what());
        ZK_ASSERT_FAIL("false");
        c->SetBool(Key("isUpdating"), false);
    } catch (...) {
        ZKDebugLog("DoAppVersionCheck() unknown");
        ZK_ASSERT_FAIL("false");
        c->SetBool(Key("isUpdating"), false);
    }
    return 1;
}

// Prepares the temporary file, the settings and the bookkeeping, then sends the request. The parts
// come to OnPackageResponse, the write reports to OnPackageWrite and the end of the last part to
// OnDownloadComplete.
void cChirpadoo_App::DownloadFile(const cZKString& version, const cZKString& url) {
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return;
    // Starts from an empty state, so the early failures below find no outstanding parts of a
    // previous download.
    mDownload = cDownload();
    // Tested here too, because the text becomes part of a path: a slash in it would lead out of
    // the folder.
    if (!IsReleaseVersionText(version.GetString())) {
        FailDownload("the version is not a version number");
        return;
    }
    const std::string folder = FwConfig()->GetString(cAssetKey("AppUserPath")).GetString();
    const std::string finished = folder + "/chirpadoo." + version.GetString() + ".tar.gz";
    // The temporary file lies beside the finished one, so the final move is a rename.
    std::string temp = folder + "/vqXXXXXX";
    // mkstemp replaces the six X in place and creates the file, which is why it gets the string's
    // own writable buffer.
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        // Without this, FailDownload would find the name from an earlier download and remove that
        // file.
        c->SetString(Key("appUpdateFilenameTmp"), "");
        FailDownload("no temporary file can be made");
        return;
    }
    // Only the name is needed from here on; the asset manager writes the parts under the key made
    // from it.
    close(fd);
    ZKLog(6, kLogNETW, "DownloadFile: %s to %s (%s)", url.GetString(), finished.c_str(), temp.c_str());
    c->SetString(Key("appUpdateFilenameTmp"), temp.c_str());
    c->SetString(Key("appUpdateFilename"), finished.c_str());
    // The new file name is already in the settings, but no finished package lies behind it yet.
    c->SetBool(Key("appUpdateDownloaded"), false);
    SaveAppSettings("update");

    // Set before the request is sent, since the handlers ignore whatever arrives while no download
    // is active.
    mDownload.mActive = true;
    // The write reports carry this id in the low half of their request id, which is how
    // OnPackageWrite tells the current download from abandoned ones.
    mDownload.mKeyId = Key(temp.c_str()).GetId();
    // Registered with the first download and kept for later ones; adding it again would handle
    // each report twice.
    if (mPackageWriteCallback.Get() == nullptr && mEventHandler.Get() != nullptr) {
        mPackageWriteCallback = NewCallback<cChirpadoo_App, cIZKEvent>(this, &cChirpadoo_App::OnPackageWrite, {},
                                                                       "cChirpadoo_App::OnPackageWrite");
        mEventHandler->AddHandler(kEID_OnAsyncWrite, cIZKEvent::kPriorityDefault, mPackageWriteCallback.Get());
    }
    tAutoRefCount<cIZKNetMan> net = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    if (net.Get() == nullptr ||
        // In parts: each part is written to the file as it comes, never held whole.
        !net->SendHTTPInParts(
            nullptr, kMethodGet, url, cZKString(""), cZKString(""), cZKString(""),
            [this](cZKEvent_OnPacket* packet) { return OnPackageResponse(packet); }, nullptr, false))
        FailDownload("the package request could not be sent");
}

// Ends the current download, clears the updating flags and sees to the temporary file. While parts
// are still with the writer the file is not removed here but left to OnPackageWrite.
void cChirpadoo_App::FailDownload(const char* why) {
    cIConfig* c = mAppConfig.Get();
    uint32 outstanding = 0;
    // A queued part whose status is still -1 has not been reported. With three parts queued and
    // one reported, two are outstanding.
    for (size_t i = 0; i < mDownload.mQueued.size(); ++i)
        if (mDownload.mQueued[i] != 0 && mDownload.mStatus[i] == -1) ++outstanding;
    // Has to be copied before the next line clears the state. From then on, further parts and
    // reports find no active download.
    const uint32 keyId = mDownload.mKeyId;
    mDownload = cDownload();
    if (c == nullptr) return;
    ZKLog(5, kLogMAIN, "DownloadFile: %s; the package is not kept", why);
    const cZKString temp = c->GetString(Key("appUpdateFilenameTmp"));
    // Unlinking now would pull the file away under writes that are still to come. The entry keeps
    // the key, the path and the number of reports to wait for.
    if (outstanding != 0)
        mDiscards.push_back({keyId, temp.GetString(), outstanding});
    else if (temp.Length() != 0 && IsRegularFile(temp.GetString()))
        ZKPath::Unlink(temp);
    c->SetBool(Key("appUpdateDownloaded"), false);
    c->SetBool(Key("isUpdating"), false);
    SaveAppSettings("update");
}

// Takes one part, checks it against the bookkeeping and queues it for writing. The answer 0 asks
// for the next part; 1 ends the transfer, after the last part or after a failure.
int cChirpadoo_App::OnPackageResponse(cZKEvent_OnPacket* packet) {
    cIConfig* c = mAppConfig.Get();
    // A download that failed already takes no further parts.
    if (c == nullptr || !mDownload.mActive) return 1;
    if (packet == nullptr || packet->GetStatusCode() != 200) {
        const int32 status = packet != nullptr ? packet->GetStatusCode() : 0;
        ZKLog(5, kLogNETW, "cChirpadoo_App::DownloadUpdate(%d) %s", status,
              ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString());
        FailDownload("the package request failed");
        return 1;
    }
    const uint32 index = packet->GetPartIndex();
    const uint32 count = packet->GetPartCount();
    ZKDebugLog("DownloadFile %d of %d", static_cast<int>(index), static_cast<int>(count));
    // The first part fixes the number of parts and the announced size. A status of -1 means "not
    // reported yet".
    if (mDownload.mParts == 0 && count != 0) {
        mDownload.mParts = count;
        mDownload.mAnnounced = packet->GetContentSize();
        mDownload.mQueued.assign(count, 0);
        mDownload.mStatus.assign(count, -1);
        mDownload.mReported.assign(count, 0);
    }
    const uint8* bytes = packet->GetPayload();
    const uint64 size = packet->GetPayloadSize();
    // Refuses a count that changed on the way, an index out of range and a part that came twice.
    // The size test below keeps empty parts out, so a nonzero entry in mQueued surely means that
    // the part was seen.
    if (count == 0 || count != mDownload.mParts || index >= count || mDownload.mQueued[index] != 0) {
        FailDownload("the package's parts arrived out of step");
        return 1;
    }
    if (bytes == nullptr || size == 0) {
        FailDownload("the package is empty or a part of it is");
        return 1;
    }
    tAutoRefCount<cIZKAssetManager> assets = ZKServiceRef<cIZKAssetManager>(kSID_AssetManager);
    tAutoRefCount<cIZKNetMan> net = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    // Each part has its own buffer: the packet is gone before the writer runs.
    tAutoRefCount<cZKRecord> buffer(new ZK_NEW(kMemFileIO, "cZKRecord") cZKRecord());
    if (assets.Get() == nullptr || net.Get() == nullptr || buffer.Get() == nullptr ||
        !buffer->GrowToHoldTotal(size) || !buffer->Write(bytes, size)) {
        FailDownload("the part cannot be stored");
        return 1;
    }
    // Has to be the same key that DownloadFile took mKeyId from, otherwise the reports would not
    // be recognised.
    const cAssetKey key = Key(c->GetString(Key("appUpdateFilenameTmp")).GetString());
    const bool last = index + 1 == count;
    // The job is registered before the last part is handed to the writer, so it is in place when
    // that part's report arrives.
    if (last) {
        tAutoRefCount<cHttpUpload> job(new ZK_NEW(kMemNetwork, "cHttpUpload") cHttpUpload());
        job->mCompletion = [this](cHttpUpload& done) { OnDownloadComplete(done); };
        net->AddUpload(key, job);
    }
    // Noted before the write is started, since TryFinishDownload adds these sizes up and
    // FailDownload counts the parts from them.
    mDownload.mQueued[index] = size;
    if (!assets->WriteAsync(&key, static_cast<int32>(index), static_cast<int32>(count), buffer.Get())) {
        FailDownload("the part cannot be written");
        return 1;
    }
    return last ? 1 : 0;
}

// Receives the reports of asynchronous writes, also those that belong to other files. Reports for
// an abandoned download count down its entry; those for the current one update its part and may
// finish the download.
uint32 cChirpadoo_App::OnPackageWrite(cIZKEvent* event) {
    const char* name = event != nullptr ? event->GetName() : nullptr;
    // The cast below is not checked at run time, so the event's name has to prove its type first.
    if (name == nullptr || std::strcmp(name, "cZKEvent_OnAsyncWrite") != 0) return 0;
    auto* report = static_cast<cZKEvent_OnAsyncWrite*>(event);
    const uint32 keyId = static_cast<uint32>(report->mRequestId & 0xFFFFFFFFu);
    // Abandoned downloads are looked at first. Their reports must not reach the bookkeeping of a
    // newer download.
    for (auto it = mDiscards.begin(); it != mDiscards.end(); ++it) {
        if (it->mKeyId != keyId) continue;
        // The last outstanding report means that the writer is done with the file, so it can be
        // removed now. Erasing makes the iterator invalid, and the return right after it ends the
        // loop.
        if (--it->mOutstanding == 0) {
            if (IsRegularFile(it->mPath)) ZKPath::Unlink(cZKString(it->mPath.c_str()));
            mDiscards.erase(it);
        }
        return 0;
    }
    if (!mDownload.mActive ||
        static_cast<uint32>(report->mRequestId & 0xFFFFFFFFu) != mDownload.mKeyId)
        return 0;
    const int32 index = report->mPartIndex;
    // The negative test stands before the cast, which would turn -1 into a huge index.
    if (index < 0 || static_cast<uint32>(index) >= mDownload.mParts || report->mTotalParts != static_cast<int32>(mDownload.mParts))
        return 0;
    // From -1 the status becomes 1 for written or 0 for failed. Either way the part no longer
    // counts as outstanding, which FailDownload below depends on.
    mDownload.mStatus[index] = report->mStatus == 1 ? 1 : 0;
    mDownload.mReported[index] = report->mBytes;
    if (report->mStatus != 1) {
        FailDownload("a part could not be written");
        return 0;
    }
    TryFinishDownload();
    return 0;
}

// Called when the job of the last part is done. Depending on which event comes last, this or
// OnPackageWrite brings the download to its end, so both call TryFinishDownload.
void cChirpadoo_App::OnDownloadComplete(cHttpUpload& job) {
    if (!mDownload.mActive) return;
    if (!job.Succeeded()) {
        FailDownload("the last part could not be written");
        return;
    }
    mDownload.mJobDone = true;
    TryFinishDownload();
}

// Does nothing until the job is done and each part has been reported as written. Then it checks
// the lengths, the announced size and the SHA-256, moves the file into place and records it.
void cChirpadoo_App::TryFinishDownload() {
    cIConfig* c = mAppConfig.Get();
    // The job runs at the last part's report; a report of an earlier part may still be on its way.
    if (c == nullptr || !mDownload.mActive || !mDownload.mJobDone) return;
    for (uint32 i = 0; i < mDownload.mParts; ++i)
        if (mDownload.mStatus[i] != 1) return;
    // Parts of 100, 100 and 50 bytes must report file lengths of 100, 200 and 250. A part written
    // short or out of turn breaks this row, even if the sum at the end were right.
    uint64 total = 0;
    for (uint32 i = 0; i < mDownload.mParts; ++i) {
        total += mDownload.mQueued[i];
        // Parts are appended in order: each write leaves the file as long as all parts so far.
        if (mDownload.mReported[i] != total) {
            FailDownload("a part was not written whole");
            return;
        }
    }
    if (total != mDownload.mAnnounced) {
        FailDownload("the package is shorter or longer than announced");
        return;
    }
    const cZKString temp = c->GetString(Key("appUpdateFilenameTmp"));
    const cZKString finished = c->GetString(Key("appUpdateFilename"));
    std::string hex;
    // Computed from the file on disk and not from the received parts, so errors in writing are
    // found too.
    if (!ZKHash::FileSha256Hex(temp.GetString(), hex) ||
        !ZKHash::SameSha256(hex.c_str(), c->GetString(Key("appUpdateSha256")).GetString())) {
        FailDownload("the package does not match the published SHA-256");
        return;
    }
    ZKLog(6, kLogMAIN, "DownloadFile: complete");
    if (!ZKPath::Move(temp, finished, true)) {
        ZKLog(5, kLogMAIN, "DownloadFile: move failed");
        FailDownload("the package cannot be moved into place");
        return;
    }
    // Cleared before the steps below, so a late report cannot finish the same download again, and
    // the moved file is no longer treated as a temporary one.
    mDownload = cDownload();
    // Recorded only now that the checked file is in place.
    c->SetBool(Key("appUpdateDownloaded"), true);
    SaveAppSettings("update");
    PrunePackages(finished.GetString());
    ZKLog(6, kLogMAIN, "DownloadFile: apply update");
    // Set by DoAppVersionCheck. After a check-only run the package stays where it is until an
    // update is asked for.
    if (c->GetBool(Key("versionApplyUpdate"), false)) UpdateApplication();
}

// Removes the package files in the user folder except the one whose full path is given. An empty
// path keeps none.
void cChirpadoo_App::PrunePackages(const std::string& keep) {
    const std::string folder = FwConfig()->GetString(cAssetKey("AppUserPath")).GetString();
    if (folder.empty()) return;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    static const std::string kPrefix = "chirpadoo.", kSuffix = ".tar.gz";
    std::vector<std::string> old;
    // The names are collected first and removed after the folder is closed, so the listing is not
    // changed while it is being read.
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The frame takes 10 + 7 = 17 characters, so a longer name is needed to have a version in
        // it. For "chirpadoo.1.2.3.tar.gz", 22 characters long, the cut below takes 5 characters
        // from position 10: "1.2.3".
        if (name.size() <= kPrefix.size() + kSuffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        // Only the names this program gives its packages: chirpadoo.<version>.tar.gz.
        const std::string version = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
        // Put together just as DownloadFile builds the finished name, because keep is compared as
        // text.
        const std::string path = folder + "/" + name;
        if (IsReleaseVersionText(version.c_str()) && path != keep && IsRegularFile(path)) old.push_back(path);
    }
    closedir(dir);
    for (const std::string& path : old) {
        // A file that cannot be removed is only logged; a later call tries it again.
        if (unlink(path.c_str()) == 0)
            ZKLog(6, kLogMAIN, "update package %s removed (installed or outdated)", path.c_str());
        else
            ZKLog(4, kLogMAIN, "update package %s could not be removed: %s", path.c_str(), std::strerror(errno));
    }
}

// Keeps the package that still waits for its install. When none is recorded as downloaded, the
// empty path lets PrunePackages remove them all.
void cChirpadoo_App::PrunePackagesAtStart() {
    cIConfig* c = mAppConfig.Get();
    // Unreadable settings do not say which package still waits for its install.
    if (c == nullptr || mConfigNoSave) return;
    PrunePackages(c->GetBool(Key("appUpdateDownloaded"), false) ? c->GetString(Key("appUpdateFilename")).GetString()
                                                                  : std::string());
}

cZKString cChirpadoo_App::GetUpdaterPath() {
    // The updater lies beside the program, which is not always the working folder here.
    return cZKString((FolderOf(ProgramPath()) + "/vqupdate").c_str());
}

// Tests the program's path first: without it GetUpdaterPath would fall back to the working folder
// and might find some other file there.
bool cChirpadoo_App::UpdaterUsable() {
    if (ProgramPath().empty() || access(GetUpdaterPath().GetString(), X_OK) != 0) {
        ZKLog(3, kLogMAIN, "the updater %s cannot be started (%s); the bot keeps running", GetUpdaterPath().GetString(),
              std::strerror(errno));
        return false;
    }
    return true;
}

// Builds the arguments for the next run from those of this one. Path settings are rewritten to the
// values in use, and a web port changed during the run replaces the given base. Other arguments
// keep their order.
std::vector<std::string> cChirpadoo_App::NextRunArgs() {
    std::vector<std::string> args = mStartArgsSet ? mStartArgs : Chirpadoo::StartArguments();
    cIConfig* fw = FwConfig();
    cIConfig* c = mAppConfig.Get();
    // The paths given go on as the absolute paths this run used (from the cfg file too, which
    // outranks them anyway when it is read again): the next run reads the same files.
    for (const char* name : Chirpadoo::PathSettings()) {
        // What this run did not take (nothing read it) goes on as it was given.
        const cZKString used = fw->GetString(cAssetKey("%s", name));
        if (used.Length() == 0) continue;
        bool named = false;
        for (size_t i = 0; i < args.size();) {
            // The index moves on only past arguments that stay; after an erase the next one has
            // already slid into this place.
            if (!NamesSetting(args[i], name)) {
                ++i;
                continue;
            }
            named = true;
            // "-name value" is taken as a pair only when the first word is exactly the name and
            // the next one is neither empty nor begins with a dash. Otherwise the following word
            // would be lost along with it.
            const bool separateValue = args[i].size() == std::strlen(name) + 1 && i + 1 < args.size() &&
                                       !args[i + 1].empty() && args[i + 1][0] != '-';
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i + (separateValue ? 2 : 1)));
        }
        // Repeated mentions shrink to a single one at the end. A setting that did not come from
        // the arguments is not added to them.
        if (named) args.push_back(std::string("-") + name + "=" + used.GetString());
    }
    if (!mPagePortChanged || c == nullptr) return args;
    // The page's port outlives the restart: it replaces the base given at start. Without a given
    // base the stored port is used anyway; one from CHIRPADOO_ARGS (inherited) is outranked here.
    bool found = false;
    for (size_t i = 0; i < args.size();) {
        if (!NamesSetting(args[i], "PortBaseHTTP")) {
            ++i;
            continue;
        }
        found = true;
        // "-PortBaseHTTP 9000": the value is the next word.
        const bool separateValue = args[i].size() == std::strlen("-PortBaseHTTP") && i + 1 < args.size() &&
                                   !args[i + 1].empty() && args[i + 1][0] != '-';
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + (separateValue ? 2 : 1)));
    }
    if (found || fw->GetBool(cAssetKey("%s", Chirpadoo::kPortBaseGiven), false)) {
        const uint32 port = c->GetUint32(cAssetKey("httpd[hostport]"), 0);
        const uint32 instance = fw->GetUint32(kKey_AppInstanceId, 0);
        // The base is the port less the instance number: port 8082 in instance 2 gives
        // "-PortBaseHTTP=8080". The comparison keeps the unsigned subtraction from wrapping round;
        // if it fails, no base is passed on.
        if (port > instance) args.push_back("-PortBaseHTTP=" + std::to_string(port - instance));
    }
    return args;
}

std::string cChirpadoo_App::StartFolder() {
    // The next run starts where this one did: what CHIRPADOO_ARGS or the cfg file name relative
    // to it means the same then.
    cIConfig* fw = FwConfig();
    const cZKString start = fw->GetString(cAssetKey("%s", Chirpadoo::kStartFolder));
    return start.Length() != 0 ? start.GetString() : fw->GetString(kKey_AppCWD).GetString();
}

std::string cChirpadoo_App::WebPortsArg() {
    // The ports the web server listens on: the updater starts the program again once they are free.
    cIConfig* c = mAppConfig.Get();
    // The second port falls back to the first one plus 400, so without settings the argument is
    // "-ports=8080,8480".
    const uint16 port = c != nullptr ? c->GetUint16(cAssetKey("httpd[hostport]"), 8080) : 8080;
    const uint16 sslPort = c != nullptr ? c->GetUint16(cAssetKey("httpd_ssl_hostport"), static_cast<uint16>(port + 400))
                                        : static_cast<uint16>(port + 400);
    return "-ports=" + std::to_string(port) + "," + std::to_string(sslPort);
}

// The updater's own path comes first, then its options, and after "--" the arguments meant for the
// program. The list is empty when the program's path is unknown, which StartUpdater takes as a
// refusal.
std::vector<std::string> cChirpadoo_App::BuildRestartArgs() {
    cIConfig* fw = FwConfig();
    const std::string program = ProgramPath();
    if (program.empty()) return {};
    std::vector<std::string> args = {GetUpdaterPath().GetString(),
                                     "-app=" + program,
                                     std::string("-dir=") + StartFolder(),
                                     std::string("-instance=") + fw->GetString(kKey_AppInstance).GetString(),
                                     WebPortsArg(),
                                     "-action=restart",
                                     "--"};
    for (std::string& a : NextRunArgs()) args.push_back(std::move(a));
    return args;
}

// Like BuildRestartArgs, with the package and its SHA-256 added. Without a well-formed SHA-256 the
// list stays empty, so no update starts without one.
std::vector<std::string> cChirpadoo_App::BuildUpdateArgs(const cZKString& sha256) {
    cIConfig* fw = FwConfig();
    const std::string program = ProgramPath();
    const cZKString package = mAppConfig.Get() != nullptr ? mAppConfig->GetString(Key("appUpdateFilename")) : cZKString("");
    if (program.empty() || !ZKHash::IsSha256Hex(sha256.GetString())) return {};
    std::vector<std::string> args = {GetUpdaterPath().GetString(),
                                     "-app=" + program,
                                     std::string("-dir=") + StartFolder(),
                                     std::string("-instance=") + fw->GetString(kKey_AppInstance).GetString(),
                                     WebPortsArg(),
                                     "-action=update",
                                     std::string("-pkg=") + package.GetString(),
                                     "-backup=0",
                                     std::string("-sha256=") + sha256.GetString(),
                                     "--"};
    for (std::string& a : NextRunArgs()) args.push_back(std::move(a));
    return args;
}

// True means that the hand-over is arranged, not that the updater runs already. The callers set
// the exit code only then, so after a refusal the program goes on.
bool cChirpadoo_App::StartUpdater(const std::vector<std::string>& args) {
    if (args.empty()) {
        ZKLog(5, kLogMAIN, "the updater's arguments cannot be made (the program's path is unknown); the program keeps running");
        return false;
    }
    // An argument list, never a shell: the passed-on arguments reach the program as they were. The
    // process itself becomes the updater once the run has ended (its lock and ports let go).
    bool started = false;
    if (mProcessExecuteOverride) {
        started = mProcessExecuteOverride(args);
    } else if (access(args[0].c_str(), X_OK) == 0) {
        Chirpadoo::HandOverAtTheEnd(args);
        started = true;
    }
    // Ending the run without a running updater would leave nobody to start the program again.
    if (!started) ZKLog(5, kLogMAIN, "the updater did not start; the program keeps running");
    return started;
}

// Checks the downloaded package once more, records that it is being used and hands over to the
// updater. A missing updater leaves the settings as they are, while a bad package is struck from
// them so that it is not tried again.
void cChirpadoo_App::UpdateApplication() {
    cIConfig* c = mAppConfig.Get();
    ZKLog(6, kLogMAIN, "UPDATE/PATCH application");
    if (c == nullptr) return;
    if (!ZKPath::Exists(GetUpdaterPath())) {
        ZKDebugLog("\n!!! VQUPDATE NOT FOUND\n");
        return;
    }
    // The file is checked again: it lay on disk since the download, perhaps across a restart.
    const cZKString package = c->GetString(Key("appUpdateFilename"));
    const cZKString sha256 = c->GetString(Key("appUpdateSha256"));
    std::string hex;
    // Both tests have to pass: the file must be a regular one, and its hash must equal the SHA-256
    // stored from the manifest.
    if (!IsRegularFile(package.GetString()) || !ZKHash::FileSha256Hex(package.GetString(), hex) ||
        !ZKHash::SameSha256(hex.c_str(), sha256.GetString())) {
        ZKLog(5, kLogMAIN, "UPDATE/PATCH application: the package is missing or does not match its SHA-256; not installed");
        c->SetBool(Key("appUpdateDownloaded"), false);
        c->SetBool(Key("isUpdating"), false);
        SaveAppSettings("update");
        return;
    }
    const std::vector<std::string> args = BuildUpdateArgs(sha256);
    c->SetBool(Key("isUpdating"), true);
    c->SetBool(Key("isAppVersionUpToDate"), false);
    c->SetBool(Key("appUpdateDownloaded"), false);
    // Saved before the hand-over, because the next run reads these settings. With
    // appUpdateDownloaded false it no longer takes the package as waiting, and
    // PrunePackagesAtStart can remove it.
    SaveAppSettings("update");
    // Setting the exit code is what ends this run, and the updater takes over only afterwards.
    if (StartUpdater(args)) mExitCode = AppExit::kAppExit;
}

// Ends the run and has the updater start the program again with the arguments from NextRunArgs. No
// package is involved and the update settings are not touched.
void cChirpadoo_App::RestartApplication() {
    if (mRestartOverride) {
        mRestartOverride();
        return;
    }
    ZKLog(6, kLogMAIN, "RESTART application");
    if (!ZKPath::Exists(GetUpdaterPath())) {
        ZKDebugLog("\n!!! VQUPDATE NOT FOUND\n");
        return;
    }
    if (StartUpdater(BuildRestartArgs())) mExitCode = AppExit::kAppExit;
}
