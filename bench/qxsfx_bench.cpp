// The sound-effect token as a chat command expands it ("$(qxsfx_play, sfx0042)", one viewer after
// another paying 1 Point) with 1,000 effects and 10,000 viewers, beside the audio service's
// PlaySoundConfig alone with the same description in the same run (the goal: the token's p99 at
// most 3 times PlaySoundConfig's). The audio service is the real one on its headless null output;
// each sound is stopped and reaped outside the timed part so that every play starts alike.
//
//   qxsfx_bench [plays per run]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_host.h"
#include "loyalty_bench.h"
#include "media_model.h"
#include "qxkeys.h"
#include "qxsfx.h"
#include "zkaudio_fmod.h"

namespace {

constexpr int kEffects = 1000;
constexpr int kViewers = 10000;

// A short 16-bit mono tone (a tenth of a second at 48 kHz) as a plain WAV file.
void WriteTone(const std::string& path) {
    constexpr uint32 kRate = 48000, kFrames = kRate / 10;
    std::vector<int16> samples(kFrames);
    for (uint32 i = 0; i < kFrames; ++i) samples[i] = static_cast<int16>((i % 100 < 50) ? 3000 : -3000);
    const uint32 data = kFrames * 2;
    std::ofstream f(path, std::ios::binary);
    const auto u32 = [&f](uint32 v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&f](uint16 v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    u32(36 + data);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(data);
    f.write(reinterpret_cast<const char*>(samples.data()), data);
}

}  // namespace

int main(int argc, char** argv) {
    const int plays = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    cBenchHost host("qxsfxbench", true);
    const std::string web = host.folder + "/web";
    std::filesystem::create_directories(web + "/media/qxsfx");
    host.config->SetString(cAssetKey("HTTPLocal"), web.c_str());
    cMedia::CreateTable(host.db);
    const auto exec = [&host](const std::string& sql) {
        if (!host.db->SimpleQuery(cZKString(sql.c_str()), true, nullptr)) {
            std::fprintf(stderr, "failed: %s\n", sql.c_str());
            std::exit(1);
        }
    };

    tAutoRefCount<cZKAudio_FMOD> audio(new ZK_NEW(kMemSystem, "cZKAudio_FMOD") cZKAudio_FMOD());
    audio->SetLayerSettings([](uint32) {
        ZKAudio::cSystemSettings settings;
        settings.mUseAlsa = false;
        return settings;
    });
    VQ()->Framework()->AddService(kSID_Audio, static_cast<cIZKService*>(audio.Get()), true);
    if (!audio->Init()) {
        std::fprintf(stderr, "the audio service did not start\n");
        return 1;
    }
    tAutoRefCount<cBenchApp> app = cBenchApp::Start();
    tAutoRefCount<cQXSfx> sfx(new ZK_NEW(kMemMisc, "cQXSfx") cQXSfx());
    sfx->Init(0);
    sfx->GetConfig()->SetBool(kKey_pluginEnabled, true);
    audio->WaitForPass(10000);

    // 1,000 effects of 1 Point, each with its own file and media row; 10,000 viewers with plenty.
    char name[64];
    for (int i = 1; i <= kEffects; ++i) {
        std::snprintf(name, sizeof name, "sfx%04d.wav", i);
        WriteTone(web + "/media/qxsfx/" + name);
    }
    exec("DELETE FROM qxsfx_sfx");
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kEffects) +
         ") INSERT INTO qxmedia_media (id, mimetype, asset, filename, size) SELECT i, 'audio/wav', 'file', "
         "printf('/media/qxsfx/sfx%04d.wav', i), 9644 FROM n");
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kEffects) +
         ") INSERT INTO qxsfx_sfx (sfxid, isenabled, suffix, mediaid, currencyid, cost, isrestricted, adjustvolume, "
         "playcount) SELECT i, 1, printf('sfx%04d', i), i, 1, 1, 0, 80, 0 FROM n");
    if (!AddPayingViewers(host, kViewers)) {
        std::fprintf(stderr, "the viewers were not stored\n");
        return 1;
    }

    // Stops the sound and waits until the service has let it go (outside the timed part).
    uint32 tick = 0;
    const auto settle = [&](const std::string& path) {
        audio->StopSound(cAssetKey::FromText(path.c_str(), cAssetKey::kNameSize));
        for (int pass = 0; audio->GetActiveCount() != 0; ++pass) {
            if (pass > 1000) {
                std::fprintf(stderr, "a sound was not reaped\n");
                std::exit(1);
            }
            audio->WaitForPass(1000);
            float elapsed = 0.0f;
            host.events->OnTick(++tick, elapsed);
        }
    };

    std::vector<double> token, alone;
    tAutoRefCount<cIConfig> vars(cConfig::Create());
    tAutoRefCount<cIConfig> description(cConfig::Create());
    for (int i = 0; i < plays; ++i) {
        const int effect = 1 + (i * 37) % kEffects;
        const uint32 viewer = static_cast<uint32>(1 + (i * 7919) % kViewers);
        std::snprintf(name, sizeof name, "sfx%04d", effect);
        const std::string path = std::filesystem::canonical(web + "/media/qxsfx/" + name + ".wav").string();
        const cZKString text(("$(qxsfx_play, " + std::string(name) + ")").c_str());
        vars->SetUint32(kKey_viewerid, viewer);
        cZKString reply;
        auto t0 = std::chrono::steady_clock::now();
        host.script->Expand(reply, text, vars.Get());
        token.push_back(UsSince(t0));
        if (reply.Length() != 0 || audio->GetActiveCount() != 1) {
            std::fprintf(stderr, "%s: \"%s\", %zu sounds\n", name, reply.GetString(), audio->GetActiveCount());
            return 1;
        }
        settle(path);

        description->SetUint32(cAssetKey::FromText("AudioSystem"), kAudioSystemSfx);
        description->SetString(cAssetKey::FromText("Filename"), path.c_str());
        description->SetUint32(cAssetKey::FromText("Flags"), 0);
        description->SetFloat(cAssetKey::FromText("AudioAdjustVolume"), 0.8f);
        for (const char* zero : {"AudioAdjustSfxVolume", "AudioAdjustSfxPitch", "AudioPosX", "AudioPosY", "AudioPosZ"})
            description->SetFloat(cAssetKey::FromText(zero), 0.0f);
        t0 = std::chrono::steady_clock::now();
        audio->PlaySoundConfig(description.Get(), nullptr);
        alone.push_back(UsSince(t0));
        if (audio->GetActiveCount() != 1) {
            std::fprintf(stderr, "%s: not played alone\n", name);
            return 1;
        }
        settle(path);
    }
    const double tokenP99 = At(token, 0.99), aloneP99 = At(alone, 0.99);
    std::printf("qxsfx_play n=%d  token p50 %7.1f us p99 %7.1f us | PlaySoundConfig p50 %6.1f us p99 %7.1f us | "
                "p99 ratio %5.2f (goal <= 3)\n",
                plays, At(token, 0.5), tokenP99, At(alone, 0.5), aloneP99, tokenP99 / aloneP99);

    sfx->Shutdown();
    sfx = nullptr;
    app->Stop();
    audio->Shutdown();
    return 0;
}
