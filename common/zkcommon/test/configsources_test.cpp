// The configuration's outside sources: command line in both forms, environment,
// the settings file, JSON members, name/value lists, JSON arrays, and the registry profiles with
// their write-through to the registry file.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "pathtest_support.h"
#include "zkassert_capture.h"
#include "zkpathutils.h"
#include "zkprogram.h"
#include "zkplatform_fs.h"
#include "zkkeyname.h"

using namespace pathtest;

namespace {

using zkkeyname::Key;

// Copies the stored text into a std::string for the comparisons. A key stored with an empty value
// gives "" here, so tests that care whether a key exists ask IsSwitchPresent as well.
std::string Text(cConfig& config, const char* key) { return config.GetString(Key(key)).GetString(); }

// The keys of the store other than the Exe keys, in store order.
std::vector<std::string> NonExeKeys(cConfig& config) {
    // The Exe keys depend on where the test binary lies, so the tables leave them out. rfind with
    // position 0 can match only at the start of the name, which makes it a prefix test: a key such
    // as "MyExe" would be kept, while a key that begins with "Exe" is dropped.
    std::vector<std::string> out;
    config.ForEach(cIConfig::tConstVisitor([&out](const cIAssetKey& key, const cConfigData& e) {
        const std::string name = key.GetKeyName();
        if (name.rfind("Exe", 0) != 0) out.push_back(name + "=" + e.GetText().GetString());
    }));
    // Sorting makes the result independent of the store's order. Expected lists must therefore
    // stand in byte order of the whole "name=value" text, with digits before capitals and capitals
    // before small letters: "5=true" before "n=true", "DBFilePath=..." before "verbose=true".
    std::sort(out.begin(), out.end());
    return out;
}

// The text form parses a writable copy.
void Parse(cConfig& config, const std::string& line, uint32 flags = 0) {
    // SetCommandLine writes terminators into the buffer it is given, so a literal or the caller's
    // string cannot be passed. The copy ends with this call; tests that read values afterwards
    // rely on the config holding its own text.
    std::string copy = line;
    config.SetCommandLine(copy.data(), flags);
}

// The vector is taken by value because argv points into its strings, which must be writable and
// stay where they are until SetCommandLine returns. The first element is the program path, not a
// switch.
void ParseArgs(cConfig& config, std::vector<std::string> args, uint32 flags = 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // Ends the array with a null pointer as main's argv does. The count passed below is
    // args.size(), so the null is not counted as an argument.
    argv.push_back(nullptr);
    config.SetCommandLine(static_cast<int>(args.size()), argv.data(), flags);
}

// Registry root shared by the profile tests. FakeStore files a value under this root's key name, a
// '|' and the value name, which is how those tests look up what was written.
const cAssetKey kRoot = cAssetKey::FromText("SOFTWARE\\Vornquil\\Chirpadoo");

}  // namespace

// ---------------------------------------------------------------------------------------------
// Command line, text form, with '-' alone starting a switch on Linux.

TEST(ConfigCommandLine, SwitchesValuesAndWordsTable) {
    // Each row pairs a command line with the sorted result of NonExeKeys. A switch without a value
    // reads "true". In "-n=-5" the value starts with '-', so n is closed as a plain switch and "5"
    // becomes a switch of its own.
    struct {
        const char* line;
        std::vector<std::string> keys;
    } cases[] = {
        {"-width=800 -fullscreen -name \"my bot\"", {"fullscreen=true", "name=my bot", "width=800"}},
        {"word -a=1", {}},  // a word ends the walk at once
        {"-a=1 word -b=2", {"a=1"}},
        {"-key=a=b", {"key=a"}},  // cut at each '=': b ends the walk
        {"-?", {"help=true"}},
        {"-USAGE", {"help=true"}},
        {"-help", {"help=true"}},
        {"-helpme", {"help=true"}},  // compared over four characters
        {"-h", {"h=true"}},
        {"-a -b", {"a=true", "b=true"}},
        {"-port=8080", {"port=8080"}},
        {"-port:8080", {"port=8080"}},
        {"-port 8080", {"port=8080"}},
        {"   -x    -y   ", {"x=true", "y=true"}},
        // A token opened by one quote closes at the next quote of either kind.
        {"-t 'a\"b'", {"t=a"}},
        {"-u \"\"", {"u="}},
        {"-v \"unclosed text", {"v=unclosed text"}},
        // Linux: '/' starts a path, not a switch.
        {"-path=/x", {"path=/x"}},
        {"-DBFilePath=/home/u/db", {"DBFilePath=/home/u/db"}},
        {"-DBFilePath /home/u/db -verbose", {"DBFilePath=/home/u/db", "verbose=true"}},
        {"/x -a", {}},
        // What '/' did on Windows, '-' does here: a value that starts with '-' is a switch.
        {"-n=-5", {"5=true", "n=true"}},
        {"-url=\"http://h:1/p\"", {"url=http://h:1/p"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A new config for each row, since keys left from an earlier line would show up in the
        // next comparison.
        cConfig config;
        Parse(config, c.line);
        EXPECT_EQ(NonExeKeys(config), c.keys);
    }
    cConfig config;
    Parse(config, "-width=800");
    // The value is held as the text "800" and turned into a number when it is read.
    EXPECT_EQ(config.GetUint32(Key("width"), 0), 800u);
}

// The text form is given no program path here: the line is just "-a". The Exe keys come from the
// platform's own answer about the running program, so they are set even though the line says
// nothing of them.
TEST(ConfigCommandLine, TheProgramPathGivesTheExeKeys) {
    cConfig config;
    Parse(config, "-a");
    const std::string program = ZKPlatform::ProgramFilePath();
    // Stops here on an empty path, because the substr and rfind below would then compare empty
    // texts and prove nothing.
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(Text(config, "ExeFullPath"), program);
    EXPECT_EQ(Text(config, "ExeDrive"), "");
    EXPECT_EQ(Text(config, "ExePath"), program.substr(0, program.rfind('/')));
    // Ties the test to the name of its binary: if the test target is renamed, this line and the
    // next must change with it. Without a dot in the name, ExeFilename and ExeFile are the same
    // and ExeExt is empty.
    EXPECT_EQ(Text(config, "ExeFilename"), "zkcommon_test");
    EXPECT_EQ(Text(config, "ExeFile"), "zkcommon_test");
    EXPECT_EQ(Text(config, "ExeExt"), "");
    EXPECT_TRUE(config.GetBool(Key("a"), false));
}

TEST(ConfigCommandLine, TheTextIsCutInPlace) {
    cConfig config;
    char line[] = "-a=1 -b 2";
    config.SetCommandLine(line, 0);
    // Compares all ten bytes, final terminator included, as a string compare would stop at the
    // first cut. The '=' and the blanks have become terminators. The expected text is written in
    // pieces because "\01" in a single literal would be read as one octal escape.
    EXPECT_EQ(std::memcmp(line, "-a\0" "1\0" "-b\0" "2", sizeof line), 0);
    EXPECT_EQ(Text(config, "a"), "1");
    EXPECT_EQ(Text(config, "b"), "2");
}

TEST(ConfigCommandLine, NullAndTooLongRaiseTheAssertion) {
    cConfig config;
    {
        // Each block has a capture of its own, so the counts below start from zero every time.
        cZKAssertCapture capture;
        config.SetCommandLine(static_cast<char*>(nullptr), 0);
        ASSERT_EQ(capture.Count(), 1u);
        EXPECT_EQ(capture.Reports()[0].mExpression, "pCommandLine != nullptr");
        EXPECT_EQ(capture.Reports()[0].mMessage, "cConfig::SetCommandLine() passed NULL commandLine");
        // A null line ends the call after the assertion: nothing is stored, not even the Exe keys
        // that a normal call sets.
        EXPECT_EQ(config.GetCount(), 0u);
    }
    {
        cZKAssertCapture capture;
        // 6 + 2100 = 2106 characters, over the limit of 2047. The assertion only reports it. The
        // text form then stores the value at its full length, unlike the argument form, which cuts
        // values to 259 bytes.
        std::string line = "-long=" + std::string(2100, 'v');
        config.SetCommandLine(line.data(), 0);
        ASSERT_EQ(capture.Count(), 1u);
        EXPECT_EQ(capture.Reports()[0].mExpression, "strlen(pCommandLine) < 2048");
        EXPECT_EQ(capture.Reports()[0].mMessage, "cConfig::SetCommandLine() commandLine too big");
        // Parsed all the same.
        EXPECT_EQ(Text(config, "long"), std::string(2100, 'v'));
    }
    {
        cZKAssertCapture capture;
        std::string line = "-a=" + std::string(2044, 'v');  // 2047 characters: no assertion
        config.SetCommandLine(line.data(), 0);
        EXPECT_EQ(capture.Count(), 0u);
    }
}

TEST(ConfigCommandLine, ArgumentVectorForm) {
    cConfig config;
    // Covers the argument form in one go. "-quiet" is followed by another switch and reads "true",
    // "-empty=" keeps an empty value, and "-folder" takes the next argument whole, blank included.
    // The word "end" stops the walk, so "after" must be missing from the list below.
    ParseArgs(config, {"C:\\Vornquil\\bin\\vqupdate.exe", "-instance=12", "-DBFilePath=/home/u/db", "-quiet",
                       "-empty=", "-folder", "/srv/x y", "end", "-after"});
    // Backslashes are turned into '/' before the path is split, so a Windows path gives its parts
    // on Linux too. The drive is stored without its colon, but ExePath still carries "C:".
    EXPECT_EQ(Text(config, "ExeFullPath"), "C:/Vornquil/bin/vqupdate.exe");
    EXPECT_EQ(Text(config, "ExeDrive"), "C");
    EXPECT_EQ(Text(config, "ExePath"), "C:/Vornquil/bin");
    EXPECT_EQ(Text(config, "ExeFilename"), "vqupdate.exe");
    EXPECT_EQ(Text(config, "ExeFile"), "vqupdate");
    EXPECT_EQ(Text(config, "ExeExt"), "exe");
    EXPECT_EQ(NonExeKeys(config), (std::vector<std::string>{"DBFilePath=/home/u/db", "empty=", "folder=/srv/x y",
                                                           "instance=12", "quiet=true"}));
    // A Linux program path without an extension names a file.
    cConfig linux;
    ParseArgs(linux, {"/opt/chirpadoo/bin/vqupdate", "-a"});
    EXPECT_EQ(Text(linux, "ExePath"), "/opt/chirpadoo/bin");
    EXPECT_EQ(Text(linux, "ExeFilename"), "vqupdate");
    EXPECT_EQ(Text(linux, "ExeFile"), "vqupdate");
    EXPECT_EQ(Text(linux, "ExeExt"), "");
    // An empty program path sets no Exe key.
    cConfig bare;
    // With an empty first argument the store holds nothing but the switches. Other tests pass ""
    // first for that reason, as it lets them check GetCount directly.
    ParseArgs(bare, {"", "-a"});
    EXPECT_FALSE(bare.IsSwitchPresent(Key("ExeFullPath")));
    EXPECT_EQ(bare.GetCount(), 1u);
}

TEST(ConfigCommandLine, KeysAndValuesAreCutToTheirBuffers) {
    cConfig config;
    const std::string key(200, 'k'), value(300, 'v');
    // The key of 200 characters is kept as its first 127 and the value of 300 as its first 259.
    // The count of one shows that the cut-off rest is dropped and not parsed as a further key.
    ParseArgs(config, {"", "-" + key + "=" + value});
    EXPECT_EQ(config.GetCount(), 1u);
    EXPECT_EQ(Text(config, std::string(127, 'k').c_str()), std::string(259, 'v'));
    // Never inside a UTF-8 character.
    cConfig utf;
    std::string accented;
    // Each é takes two bytes, so the value is 400 bytes long. A cut at 259 would leave half of the
    // 130th character; the cut goes back to 258 bytes, which is 129 whole characters.
    for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";  // é
    ParseArgs(utf, {"", "-e=" + accented});
    const std::string stored = Text(utf, "e");
    EXPECT_EQ(stored.size(), 258u);
    EXPECT_EQ(stored, accented.substr(0, 258));
}

TEST(ConfigCommandLine, ABareDashNamesNoKey) {
    cConfig config;
    // A switch with an empty name is skipped, with or without a value, but unlike a plain word it
    // does not end the walk: "-a" after it is still stored.
    ParseArgs(config, {"", "-", "-=5", "-a"});
    EXPECT_EQ(NonExeKeys(config), (std::vector<std::string>{"a=true"}));
}

// ---------------------------------------------------------------------------------------------
// Environment

TEST(ConfigEnvironment, ArgsVariablesAreCommandLinesOthersAreText) {
    EnvGuard args("X_ARGS", "-a=1 -b");
    EnvGuard path("CHIRPADOO_TEST_PATH", "/usr/bin:/bin -x=1");
    EnvGuard unset("CHIRPADOO_TEST_UNSET", nullptr);
    cConfig config;
    // A name ending in "_ARGS" has its content parsed as a command line, so the keys come from the
    // content: "-a=1 -b" gives a and b.
    config.ReadEnvironment("X_ARGS");
    EXPECT_EQ(Text(config, "a"), "1");
    EXPECT_TRUE(config.GetBool(Key("b"), false));
    // The variable was copied before it was cut: the environment is unchanged.
    EXPECT_STREQ(getenv("X_ARGS"), "-a=1 -b");
    // Any other name is stored whole under itself. The "-x=1" inside the text stays text, and no
    // key x appears.
    config.ReadEnvironment("CHIRPADOO_TEST_PATH");
    EXPECT_EQ(Text(config, "CHIRPADOO_TEST_PATH"), "/usr/bin:/bin -x=1");
    EXPECT_FALSE(config.IsSwitchPresent(Key("x")));
    // Neither an unset variable nor a null name may add a key, not even one with an empty value,
    // so the count must stay the same.
    const size_t count = config.GetCount();
    config.ReadEnvironment("CHIRPADOO_TEST_UNSET");
    config.ReadEnvironment(nullptr);
    EXPECT_EQ(config.GetCount(), count);
    // "_ARGS" is compared with case.
    EnvGuard lower("Y_args", "-c");
    config.ReadEnvironment("Y_args");
    EXPECT_EQ(Text(config, "Y_args"), "-c");
}

TEST(ConfigEnvironment, ArgsValuesOfProfiledKeysAreNotPersisted) {
    // Stands before the guard on purpose: locals are destroyed in reverse order, so the guard is
    // gone before the store it was given a pointer to.
    FakeStore store;
    StoreGuard guard(&store);
    cConfig config;
    config.RegisterProfile(kRoot);
    config.AddProfile(Key("Port"), kRoot, Key("Port"), 8080u);
    config.LoadProfiles();
    // Taken after LoadProfiles, which has already written the default to the empty store. From
    // here on, the count moves only if the environment value is written through.
    const int writes = store.mWrites;
    EnvGuard args("CHIRPADOO_ARGS", "-Port=9000");
    config.ReadEnvironment("CHIRPADOO_ARGS");
    EXPECT_EQ(config.GetUint32(Key("Port"), 0), 9000u);
    EXPECT_EQ(store.mWrites, writes);
}

TEST(ConfigEnvironment, UsernameFallsBackToUser) {
    EnvGuard username("USERNAME", nullptr);
    EnvGuard user("USER", "streamer");
    cConfig config;
    // USERNAME is unset, so the value of USER is taken but filed under the name that was asked
    // for. No key USER is created.
    config.ReadEnvironment("USERNAME");
    EXPECT_EQ(Text(config, "USERNAME"), "streamer");
    EXPECT_FALSE(config.IsSwitchPresent(Key("USER")));
    // A second guard on the same variable, nested in the first. With USERNAME set, its own value
    // wins over USER and replaces the text stored before.
    EnvGuard set("USERNAME", "other");
    config.ReadEnvironment("USERNAME");
    EXPECT_EQ(Text(config, "USERNAME"), "other");
}

// ---------------------------------------------------------------------------------------------
// The settings file named by "cfg"

TEST(ConfigFile, TheCfgKeyNamesAKeyValueFile) {
    TempFolder t;
    const std::string file = t.File("chirpadoo.cfg");
    ASSERT_TRUE(WriteText(file,
                          "// settings of the test\n"
                          "port = 8080\n"
                          "name=my bot\r\n"
                          "no equals sign\n"
                          "//hidden=1\n"
                          "flag=on\n"));
    cConfig config;
    // The path is given without quotes and a blank would end the value, so the temporary folder's
    // path must not contain one.
    const std::string line = "-cfg=" + file;
    Parse(config, line);
    EXPECT_EQ(Text(config, "cfg"), file);
    // Takes the key that holds the path, not the path itself, so "cfg" has to be in the store
    // before this call.
    config.LoadFile(Key("cfg"));
    EXPECT_EQ(config.GetUint32(Key("port"), 0), 8080u);
    EXPECT_EQ(Text(config, "name"), "my bot");  // white space, CR included, is trimmed
    EXPECT_TRUE(config.GetBool(Key("flag"), false));
    // "//hidden=1" has an equals sign and would otherwise be a valid pair: the comment mark is
    // what keeps it out. The line without '=' is skipped, and the lines after it are still read.
    EXPECT_FALSE(config.IsSwitchPresent(Key("hidden")));
    EXPECT_FALSE(config.IsSwitchPresent(Key("no equals sign")));
    EXPECT_FALSE(config.IsSwitchPresent(Key("// settings of the test")));
}

TEST(ConfigFile, AMissingKeyOrFileDoesNothingAndSaysNothing) {
    TempFolder t;
    cConfig config;
    testing::internal::CaptureStderr();
    // Four cases in turn: no cfg key at all, then a path to no file, to an empty file and to a
    // folder. All of them must return without a word on stderr, and the count of one at the end is
    // the cfg key itself.
    config.LoadFile(Key("cfg"));
    config.SetString(Key("cfg"), t.File("none.cfg").c_str());
    config.LoadFile(Key("cfg"));
    ASSERT_TRUE(WriteText(t.File("empty.cfg"), ""));
    config.SetString(Key("cfg"), t.File("empty.cfg").c_str());
    config.LoadFile(Key("cfg"));
    config.SetString(Key("cfg"), t.Path().c_str());  // a folder
    config.LoadFile(Key("cfg"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(config.GetCount(), 1u);
}

TEST(ConfigFile, TheFileWinsOverTheCommandLineAndIsPersisted) {
    RegistryHome reg;
    TempFolder t;
    ASSERT_TRUE(WriteText(t.File("a.cfg"), "InstallLocation=/from/file\n"));
    cConfig config;
    config.RegisterProfile(kRoot);
    config.AddProfile(Key("InstallLocation"), kRoot, Key("InstallLocation"), cZKString("/default"));
    config.LoadProfiles();
    // Flag 1 stores the values without writing them to the registry, so the registry still holds
    // the default that LoadProfiles put there.
    Parse(config, "-InstallLocation=/from/line -cfg=" + t.File("a.cfg"), 1);
    char buffer[64];
    ASSERT_TRUE(ZKReg::GetString(kRoot, Key("InstallLocation"), buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "/default");  // the command line is not written through
    // Loaded after the command line, so the file's value replaces the one from the line. No flag
    // holds it back, so it also goes through the profile into the registry.
    config.LoadFile(Key("cfg"));
    EXPECT_EQ(Text(config, "InstallLocation"), "/from/file");
    ASSERT_TRUE(ZKReg::GetString(kRoot, Key("InstallLocation"), buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "/from/file");
}

// ---------------------------------------------------------------------------------------------
// JSON

TEST(ConfigSourcesJson, MemberKinds) {
    const std::string body = R"({"a":"a%20b+c%41","n":5,"o":{"c":true},"l":[1,2]})";
    cConfig config;
    testing::internal::CaptureStderr();
    // Members of nested objects go into the same flat store: "o" itself reads "1", and its member
    // c becomes a key of its own. The array logs one exception, yet the load goes on and still
    // returns true.
    EXPECT_TRUE(config.LoadRawJSON(body.data(), body.size()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Text(config, "a"), "a%20b+c%41");  // JSON text is never form-decoded
    EXPECT_EQ(Text(config, "n"), "5");
    EXPECT_EQ(Text(config, "o"), "1");
    EXPECT_EQ(Text(config, "c"), "true");
    EXPECT_TRUE(config.IsSwitchPresent(Key("l")));
    EXPECT_EQ(Text(config, "l"), "");
    size_t lines = 0;
    // Counts the logged lines by searching on from one character past the last hit. Exactly one is
    // expected, for the array "l"; the other members must not raise any.
    for (size_t at = err.find("WinMain() - Json::Exception caught: "); at != std::string::npos;
         at = err.find("WinMain() - Json::Exception caught: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
}

TEST(ConfigSourcesJson, NumbersKeepTheirValueAsText) {
    const std::string body =
        R"({"id":1234567890123456789,"max":18446744073709551615,"neg":-9007199254740993,)"
        R"("f":0.25,"g":-1.5e-7,"w":3.0,"outer":{"inner":{"deep":42}}})";
    cConfig config;
    EXPECT_TRUE(config.LoadRawJSON(body.data(), body.size()));
    // The whole numbers here are past 2^53, where a double can no longer tell neighbours apart.
    // They would lose digits if they went through floating point on their way to text.
    EXPECT_EQ(Text(config, "id"), "1234567890123456789");
    EXPECT_EQ(config.GetUint64(Key("id")), 1234567890123456789ull);
    EXPECT_EQ(Text(config, "max"), "18446744073709551615");
    EXPECT_EQ(Text(config, "neg"), "-9007199254740993");
    EXPECT_EQ(Text(config, "f"), "0.25");
    EXPECT_FLOAT_EQ(config.GetFloat(Key("f")), 0.25f);
    // Compared as a number, since the spelling of a small exponent may vary while the value must
    // not. The number 3.0 below does have a fixed text, "3", without the fraction.
    EXPECT_EQ(std::stod(Text(config, "g")), -1.5e-7);
    EXPECT_EQ(Text(config, "w"), "3");
    EXPECT_EQ(Text(config, "outer"), "1");
    EXPECT_EQ(Text(config, "inner"), "1");
    EXPECT_EQ(config.GetUint32(Key("deep"), 0), 42u);
}

TEST(ConfigSourcesJson, DepthIsLimitedTo64) {
    // Builds objects one inside the other with a number in the middle: nested(2) gives
    // {"k0":{"k1":1}}. The last key is therefore k59 for a depth of 60, and it must reach the
    // store.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "{\"k" + std::to_string(i) + "\":";
        s += "1";
        for (int i = 0; i < depth; ++i) s += "}";
        return s;
    };
    cConfig config;
    const std::string ok = nested(60);
    EXPECT_TRUE(config.LoadRawJSON(ok.data(), ok.size()));
    EXPECT_EQ(Text(config, "k59"), "1");

    cConfig deep;
    // A key stored beforehand shows that a refused text changes nothing: the count must still be
    // one after each of the two failed loads.
    deep.SetString(Key("kept"), "1");
    const std::string text = nested(100);
    cZKAssertCapture capture;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(deep.LoadRawJSON(text.data(), text.size()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(capture.Saw("cConfig::LoadRawJSON() parse failed"));
    // The report gives the size of the text in place of its content, so values from the JSON do
    // not end up in the log.
    EXPECT_NE(err.find("data: " + std::to_string(text.size()) + " bytes"), std::string::npos) << err;
    EXPECT_EQ(err.find("\"k0\""), std::string::npos) << err;  // never the text
    EXPECT_EQ(deep.GetCount(), 1u);
    // Arrays count as well.
    const std::string arrays = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(deep.LoadRawJSON(arrays.data(), arrays.size()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(deep.GetCount(), 1u);
}

TEST(ConfigSourcesJson, ANumberAsRootStoresNothing) {
    cConfig config;
    // A bare number is valid JSON, so the load succeeds, but it has no member name to be stored
    // under.
    EXPECT_TRUE(config.LoadRawJSON("5", 1));
    EXPECT_EQ(config.GetCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Name/value lists and JSON arrays

TEST(ConfigList, PairsSplitAtTheFirstSeparator) {
    cConfig config;
    // Blanks around names and values are trimmed. "skip" has no '=' and "=5" has no name, so both
    // are dropped, while "d=x=y" is split at its first '=' only and keeps "x=y" as its value.
    EXPECT_TRUE(config.ParseList(cZKString(" a = 1 ;b=2;skip; d=x=y ;=5;"), cZKString("="), cZKString(";")));
    EXPECT_EQ(NonExeKeys(config), (std::vector<std::string>{"a=1", "b=2", "d=x=y"}));
    // A longer separator: the text goes on after its first character.
    cConfig multi;
    // Only one character of "&&" is stepped over, so the second '&' becomes part of the next name.
    // The same rule gives "=1" for "a:=1" below. Callers get clean names only with separators of
    // one character.
    EXPECT_TRUE(multi.ParseList(cZKString("a=1&&b=2"), cZKString("="), cZKString("&&")));
    EXPECT_EQ(Text(multi, "a"), "1");
    EXPECT_EQ(Text(multi, "&b"), "2");
    // A pair separator of several characters: the value starts after its first one.
    cConfig pair;
    EXPECT_TRUE(pair.ParseList(cZKString("a:=1"), cZKString(":="), cZKString(",")));
    EXPECT_EQ(Text(pair, "a"), "=1");
    cConfig empty;
    EXPECT_TRUE(empty.ParseList(cZKString(""), cZKString("="), cZKString(";")));
    // Empty separators end the call with true and nothing stored, just as an empty text does.
    EXPECT_TRUE(empty.ParseList(cZKString("a=1"), cZKString(""), cZKString("")));
    EXPECT_EQ(empty.GetCount(), 0u);
}

TEST(ConfigList, ToJsonArrayListsTheNamesThatAreTrue) {
    cConfig config;
    config.SetBool(Key("x"), true);
    config.SetBool(Key("y z"), true);
    config.SetBool(Key("w"), false);
    config.SetString(Key("n"), "1");
    Json::Value out(Json::objectValue);
    out["m"] = "replaced";
    out["other"] = 1;
    // A name is listed when its value reads as true, which the text "1" does too. False and
    // missing names are left out. The old text under "m" is replaced by the new array, and the
    // blank in "y z" is written as '+'.
    config.ToJSONArray(out, cZKString("m"), {cZKString("n"), cZKString("w"), cZKString("x"), cZKString("y z"),
                                             cZKString("missing")});
    ASSERT_TRUE(out["m"].isArray());
    ASSERT_EQ(out["m"].size(), 3u);
    EXPECT_EQ(out["m"][0].asString(), "n");
    EXPECT_EQ(out["m"][1].asString(), "x");
    EXPECT_EQ(out["m"][2].asString(), "y+z");
    EXPECT_EQ(out["other"].asInt(), 1);
    // Only an object takes a member; anything else is left alone.
    Json::Value array(Json::arrayValue);
    testing::internal::CaptureStderr();
    config.ToJSONArray(array, cZKString("m"), {cZKString("x")});
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(array.isArray());
}

// ---------------------------------------------------------------------------------------------
// Registry profiles

TEST(ConfigProfiles, FirstStartWritesTheDefaultsARestartReadsThem) {
    RegistryHome reg;
    {
        cConfig config;
        config.RegisterProfile(kRoot);
        config.AddProfile(Key("InstallLocation"), kRoot, Key("InstallLocation"), cZKString("/opt/chirpadoo"));
        config.AddProfile(Key("RuntimeLocation"), kRoot, Key("RuntimeLocation"), cZKString("/var/lib/chirpadoo"));
        config.AddProfile(Key("Launches"), kRoot, Key("Launches"), 0u);
        // AddProfile only puts the default into the config. The registry file first appears when
        // LoadProfiles runs.
        EXPECT_FALSE(ZKPath::Exists(cZKString(reg.File().c_str())));  // nothing written yet
        config.LoadProfiles();
        // Every profiled value now exists in the registry.
        char buffer[64];
        ASSERT_TRUE(ZKReg::GetString(kRoot, Key("InstallLocation"), buffer, sizeof buffer));
        EXPECT_STREQ(buffer, "/opt/chirpadoo");
        // Starts at 99 so that the 0 below can only have come from the registry.
        uint32 n = 99;
        ASSERT_TRUE(ZKReg::GetUint32(kRoot, Key("Launches"), &n));
        EXPECT_EQ(n, 0u);
        // File and folder are open to their owner alone.
        EXPECT_EQ(Mode(reg.File()), 0600);
        EXPECT_EQ(Mode(reg.Folder()), 0700);
        // Sets while the program runs are written through.
        config.SetUint32(Key("Launches"), 1);
        config.SetString(Key("RuntimeLocation"), "/srv/chirpadoo");
    }
    // A restart: a new process state (the usable flag decided anew), a new configuration.
    ZKReg::Reset();
    cConfig config;
    config.RegisterProfile(kRoot);
    // The defaults differ from those of the first run, so the checks after LoadProfiles can tell a
    // value read from the registry from a default that was merely kept.
    config.AddProfile(Key("InstallLocation"), kRoot, Key("InstallLocation"), cZKString("/elsewhere"));
    config.AddProfile(Key("RuntimeLocation"), kRoot, Key("RuntimeLocation"), cZKString("/elsewhere"));
    config.AddProfile(Key("Launches"), kRoot, Key("Launches"), 0u);
    EXPECT_EQ(Text(config, "InstallLocation"), "/elsewhere");
    config.LoadProfiles();
    EXPECT_EQ(Text(config, "InstallLocation"), "/opt/chirpadoo");
    EXPECT_EQ(Text(config, "RuntimeLocation"), "/srv/chirpadoo");
    EXPECT_EQ(config.GetUint32(Key("Launches"), 0), 1u);
}

TEST(ConfigProfiles, WhichSettersWriteThrough) {
    FakeStore store;
    StoreGuard guard(&store);
    cConfig config;
    config.RegisterProfile(kRoot);
    // The config key "p" and the registry value "Value" have different names on purpose: a write
    // must go to the profile's name, not to the key's.
    config.AddProfile(Key("p"), kRoot, Key("Value"), 0u);
    config.LoadProfiles();
    // Looks the entry up again on each call, so every check sees the latest write and not an old
    // copy.
    auto stored = [&store]() { return store.mValues[std::string(kRoot.GetKeyName()) + "|Value"]; };
    config.SetUint32(Key("p"), 7);
    EXPECT_EQ(stored().mType, ZKReg::kTypeNumber);
    EXPECT_EQ(stored().mNumber, 7u);
    config.SetSint32(Key("p"), -2);
    // The registry number is unsigned with 32 bits, so -2 is stored as 2^32 - 2, which is
    // 0xFFFFFFFE.
    EXPECT_EQ(stored().mNumber, 0xFFFFFFFEu);
    config.SetHash(Key("p"), 11);
    EXPECT_EQ(stored().mNumber, 11u);
    config.SetUint16(Key("p"), 65535);
    EXPECT_EQ(stored().mNumber, 65535u);
    config.SetBool(Key("p"), true);
    EXPECT_EQ(stored().mNumber, 1u);
    config.SetBool(Key("p"), false);
    EXPECT_EQ(stored().mNumber, 0u);
    // A text goes as a string, whatever the profile's type.
    config.SetString(Key("p"), "text");
    EXPECT_EQ(stored().mType, ZKReg::kTypeString);
    EXPECT_EQ(stored().mText, "text");
    // These never write.
    const int writes = store.mWrites;
    config.SetUint64(Key("p"), 5);
    config.SetFloat(Key("p"), 0.5f);
    config.GetAutoUint32(Key("p"));
    config.SetString(Key("p"), Key("child"), cZKString("c"));
    EXPECT_EQ(store.mWrites, writes);
    // Keys without a profile never write.
    config.SetUint32(Key("other"), 1);
    EXPECT_EQ(store.mWrites, writes);
    // Removing the key drops its profile; the registry value stays.
    config.Remove(Key("p"));
    // Sets the key again after its removal. The key comes back without a profile, so the write
    // count stays and the registry keeps "text".
    config.SetUint32(Key("p"), 3);
    EXPECT_EQ(store.mWrites, writes);
    EXPECT_EQ(stored().mText, "text");
}

TEST(ConfigProfiles, CommandLineValuesWithFlagOneAreNotWritten) {
    FakeStore store;
    StoreGuard guard(&store);
    cConfig config;
    config.RegisterProfile(kRoot);
    config.AddProfile(Key("InstallLocation"), kRoot, Key("InstallLocation"), cZKString("/opt/a"));
    config.LoadProfiles();
    const int writes = store.mWrites;
    // Both forms of the command line honour flag 1: the config ends with "/opt/c" while the write
    // count does not move.
    Parse(config, "-InstallLocation=/opt/b", 1);
    ParseArgs(config, {"", "-InstallLocation", "/opt/c"}, 1);
    EXPECT_EQ(Text(config, "InstallLocation"), "/opt/c");
    EXPECT_EQ(store.mWrites, writes);
    // After SetCommandLine returns, a set writes again.
    config.SetString(Key("InstallLocation"), "/opt/d");
    // Exactly one write more: the flag held for the length of the call only, and the two values
    // set under it are not written late.
    EXPECT_EQ(store.mWrites, writes + 1);
    EXPECT_EQ(store.mValues[std::string(kRoot.GetKeyName()) + "|InstallLocation"].mText, "/opt/d");
    // Without flag 1 the command line writes through.
    Parse(config, "-InstallLocation=/opt/e", 0);
    EXPECT_EQ(store.mValues[std::string(kRoot.GetKeyName()) + "|InstallLocation"].mText, "/opt/e");
}

TEST(ConfigProfiles, AddProfileSetsTheDefaultAndKeepsTheFirstProfile) {
    FakeStore store;
    StoreGuard guard(&store);
    cConfig config;
    config.SetString(Key("k"), "before");
    // The default replaces a value that was set before the profile, so profiles have to be added
    // before the values meant to override them.
    config.AddProfile(Key("k"), kRoot, Key("First"), cZKString("default"));
    EXPECT_EQ(Text(config, "k"), "default");
    EXPECT_EQ(store.Calls(), 0);  // AddProfile itself writes nothing
    config.RegisterProfile(kRoot);
    // Makes the registry usable without LoadProfiles. From here on a set on a profiled key is
    // written, and so the default 5 from the next AddProfile reaches the store.
    ZKReg::Init(kRoot);
    config.AddProfile(Key("k"), kRoot, Key("Second"), 5u);
    // The first profile stays: the default of the second one went to "First".
    EXPECT_EQ(store.mValues.count(std::string(kRoot.GetKeyName()) + "|Second"), 0u);
    EXPECT_EQ(store.mValues[std::string(kRoot.GetKeyName()) + "|First"].mNumber, 5u);
    EXPECT_EQ(config.GetUint32(Key("k"), 0), 5u);
}

TEST(ConfigProfiles, LoadProfilesWithoutProfilesNeverTouchesTheRegistry) {
    FakeStore store;
    StoreGuard guard(&store);
    cConfig config;
    config.RegisterProfile(kRoot);
    // A registered root alone is no reason to open the registry: without a profile the store sees
    // no call, and the registry stays unusable.
    config.LoadProfiles();
    EXPECT_EQ(store.Calls(), 0);
    EXPECT_FALSE(ZKReg::IsUsable());
}

TEST(ConfigProfiles, AnUnusableRegistryLeavesTheDefaults) {
    FakeStore store;
    StoreGuard guard(&store);
    store.mOpenResult = ZKReg::kAccessDenied;
    // A value that a working registry would have delivered. The config still reading 8080 at the
    // end of the load shows that it was not fetched.
    store.mValues[std::string(kRoot.GetKeyName()) + "|Port"] = ZKReg::cValue{ZKReg::kTypeNumber, 9000, ""};
    cConfig config;
    config.RegisterProfile(kRoot);
    config.AddProfile(Key("Port"), kRoot, Key("Port"), 8080u);
    config.LoadProfiles();
    EXPECT_EQ(store.mOpens, 2);
    EXPECT_EQ(config.GetUint32(Key("Port"), 0), 8080u);
    // With the registry unusable, a set must not try to write. The zero reads and writes below
    // cover both the load and this set.
    config.SetUint32(Key("Port"), 1);
    EXPECT_EQ(store.mWrites, 0);
    EXPECT_EQ(store.mReads, 0);
}

TEST(ConfigProfiles, AFailedRegistryWriteKeepsTheValueInTheStore) {
    FakeStore store;
    StoreGuard guard(&store);
    // Opening works and each write fails. The failure is reported on stderr, but the config takes
    // the new value anyway: 9000 is read back although the registry never accepted it.
    store.mWriteResult = ZKReg::kCreateFailed;
    cConfig config;
    config.RegisterProfile(kRoot);
    config.AddProfile(Key("Port"), kRoot, Key("Port"), 8080u);
    testing::internal::CaptureStderr();
    config.LoadProfiles();
    config.SetUint32(Key("Port"), 9000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not create the registry key"), std::string::npos) << err;
    EXPECT_EQ(config.GetUint32(Key("Port"), 0), 9000u);
}

TEST(ConfigProfiles, ATextTooLongForTheReaderIsKeptNotOverwritten) {
    RegistryHome reg;
    // Plays an earlier run that left a long text in the registry; the Reset below then ends that
    // run.
    ZKReg::Init(kRoot);
    const std::string longText(300, 'L');
    ZKReg::SetString(kRoot, Key("Long"), longText.c_str());
    ZKReg::Reset();
    cConfig config;
    config.RegisterProfile(kRoot);
    config.AddProfile(Key("Long"), kRoot, Key("Long"), cZKString("short"));
    testing::internal::CaptureStderr();
    config.LoadProfiles();
    testing::internal::GetCapturedStderr();
    // The 300 characters do not fit the loader, so the default stays in the config. The registry
    // value must not be taken for missing, or the default would be written over it.
    EXPECT_EQ(Text(config, "Long"), "short");
    EXPECT_TRUE(ZKReg::ValueExists(kRoot, Key("Long")));
    char buffer[8];
    // A buffer that is too small makes the read fail; it does not deliver a shortened text.
    EXPECT_FALSE(ZKReg::GetString(kRoot, Key("Long"), buffer, sizeof buffer));
    EXPECT_NE(ReadText(reg.File()).find(longText), std::string::npos);
}

TEST(ConfigProfiles, ClearDropsProfilesAndRoots) {
    FakeStore store;
    StoreGuard guard(&store);
    cConfig config;
    config.RegisterProfile(kRoot);
    config.AddProfile(Key("p"), kRoot, Key("p"), 1u);
    // Drops the profile along with its key, so the set that follows creates a plain key and writes
    // nothing.
    config.Clear();
    config.SetUint32(Key("p"), 2);
    config.LoadProfiles();  // persist stays on, but there is nothing to load
    EXPECT_EQ(store.mWrites, 0);
    EXPECT_EQ(store.mOpens, 0);
}

// ---------------------------------------------------------------------------------------------
// Paths the streamer gives at the start are taken from the folder the program was started in,
// once: a later change of the working folder (or a restart's) leaves their meaning as typed.

TEST(ConfigStartPaths, GivenPathsBecomeAbsoluteAgainstTheStartFolderOnce) {
    struct {
        const char* key;
        const char* given;  // nullptr: not given
        const char* made;   // what it reads afterwards (nullptr: still not given)
    } const rows[] = {
        {"AppCWD", "data", "/home/streamer/data"},
        {"cfg", "./given.cfg", "/home/streamer/given.cfg"},
        {"DBFilePath", "../shared/bot.db", "/home/shared/bot.db"},
        {"HTTPMedia", "/srv/media/", "/srv/media"},
        {"NetTLSCAFile", "certs/../ca.pem", "/home/streamer/ca.pem"},
        // A list: each folder on its own; empty parts go.
        {"audioMusicFolders", "music;/mnt/songs;;more/", "/home/streamer/music;/mnt/songs;/home/streamer/more"},
        // Not given, or given empty: left as it is.
        {"TTSFolder", nullptr, nullptr},
        {"LogFolder", "", ""},
    };
    // The flag marks a setting that holds a list split at ';', whose parts are made absolute one
    // by one. The keys must match those in rows, since a key without an entry here would not be
    // converted.
    const ZKProgram::cPathSetting settings[] = {{"AppCWD", false},     {"cfg", false},
                                                {"DBFilePath", false}, {"HTTPMedia", false},
                                                {"NetTLSCAFile", false}, {"audioMusicFolders", true},
                                                {"TTSFolder", false},  {"LogFolder", false}};
    cConfig config;
    for (const auto& row : rows)
        if (row.given != nullptr) config.SetString(Key(row.key), row.given);
    ZKProgram::MakePathsAbsolute(&config, cZKString("/home/streamer"), settings, std::size(settings));
    for (const auto& row : rows) {
        // Checked apart from the text because "not given" and "given empty" differ: TTSFolder must
        // not be created by the pass, while LogFolder must still be there with its empty value.
        EXPECT_EQ(config.IsSwitchPresent(Key(row.key)), row.made != nullptr) << row.key;
        if (row.made != nullptr) {
            EXPECT_EQ(Text(config, row.key), row.made) << row.key;
        }
    }
    // Once absolute, a second pass from another folder (a restart's) changes nothing.
    ZKProgram::MakePathsAbsolute(&config, cZKString("/elsewhere"), settings, std::size(settings));
    for (const auto& row : rows)
        if (row.made != nullptr) {
            EXPECT_EQ(Text(config, row.key), row.made) << row.key << ", a second time";
        }
}
