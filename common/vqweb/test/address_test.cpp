// Page addresses as a browser reads them: each text resolved against an overlay page, compared
// with what node's own URL parser makes of it when node is installed (else with the table).
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vqwebaddress.h"
#include "zktest_tempfolder.h"

namespace {

// "scheme://host[:port]/path" as node's URL parser gives it for each text, "" where it refuses
// it or the scheme is not one of the web's; empty when node cannot be asked.
std::vector<std::string> NodeAddresses(const std::string& folder, const std::string& page,
                                       const std::vector<std::string>& texts) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) return {};
    Json::Value input(Json::arrayValue);
    input.append(page);
    Json::Value list(Json::arrayValue);
    for (const std::string& t : texts) list.append(t);
    input.append(list);
    std::ofstream(folder + "/texts.json") << Json::FastWriter().write(input);
    std::ofstream(folder + "/resolve.js")
        << "const [page, list] = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));\n"
           "console.log(JSON.stringify(list.map((text) => {\n"
           "  let u;\n"
           "  try { u = new URL(text, page); } catch (e) { return ''; }\n"
           "  if (!['http:', 'https:', 'ws:', 'wss:', 'ftp:'].includes(u.protocol)) return '';\n"
           "  return u.protocol + '//' + u.host + u.pathname;\n"
           "})));\n";
    FILE* pipe = popen(("node '" + folder + "/resolve.js' '" + folder + "/texts.json'").c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    Json::Value answers;
    if (pclose(pipe) != 0 || !Json::Reader().parse(out, answers) || !answers.isArray() || answers.size() != texts.size())
        return {};
    std::vector<std::string> result;
    for (const Json::Value& a : answers) result.push_back(a.asString());
    return result;
}

class AddressTest : public cZKTempFolderTest {
public:
    AddressTest() : cZKTempFolderTest("vqweb_address") {}
};

TEST_F(AddressTest, ATextResolvesAsTheBrowserResolvesItAgainstItsPage) {
    const std::string page = "http://127.0.0.1:8080/overlay.html?key=k";
    const struct {
        std::string text;
        std::string address;  // "" where the browser asks this kind of server for nothing
    } cases[] = {
        {"http://0x7f.1/a", "http://127.0.0.1/a"},
        {"http://2130706433:8080/a", "http://127.0.0.1:8080/a"},
        {"http://127.0.0.1./a", "http://127.0.0.1/a"},
        {"http://[0:0::1]/a", "http://[::1]/a"},
        {"http://[::ffff:127.0.0.1]/x", "http://[::ffff:7f00:1]/x"},
        {"http://[1:0:0:2::3:0]/x", "http://[1::2:0:0:3:0]/x"},
        {"http://[1:2:3:4:5:6:7:8:9]/", ""},
        {"http://user:pw@LOCALHOST:80/a", "http://localhost/a"},
        {"http://a@b@host/x", "http://host/x"},
        {"http://h:65536/", ""},
        {"http://h:8a/", ""},
        {"http://exa mple/", ""},
        {"http://%41.com/", "http://a.com/"},
        {"http://1.2.3.4.5/", ""},
        {"http://256.0.0.1/", ""},
        {"http://0x100000000/", ""},
        {"http:///x", "http://x/"},
        {"http:/h/x", "http://127.0.0.1:8080/h/x"},
        {"https:/h/x", "https://h/x"},
        {"https://h/a/../../b", "https://h/b"},
        {"http://h/a%2F..%2fb", "http://h/a%2F..%2fb"},
        {"http://h/a/.%2E/b/%2e", "http://h/b/"},
        {"http://h/\xC3\xA4 \"b\"{}`", "http://h/%C3%A4%20%22b%22%7B%7D%60"},
        {"ws://h/x", "ws://h/x"},
        {"ftp://h:21/x", "ftp://h/x"},
        {"http://h?x", "http://h/"},
        {"?q", "http://127.0.0.1:8080/overlay.html"},
        {"#f", "http://127.0.0.1:8080/overlay.html"},
        {"", "http://127.0.0.1:8080/overlay.html"},
        {"\x01 a b\n\r", "http://127.0.0.1:8080/a%20b"},
        {"file:///media/x", ""},
        {"data:text/plain,x", ""},
        {"mailto:a@b", ""},
        {"http://", ""},
        {"http://@/", ""},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) texts.push_back(c.text);
    const std::vector<std::string> node = NodeAddresses(Path(""), page, texts);
    std::printf("expected addresses from %s\n", node.empty() ? "the table" : "node's URL parser");
    ZKWeb::cWebAddress base;
    ASSERT_TRUE(ZKWeb::ResolveAddress(page, nullptr, base));
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string expected = node.empty() ? cases[i].address : node[i];
        if (!node.empty()) {
            EXPECT_EQ(node[i], cases[i].address) << "the table disagrees with node: " << texts[i];
        }
        ZKWeb::cWebAddress got;
        const std::string resolved = ZKWeb::ResolveAddress(texts[i], &base, got)
                                         ? got.mScheme + "://" + got.mHost + (got.mPort.empty() ? "" : ":" + got.mPort) + got.mPath
                                         : "";
        EXPECT_EQ(resolved, expected) << texts[i];
    }
}

TEST(AddressHostTest, OnlyTheMachinesOwnNamesAreLoopback) {
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"localhost", true}, {"localhost.", true},   {"app.localhost", true}, {"127.0.0.1", true},
        {"127.9.8.7", true}, {"[::1]", true},        {"0.0.0.0", true},       {"127.example.com", false},
        {"mylocalhost", false}, {"10.0.0.1", false}, {"[::2]", false},        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ZKWeb::IsLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
