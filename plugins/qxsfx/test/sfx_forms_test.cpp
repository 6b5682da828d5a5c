// The effect form and the setup form through their routes, field by field, on a real SQLite file:
// a post is refused (400 naming the field, the effect unchanged) or stored exactly as posted, an
// update changes only what it names, and an unknown id adds nothing.
#include <string>

#include "../../../app_chirpadoo/chirpadoo/test/qxform_cases_test_support.h"
#include "sfx_test_support.h"

namespace {

using qxtest::cFieldEdit;
constexpr int64 kAll32 = 0xFFFFFFFFll;

class SfxForms : public sfxtest::SfxTest {
protected:
    qxtest::cRouteReply PostTo(const std::string& path, const std::string& body, bool form = false) {
        return qxtest::PostTo([this](cHttpTransaction* t) { return mSfx->OnHttpPost(t); }, path, body, form);
    }
    qxtest::cFormUnderTest EffectForm(uint32 id) {
        return {[this](const std::string& body, bool form) { return PostTo("/plugin/qxsfx/config/sfx", body, form); },
                [this, id] {
                    // Without the file list, which follows the sound.
                    Json::Value shown = Get("/plugin/qxsfx/data/sfx", {{"id", std::to_string(id)}});
                    shown.removeMember("sfx");
                    return shown;
                },
                "Update SFX", "\"id\": " + std::to_string(id) + ", "};
    }
    // An effect made by the form's own "Add": its id.
    uint32 AddEffect() {
        const qxtest::cRouteReply added =
            PostTo("/plugin/qxsfx/config/sfx", R"({"id": -1, "isenabled": true, "suffix": "toot", "mediaid": )" +
                                                   std::to_string(AddMedia("toot.wav")) + R"(, "adjustvolume": 50})");
        EXPECT_EQ(added.json["title"].asString(), "Add SFX");
        EXPECT_EQ(added.json["result"].asString(), "Successful") << added.body;
        return static_cast<uint32>(std::stoul("0" + Select("SELECT max(sfxid) AS v FROM qxsfx_sfx")));
    }
};

TEST_F(SfxForms, EveryEffectFieldIsRefusedOrStoredAsPosted) {
    const uint32 id = AddEffect();
    ASSERT_NE(id, 0u);
    const std::string media = std::to_string(AddMedia("honk.wav"));
    const std::string points = std::to_string(mPoints);
    std::vector<cFieldEdit> edits = qxtest::FlagEdits("isenabled");
    qxtest::Append(edits, qxtest::FlagEdits("isrestricted"));
    qxtest::Append(edits, qxtest::TextEdits("suffix", cQXSfx_Sfx::kSuffixBytes, false));
    qxtest::Append(edits, qxtest::NumberEdits("currencyCost", 0, kAll32));
    qxtest::Append(edits, qxtest::NumberEdits("adjustvolume", 0, 100));
    qxtest::Append(edits, {{"mediaid", media, media},
                           {"mediaid", "0", "0"},
                           {"mediaid", "999", std::nullopt},
                           {"mediaid", "-5", std::nullopt},
                           {"mediaid", "1.5", std::nullopt},
                           {"mediaid", "\"abc\"", std::nullopt},
                           {"mediaid", "null", std::nullopt},
                           {"currencyId", points, points},
                           {"currencyId", "0", "0"},
                           {"currencyId", "999", std::nullopt},
                           {"currencyId", "-5", std::nullopt},
                           {"currencyId", "4294967296", std::nullopt},
                           {"currencyId", "\"abc\"", std::nullopt},
                           {"sfx_files", "999", std::nullopt},
                           {"sfx_files", "-1", std::nullopt},
                           {"sfx_files", "\"abc\"", std::nullopt}});
    qxtest::CheckEdits(EffectForm(id), edits);
    qxtest::CheckBadBodies(EffectForm(id));
    // An upload's media id is the effect's sound from then on.
    const std::string uploaded = std::to_string(AddMedia("up.wav"));
    EXPECT_EQ(PostTo("/plugin/qxsfx/config/sfx", "{\"id\": " + std::to_string(id) + ", \"sfx_files\": " + uploaded + "}")
                  .json["result"].asString(),
              "Successful");
    EXPECT_EQ(std::to_string(Get("/plugin/qxsfx/data/sfx", {{"id", std::to_string(id)}})["mediaid"].asUInt()), uploaded);
}

TEST_F(SfxForms, AnUnknownIdIsRefusedAndAPartialPostKeepsTheRest) {
    const uint32 id = AddEffect();
    const std::string before = Select("SELECT count(*) AS v FROM qxsfx_sfx");
    for (const std::string& body : {std::string(R"({"id": 4242, "suffix": "x"})"), std::string(R"({"suffix": "x"})"),
                                    std::string("{}"), std::string(R"({"id": -2})"), std::string(R"({"id": -1})")}) {
        SCOPED_TRACE(body);
        const qxtest::cRouteReply reply = PostTo("/plugin/qxsfx/config/sfx", body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json["result"].asString(), "Failed");
        const std::string message = reply.json["message"].asString();
        EXPECT_TRUE(message.find("id") != std::string::npos || message.find("suffix") != std::string::npos) << message;
    }
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxsfx_sfx"), before);
    const Json::Value shown = Get("/plugin/qxsfx/data/sfx", {{"id", std::to_string(id)}});
    EXPECT_EQ(PostTo("/plugin/qxsfx/config/sfx", "{\"id\": " + std::to_string(id) + ", \"currencyCost\": 9}")
                  .json["result"].asString(),
              "Successful");
    Json::Value expected = shown;
    expected["currencyCost"] = 9;
    EXPECT_EQ(qxtest::JsonText(qxtest::Flat(Get("/plugin/qxsfx/data/sfx", {{"id", std::to_string(id)}}))),
              qxtest::JsonText(qxtest::Flat(expected)));
}

}  // namespace
