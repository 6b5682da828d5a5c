#pragma once
// The sound-effect plugin's tests: the real loyalty plugin on a SQLite file (the loyalty tests'
// own base), the script service, the web server as the registry of routes, an audio service that
// records what it is asked, an application that offers the loyalty plugin's account interface
// while a test lets it, and a web folder whose media folder holds the effects' files.
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "../../../common/zksound/test/recording_audio.h"
#include "../../qxloyalty/test/loyalty_plugin_test_support.h"
#include "media_model.h"
#include "qxkeys.h"
#include "qxsfx.h"
#include "qxsfx_model.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkapplication.h"
#include "zkkeys.h"

namespace sfxtest {

class SfxTest : public loyaltytest::ChargingPluginTest {
protected:
    void BeforeInit() override {
        mWeb = Path("web");
        std::filesystem::create_directories(mWeb + "/media/qxsfx");
        SetConfigText("HTTPLocal", mWeb);
        SetConfigText("HTTPMedia", mWeb + "/media");
        ASSERT_TRUE(cMedia::CreateTable(mC.Get()));
        ChargingPluginTest::BeforeInit();
        if (HasFatalFailure()) return;
        mAudio = new ZK_NEW(kMemSystem, "cRecordingAudio") soundtest::cRecordingAudio();
        ASSERT_TRUE(mFw->AddService(kSID_Audio, static_cast<cIZKAudio*>(mAudio.Get()), true));
    }
    void SetUp() override {
        ChargingPluginTest::SetUp();
        if (HasFatalFailure()) return;
        StartSfx();
    }
    void TearDown() override {
        StopSfx();
        ChargingPluginTest::TearDown();
    }
    void StartSfx() {
        StopSfx();
        mSfx = new ZK_NEW(kMemSystem, "cQXSfx") cQXSfx();
        ASSERT_TRUE(mSfx->Init(4));
    }
    void StopSfx() {
        if (mSfx.Get() != nullptr) mSfx->Shutdown();
        mSfx = nullptr;
    }
    void SwitchOn(bool on = true) { mSfx->GetConfig()->SetBool(kKey_pluginEnabled, on); }

    // A file under the media folder and its media row; the row's id.
    uint32 AddMedia(const std::string& name, const std::string& bytes = "RIFF") {
        std::ofstream(mWeb + "/media/qxsfx/" + name, std::ios::binary) << bytes;
        return AddMediaRow("/media/qxsfx/" + name);
    }
    uint32 AddMediaRow(const std::string& webPath) {
        cMedia m;
        m.mMimeType.Set("audio/wav");
        m.mAsset.Set("file");
        m.mFilename.Set(webPath.c_str());
        m.mSize.Set(4);
        EXPECT_TRUE(m.Save()) << webPath;
        return m.mId.Get();
    }
    // An effect row as SQL sets it; its id.
    uint32 AddSfx(const char* suffix, uint32 media, uint32 currency, uint32 cost, bool enabled = true,
                  bool restricted = false, float volume = 100.0f) {
        cQXSfx_Sfx s;
        s.mIsEnabled.Set(enabled);
        s.mIsRestricted.Set(restricted);
        s.mSuffix.Set(suffix);
        s.mMediaId.Set(media);
        s.mCurrencyId.Set(currency);
        s.mCost.Set(cost);
        s.mAdjustVolume.Set(volume);
        s.mPlayCount.Set(0);
        EXPECT_TRUE(s.Save()) << suffix;
        return s.mSfxId.Get();
    }
    // The token as a chat command expands it for the viewer (0: a script run without one).
    std::string Play(const std::string& args, uint32 viewerId = 0) {
        tAutoRefCount<cIConfig> vars(cConfig::Create());
        if (viewerId != 0) vars->SetUint32(kKey_viewerid, viewerId);
        cZKString out;
        mScript->Expand(out, cZKString(("$(qxsfx_play" + args + ")").c_str()), vars.Get());
        return out.GetString();
    }
    std::string PlayCount(uint32 sfx) {
        return Select("SELECT playcount AS v FROM qxsfx_sfx WHERE sfxid=" + std::to_string(sfx));
    }

    struct cReply {
        uint32 answered = 0;
        int32 status = 0;
        Json::Value json;
    };
    // One request as the web server hands it to a handler of the plugin.
    cReply Call(uint32 (cQXSfx::*handler)(cHttpTransaction*), int32 method, const std::string& path,
                const std::string& body = "", const std::map<std::string, std::string>& query = {},
                bool serverOwn = false) {
        cHttpTransaction t;
        t.mRequest.mMethod = method;
        t.mRequest.mUrl = cZKString(path.c_str());
        t.mRequest.mBody.Assign(body.data(), body.size());
        t.mServerOwn = serverOwn;
        for (const auto& [name, value] : query)
            t.mRequest.mQuery.SetString(cAssetKey::FromText(name.c_str()), value.c_str());
        cReply reply;
        reply.answered = (mSfx.Get()->*handler)(&t);
        reply.status = t.mResponse.GetStatusCode();
        if (t.mResponseBody.Length() > 0) {
            Json::CharReaderBuilder reader;
            std::string errors;
            std::istringstream text(t.mResponseBody.GetString());
            EXPECT_TRUE(Json::parseFromStream(reader, text, &reply.json, &errors)) << path;
        }
        return reply;
    }
    Json::Value Get(const std::string& path, const std::map<std::string, std::string>& query = {}) {
        return Call(&cQXSfx::OnHttpGet, kGet, path, "", query).json;
    }
    Json::Value Post(const std::string& path, const std::string& body, const std::map<std::string, std::string>& query = {}) {
        return Call(path.find("/config/") != std::string::npos ? &cQXSfx::OnHttpPost : &cQXSfx::OnHttpGet, kPost, path,
                    body, query)
            .json;
    }

    static constexpr int32 kGet = cZKHttpRequest::kMethodGet;
    static constexpr int32 kPost = cZKHttpRequest::kMethodPost;
    static constexpr int32 kPut = cZKHttpRequest::kMethodPut;
    static constexpr int32 kDelete = cZKHttpRequest::kMethodDelete;

    std::string mWeb;
    tAutoRefCount<soundtest::cRecordingAudio> mAudio;
    tAutoRefCount<cQXSfx> mSfx;
};

}  // namespace sfxtest
