// A splat's image is the library file the web server serves for its address, however the address
// spells it: the Media page's delete keeps every such file, and the splat's image stays served; a
// file whose name only ends like a splat's image is no splat's and goes.
#include <filesystem>

#include "e2e_support.h"
#include "zktest_paths.h"

namespace {

using namespace e2e;

class ChirpadooMediaSplatE2E : public ChirpadooE2E {};

TEST_F(ChirpadooMediaSplatE2E, TheMediaPageKeepsAFileASplatShowsUnderAnyAddressOfIt) {
    const std::string folder = mDir.Path();
    ASSERT_TRUE(LinkWebFolders(folder));
    cProgram program(folder, Args());
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    const std::string port = std::to_string(mBase);
    struct cCase {
        const char* mFile;     // uploaded to the library under this name
        std::string mAddress;  // the splat's "Image URL"; "" for a file no splat shows
    };
    const std::vector<cCase> cases = {
        {"my splat.png", "/media/qxmedia/my%20splat.png"},
        {"plain2.png", "/media/qxmedia/plain2.png?v=2"},
        {"plain3.png", "//localhost:" + port + "/media/qxmedia/plain3.png"},
        {"plain4.png", "/media/qxmedia/./plain4.png"},
        {"plain5.png", "/media//qxmedia/plain5.png"},
        {"plain6.png", "http://127.0.0.1:" + port + "/media/qxmedia/plain6.png#top"},
        {"splat.png", ""},  // "my splat.png" ends with its name
    };
    const std::string image = zktest::SourcePath("htdocs/images/icons/chirpadoo-64.png");
    int n = 0;
    for (const cCase& c : cases) {
        const cHttpReply upload = Curl(Url("/media/qxmedia"),
                                       std::string("-F 'file=@") + image + ";filename=" + c.mFile + ";type=image/png'");
        ASSERT_EQ(upload.status, 200) << upload.body;
        if (c.mAddress.empty()) continue;
        Json::Value splat;
        splat["id"] = 4294967295u;
        splat["enabled"] = true;
        splat["name"] = "splat" + std::to_string(++n);
        splat["imgurl"] = c.mAddress;
        splat["showsplatterer"] = true;
        ASSERT_EQ(ParseJson(PostJson(Url("/plugin/qxsplatter/config/splat"), splat, folder).body)["result"].asString(),
                  "Successful");
    }
    n = 0;
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mAddress.empty() ? std::string(c.mFile) : c.mAddress);
        const std::string web = std::string("/media/qxmedia/") + c.mFile;
        const std::string id = Scalar(Db(), "SELECT id FROM qxmedia_media WHERE filename=?", {web});
        ASSERT_NE(id, "");
        Json::Value body;
        body["id"] = std::stoi(id);
        const cHttpReply reply = PostJson(Url("/plugin/qxmedia/delete/media?id=" + id), body, folder);
        const Json::Value answer = ParseJson(reply.body);
        const bool kept = !c.mAddress.empty();
        EXPECT_EQ(answer["result"].asString(), kept ? "Failed" : "Successful") << reply.body;
        EXPECT_EQ(std::filesystem::exists(folder + "/media/qxmedia/" + c.mFile), kept);
        if (!kept) continue;
        const std::string splat = "the splat \"splat" + std::to_string(++n) + "\"";
        EXPECT_NE(answer["message"].asString().find(splat), std::string::npos) << reply.body;
        // The image the overlay loads is still there.
        const std::string address = c.mAddress;
        const std::string url = address.compare(0, 2, "//") == 0 ? "http:" + address
                                : address[0] == '/'              ? Url(address)
                                                                 : address;
        EXPECT_EQ(Curl(url, "-g --path-as-is").status, 200) << url;
    }
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitExit(), 0) << program.Output();
}

}  // namespace
