// The chat client against a scripted chat server on 127.0.0.1 (python3, over TLS with a
// certificate made here, and plain): the machine's way to ready, the login lines, PING, chat
// lines in and out, a dropped connection, and the back-off of connects that never finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../common/zknet/test/net_test_support.h"
#include "irc_test_support.h"
#include "zkassert_capture.h"
#include "zkplatform_spawn.h"
#include "zktls.h"

namespace {

// Answers the login and the capability requests like the chat server, then says the lines of
// its section for that connection ("@close" closes it). Every line it receives is appended to
// the log. Sections of the script are separated by "---", one per accepted connection.
const char* kServer = R"PY(
import socket, ssl, sys, os
mode, cert, key, portfile, logfile, script = sys.argv[1:7]
sections = [s.strip().split('\n') for s in open(script).read().split('---')]
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(('127.0.0.1', int(sys.argv[7]) if len(sys.argv) > 7 else 0)); l.listen(8)
open(portfile + '.tmp', 'w').write(str(l.getsockname()[1])); os.rename(portfile + '.tmp', portfile)
log = open(logfile, 'a')
def note(t):
    log.write(t + '\n'); log.flush()
if mode == 'stall':
    held = []
    while True:
        c, _ = l.accept(); held.append(c); note('accepted')
ctx = None
if mode == 'tls':
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(cert, key)
for section in sections:
    c, _ = l.accept()
    note('accepted')
    if ctx: c = ctx.wrap_socket(c, server_side=True)
    # The number of whole lines each read brought goes to <log>.reads (over TLS a read takes one
    # record: one write of the client).
    reads = open(logfile + '.reads', 'a')
    pending = [b'']
    def readline():
        while b'\n' not in pending[0]:
            data = c.recv(65536)
            if not data: return b''
            reads.write('%d\n' % data.count(b'\n')); reads.flush()
            pending[0] += data
        line, _, rest = pending[0].partition(b'\n')
        pending[0] = rest
        return line + b'\n'
    def say(t):
        c.sendall((t + '\r\n').encode())
    closed = False
    while not closed:
        raw = readline()
        if not raw: break
        line = raw.decode().rstrip('\r\n')
        note(line)
        if line.startswith('NICK '):
            for n in ('001', '002', '003', '004'):
                say(':tmi.twitch.tv %s chirpbot :-' % n)
            say(':tmi.twitch.tv 372 chirpbot :You are in a maze')
        elif line.startswith('CAP REQ :'):
            say(':tmi.twitch.tv CAP * ACK :' + line[9:])
        elif line.startswith('JOIN '):
            for t in section:
                if t == '@close':
                    closed = True; break
                if t and not t.startswith('@pong'): say(t)
        elif line.startswith('PART '):
            break
        elif line.startswith('PING ') and '@pong' in section:
            say(':tmi.twitch.tv PONG tmi.twitch.tv ' + line[5:])
    try:
        c.shutdown(socket.SHUT_RDWR)
    except Exception:
        pass
    c.close()
note('done')
)PY";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int Shell(const std::string& command) {
    ZKPlatform::cChildProcess child;
    if (!ZKPlatform::SpawnProcess({"sh", "-c", command}, nullptr, &child, nullptr)) return -1;
    int status = -1;
    if (!ZKPlatform::WaitChild(child, 60000, &status)) ZKPlatform::ReleaseChild(child);
    return status;
}

class TwitchChatServer : public twitchtest::TwitchChatTest {
protected:
    void TearDown() override {
        if (mPlugin.Get() != nullptr) mPlugin->IRCDisconnect(cZKString("test end"));
        if (mServer.mPid >= 0) {
            Shell("kill " + std::to_string(mServer.mPid) + " 2>/dev/null");
            int status = 0;
            if (!ZKPlatform::WaitChild(mServer, 20000, &status)) ZKPlatform::ReleaseChild(mServer);
        }
        ZKTls::SetExtraCAFile("");
        TwitchChatTest::TearDown();
    }
    // A CA and a server certificate it signed for 127.0.0.1, made with the openssl program.
    void MakeCertificates() {
        std::ofstream(Path("ext.cnf")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        const std::string cmd =
            "cd '" + dir + "' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
            "-days 2 -subj /CN=ChirpTestCA >/dev/null 2>&1 && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
            "-subj /CN=localhost >/dev/null 2>&1 && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf >/dev/null 2>&1";
        ASSERT_EQ(Shell(cmd), 0);
        ZKTls::SetExtraCAFile(Path("ca.pem"));
    }
    // Starts the scripted server ("tls", "plain" or "stall") and returns its port (`on`, or one
    // of the kernel's choice).
    uint16 StartServer(const std::string& mode, const std::string& script, uint16 on = 0) {
        if (mode == "tls") MakeCertificates();
        std::ofstream(Path("server.py")) << kServer;
        std::ofstream(Path("script.txt")) << script;
        mLog = Path("server.log");
        const std::string port = Path("port");
        EXPECT_TRUE(ZKPlatform::SpawnProcess({"python3", Path("server.py"), mode, Path("server.pem"),
                                              Path("server.key"), port, mLog, Path("script.txt"), std::to_string(on)},
                                             nullptr, &mServer, nullptr));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string text;
        while ((text = ReadAll(port)).empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return static_cast<uint16>(std::atoi(text.c_str()));
    }
    std::vector<std::string> ServerLines() {
        std::vector<std::string> lines;
        std::stringstream s(ReadAll(mLog));
        for (std::string l; std::getline(s, l);) lines.push_back(l);
        return lines;
    }
    bool ServerSaw(const std::string& line) {
        for (const std::string& l : ServerLines())
            if (l == line) return true;
        return false;
    }
    // Steps the machine and delivers events (the main thread's work of one tick), moving the
    // fake clock by `advanceMs` each time, until `done` holds. The bound is generous: it is for
    // a peer on a loaded machine, not a timing check.
    bool Drive(const std::function<bool()>& done, uint64 advanceMs = 0, int seconds = 30) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            mPlugin->StepIRC(0);
            RecordState();
            Deliver();
            if (advanceMs > 0) mClock->AdvanceMs(advanceMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void RecordState() {
        const uint32 s = mPlugin->GetIRCState();
        if (mStates.empty() || mStates.back() != s) mStates.push_back(s);
    }
    bool In(uint32 state) { return mPlugin->GetIRCState() == state; }

    ZKPlatform::cChildProcess mServer;
    std::string mLog;
    std::vector<uint32> mStates;
};

class TwitchChatServerModes : public TwitchChatServer, public ::testing::WithParamInterface<const char*> {};

TEST_P(TwitchChatServerModes, LogsInJoinsAndCarriesChatBothWays) {
    const std::string mode = GetParam();
    const uint16 port = StartServer(mode,
                                    ":chirpbot!chirpbot@tmi.twitch.tv JOIN #streamer\n"
                                    ":tmi.twitch.tv 353 chirpbot = #streamer :chirpbot ann\n"
                                    "PING :tmi.twitch.tv\n"
                                    "@color=#00FF00;display-name=Ann :ann!ann@tmi.twitch.tv PRIVMSG #streamer :hello "
                                    "<bot>\n"
                                    "---\n");
    ASSERT_NE(port, 0);
    StartPlugin(port, mode == "tls");
    using T = cQXTwitch;
    // 20 s after the first boot plus the first retry delay (fake clock), then the real connect.
    ASSERT_TRUE(Drive([&] { return In(T::kIRCConnect); }, 1000));
    ASSERT_TRUE(Drive([&] { return In(T::kIRCReady) || In(T::kIRCDisabled); }));
    ASSERT_TRUE(In(T::kIRCReady)) << "stopped in " << mPlugin->GetIRCState();
    EXPECT_EQ(mStates, (std::vector<uint32>{T::kFirstTimeBoot, T::kIRCOffline, T::kIRCConnect, T::kIRCAuth,
                                            T::kIRCJoinChannel, T::kIRCReady}));
    ASSERT_TRUE(Drive([&] { return ServerSaw("PONG :tmi.twitch.tv") && mRec->mMsgs.size() == 1; }));
    const std::vector<std::string> lines = ServerLines();
    const std::vector<std::string> login = {"accepted",
                                            "PASS oauth:sekrit",
                                            "NICK chirpbot",
                                            "CAP REQ :twitch.tv/membership",
                                            "CAP REQ :twitch.tv/commands",
                                            "CAP REQ :twitch.tv/tags",
                                            "JOIN #streamer",
                                            "PONG :tmi.twitch.tv"};
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::min(lines.size(), login.size())), login);
    // The joined status once, the names list announced.
    EXPECT_EQ(std::count(mRec->mSeen.begin(), mRec->mSeen.end(), "status qxtwitch 2"), 1);
    EXPECT_NE(std::find(mRec->mSeen.begin(), mRec->mSeen.end(), "join ann"), mRec->mSeen.end());
    const twitchtest::cSeenMsg& msg = mRec->mMsgs[0];
    EXPECT_EQ(msg.mText, "hello <bot>") << "the text as the viewer typed it";
    EXPECT_EQ(msg.mNick, "ann");
    EXPECT_EQ(msg.mChannel, "#streamer");
    EXPECT_EQ(msg.mColor, 0u) << "the first tag is stored under '@color'";
    EXPECT_EQ(msg.mFlags, uint32(kChannelMsgFirstChat));

    // A bot reply goes out as a chat line.
    tAutoRefCount<cChannelMsg> reply(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
    reply->mService = "qx";
    reply->mText = "hi ann";
    reply->mFlags = kChannelMsgModerated | kChannelMsgReply;
    mHandler->PostEvent(reply.Get());
    ASSERT_TRUE(Drive([&] { return ServerSaw("PRIVMSG #streamer :hi ann"); }));
    // Switching the plugin off ends the chat session: the bot leaves the channel (IRC has no
    // goodbye of its own) and closes the connection.
    mPlugin->Shutdown();
    EXPECT_TRUE(Drive([&] { return ServerSaw("PART #streamer"); }));
    EXPECT_FALSE(ServerSaw("EXIT"));
}

INSTANTIATE_TEST_SUITE_P(Transports, TwitchChatServerModes, ::testing::Values("tls", "plain"));

// The channel and the bot as the streamer may type them on the connection page, as Twitch shows
// them: the login, the join, the chat both ways and the leave use the logins Twitch takes, and
// the bot's own arrival is still the bot's.
struct cTypedNames {
    const char* mChannel;
    const char* mBot;
};

class TwitchChatServerNames : public TwitchChatServer, public ::testing::WithParamInterface<cTypedNames> {};

TEST_P(TwitchChatServerNames, TypedNamesAreJoinedAndSpokenToAsTheirLogins) {
    const uint16 port = StartServer("plain",
                                    ":chirpbot!chirpbot@tmi.twitch.tv JOIN #streamerchan\n"
                                    ":tmi.twitch.tv 353 chirpbot = #streamerchan :chirpbot ann\n"
                                    "@color=#00FF00;display-name=Ann :ann!ann@tmi.twitch.tv PRIVMSG #streamerchan "
                                    ":hello\n"
                                    "---\n");
    ASSERT_NE(port, 0);
    StartPlugin(port, false);
    mPlugin->GetConfig()->SetString(Key("channel"), GetParam().mChannel);
    mPlugin->GetConfig()->SetString(Key("botname"), GetParam().mBot);
    using T = cQXTwitch;
    ASSERT_TRUE(Drive([&] { return In(T::kIRCConnect); }, 1000));
    ASSERT_TRUE(Drive([&] { return In(T::kIRCReady) || In(T::kIRCDisabled); }));
    ASSERT_TRUE(In(T::kIRCReady)) << "stopped in " << mPlugin->GetIRCState();
    ASSERT_TRUE(Drive([&] { return mRec->mMsgs.size() == 1; }));
    EXPECT_TRUE(ServerSaw("NICK chirpbot"));
    EXPECT_TRUE(ServerSaw("JOIN #streamerchan"));
    EXPECT_EQ(mRec->mMsgs[0].mChannel, "#streamerchan");
    ASSERT_EQ(mPlugin->GetPresentViewers().size(), 1u) << "the bot is never a present viewer";
    EXPECT_EQ(std::string(mPlugin->GetPresentViewers().front().GetNick().GetString()), "ann");

    tAutoRefCount<cChannelMsg> reply(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
    reply->mService = "qx";
    reply->mText = "hi ann";
    reply->mFlags = kChannelMsgModerated | kChannelMsgReply;
    mHandler->PostEvent(reply.Get());
    ASSERT_TRUE(Drive([&] { return ServerSaw("PRIVMSG #streamerchan :hi ann"); }));
    mPlugin->Shutdown();
    EXPECT_TRUE(Drive([&] { return ServerSaw("PART #streamerchan"); }));
    // Never the typed form, never a doubled '#'.
    for (const std::string& line : ServerLines()) {
        EXPECT_EQ(line.find("##"), std::string::npos) << line;
        EXPECT_EQ(line.find("StreamerChan"), std::string::npos) << line;
        EXPECT_EQ(line.find("ChirpBot"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Typed, TwitchChatServerNames,
                         ::testing::Values(cTypedNames{"streamerchan", "chirpbot"},
                                           cTypedNames{"StreamerChan", "ChirpBot"},
                                           cTypedNames{"#StreamerChan", "#ChirpBot"}));

// Unpaced, the replies one delivery makes leave in one write (one TLS record), in their order.
TEST_F(TwitchChatServer, TheRepliesOfOneDeliveryLeaveInOneWriteInOrderWhenUnpaced) {
    const uint16 port = StartServer("tls", ":chirpbot!chirpbot@tmi.twitch.tv JOIN #streamer\n---\n");
    ASSERT_NE(port, 0);
    StartPlugin(port, true);
    mPlugin->GetConfig()->SetUint32(Key("chatPacketRate"), 0);
    using T = cQXTwitch;
    ASSERT_TRUE(Drive([&] { return In(T::kIRCConnect); }, 1000));
    ASSERT_TRUE(Drive([&] { return In(T::kIRCReady) || In(T::kIRCDisabled); }));
    ASSERT_TRUE(In(T::kIRCReady)) << "stopped in " << mPlugin->GetIRCState();
    const std::vector<std::string> texts = {"first reply", "second reply", "third reply"};
    for (const std::string& text : texts) {
        tAutoRefCount<cChannelMsg> reply(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
        reply->mService = "qx";
        reply->mText = text.c_str();
        reply->mFlags = kChannelMsgModerated | kChannelMsgReply;
        mHandler->PostEvent(reply.Get());
    }
    ASSERT_TRUE(Drive([&] { return ServerSaw("PRIVMSG #streamer :third reply"); }));
    const std::vector<std::string> lines = ServerLines();
    const auto first = std::find(lines.begin(), lines.end(), "PRIVMSG #streamer :first reply");
    ASSERT_NE(first, lines.end());
    ASSERT_GE(lines.end() - first, 3);
    EXPECT_EQ(std::vector<std::string>(first, first + 3),
              (std::vector<std::string>{"PRIVMSG #streamer :first reply", "PRIVMSG #streamer :second reply",
                                        "PRIVMSG #streamer :third reply"}));
    std::stringstream reads(ReadAll(mLog + ".reads"));
    std::vector<int> counts;
    for (int n; reads >> n;) counts.push_back(n);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), 3) << "the three replies came in one record";
}

TEST_F(TwitchChatServer, ADropAfterReadyPartsEveryoneAndReconnectsAfterASecond) {
    const uint16 port = StartServer("tls",
                                    ":tmi.twitch.tv 353 chirpbot = #streamer :ann bob\n"
                                    "@close\n"
                                    "---\n"
                                    "\n");
    ASSERT_NE(port, 0);
    StartPlugin(port, true);
    using T = cQXTwitch;
    ASSERT_TRUE(Drive([&] { return In(T::kIRCConnect); }, 1000));
    ASSERT_TRUE(Drive([&] { return In(T::kIRCOffline); }));
    EXPECT_EQ(mPlugin->GetRetryDelay(), 1000u);
    Deliver();
    std::vector<std::string> parts;
    for (const std::string& s : mRec->mSeen)
        if (s.rfind("part ", 0) == 0) parts.push_back(s);
    EXPECT_EQ(parts, (std::vector<std::string>{"part ann", "part bob"}));
    EXPECT_TRUE(mPlugin->GetPresentViewers().empty());
    // Not before the second has passed, then a new connect that gets to ready again.
    for (int i = 0; i < 5; ++i) mPlugin->StepIRC(0);
    EXPECT_TRUE(In(T::kIRCOffline));
    mClock->AdvanceMs(1001);
    ASSERT_TRUE(Drive([&] { return In(T::kIRCConnect); }));
    ASSERT_TRUE(Drive([&] { return In(T::kIRCReady) || In(T::kIRCDisabled); }));
    EXPECT_TRUE(In(T::kIRCReady));
    EXPECT_EQ(std::count(mRec->mSeen.begin(), mRec->mSeen.end(), "status qxtwitch 2"), 1)
        << "the joined status goes out once per run";
}

// A server that refuses the connection for a while: every failed connect is tried again after
// 5, 10, 20 and then 32 s (the network layer's own quick retries come first), chat stays on, and
// once the server is back the bot gets into the channel.
TEST_F(TwitchChatServer, AFailedConnectIsTriedAgainWithAGrowingDelayUntilTheServerIsBack) {
    const uint16 port = nettest::FreePort();
    ASSERT_NE(port, 0);
    StartPlugin(port, false);
    using T = cQXTwitch;
    ASSERT_TRUE(Drive([&] { return In(T::kIRCConnect); }, 1000));
    std::vector<uint64> delays;
    for (int failure = 0; failure < 4; ++failure) {
        ASSERT_TRUE(Drive([&] { return In(T::kIRCOffline) || In(T::kIRCDisabled); })) << failure;
        ASSERT_TRUE(In(T::kIRCOffline)) << "chat stopped after a failed connect";
        delays.push_back(mPlugin->GetRetryDelay());
        // It waits the whole delay before the next connect.
        for (int i = 0; i < 3; ++i) mPlugin->StepIRC(0);
        mClock->AdvanceMs(mPlugin->GetRetryDelay() - 1);
        for (int i = 0; i < 3; ++i) mPlugin->StepIRC(0);
        EXPECT_TRUE(In(T::kIRCOffline)) << failure;
        mClock->AdvanceMs(2);
        ASSERT_TRUE(Drive([&] { return In(T::kIRCConnect); })) << failure;
    }
    EXPECT_EQ(delays, (std::vector<uint64>{5000, 10000, 20000, 32000}));
    EXPECT_NE(mPlugin->GetStreamState(), 10u);
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_EQ(T::FailedConnectDelay(9), 32000u);

    // The server is back: the next connect gets the bot into the channel.
    ASSERT_TRUE(Drive([&] { return In(T::kIRCOffline); }));
    for (int i = 0; i < 3; ++i) mPlugin->StepIRC(0);  // the wait starts
    ASSERT_EQ(StartServer("plain", ":tmi.twitch.tv 366 chirpbot #streamer :End of /NAMES list\n---\n", port), port);
    mClock->AdvanceMs(mPlugin->GetRetryDelay() + 1);
    ASSERT_TRUE(Drive([&] { return In(T::kIRCReady) || In(T::kIRCDisabled); }));
    EXPECT_TRUE(In(T::kIRCReady));
    EXPECT_EQ(mPlugin->GetRetryDelay(), 1000u) << "a lost connection is tried again after a second";
}

TEST_F(TwitchChatServer, ConnectsThatNeverFinishBackOffUpTo32Seconds) {
    const uint16 port = StartServer("stall", "");
    ASSERT_NE(port, 0);
    StartPlugin(port, true);
    using T = cQXTwitch;
    ASSERT_TRUE(Drive([&] { return In(T::kIRCConnect); }, 1000));
    std::vector<uint64> delays, waited;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The connect starts (its time-out counts from here), then the time-out passes on the
        // fake clock.
        mPlugin->StepIRC(0);
        mClock->AdvanceMs(32000);
        ASSERT_TRUE(Drive([&] { return In(T::kIRCOffline); }));
        delays.push_back(mPlugin->GetRetryDelay());
        mPlugin->StepIRC(0);  // the wait starts
        uint64 ms = 0;
        while (!In(T::kIRCConnect) && ms < 100000) {
            mClock->AdvanceMs(1000);
            ms += 1000;
            mPlugin->StepIRC(0);
        }
        waited.push_back(ms);
    }
    EXPECT_EQ(delays, (std::vector<uint64>{10000, 20000, 32000, 32000}));
    // Each wait is the delay, give or take the one-second steps of the test.
    ASSERT_EQ(waited.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_GE(waited[i], delays[i]) << i;
        EXPECT_LE(waited[i], delays[i] + 1000) << i;
    }
    // The fifth connect is due but not yet started.
    EXPECT_EQ(mPlugin->GetIRCAttempts(), 4u);
}

}  // namespace

namespace {

// Through the real connection: a 500-character line of emoji with full tags and a link at its end
// reaches chat whole; a line past Twitch's limits is refused (logged) and the next one is read.
TEST_F(TwitchChatServer, LongTwitchLinesArriveWholeAndOverlongOnesAreRefused) {
    std::string emoji;
    for (int i = 0; i < 485; ++i) emoji += "\xF0\x9F\x98\x80";
    const std::string message = emoji + " https://e.co/x";
    const std::string tags = "@badge-info=subscriber/12;badges=subscriber/12;client-nonce=" + std::string(32, 'c') +
                             ";color=#1E90FF;display-name=Ann;emotes=;first-msg=0;flags=;id=" + std::string(36, 'i') +
                             ";mod=0;reply-parent-msg-body=" + std::string(7000, 'r') +
                             ";room-id=1;subscriber=1;tmi-sent-ts=1;turbo=0;user-id=2;user-type=";
    const std::string head = " :ann!ann@ann.tmi.twitch.tv PRIVMSG #streamer :";
    const uint16 port = StartServer("plain", tags + head + message + "\n" + tags + head + std::string(4100, 'x') +
                                                 "\n" + tags + head + "after\n---\n");
    ASSERT_NE(port, 0);
    StartPlugin(port, false);
    ZKSetLogSink(&CaptureLog, nullptr);
    using T = cQXTwitch;
    ASSERT_TRUE(Drive([&] { return In(T::kIRCConnect); }, 1000));
    ASSERT_TRUE(Drive([&] { return mRec->mMsgs.size() >= 2 || In(T::kIRCDisabled); }));
    ZKSetLogSink(nullptr, nullptr);
    ASSERT_EQ(mRec->mMsgs.size(), 2u);
    EXPECT_EQ(mRec->mMsgs[0].mText, message) << "the message whole";
    EXPECT_EQ(mRec->mMsgs[1].mText, "after");
    EXPECT_TRUE(Logged("passes Twitch's limits; refused"));
}

}  // namespace

namespace {

// A server that says nothing for a minute gets a PING of the bot's own; one that does not answer
// it within 10 s is left and connected to again, as after a drop. One that answers keeps the bot.
class TwitchChatSilence : public TwitchChatServer, public ::testing::WithParamInterface<bool> {};

TEST_P(TwitchChatSilence, ASilentServerIsPingedAndLeftWhenItDoesNotAnswer) {
    const bool answers = GetParam();
    // The first connection stays silent; the second echoes the join: the bot is in the room.
    const std::string join = ":chirpbot!chirpbot@tmi.twitch.tv JOIN #streamer\n";
    const uint16 port = StartServer("plain", std::string(answers ? "@pong\n" : "") + "---\n" + join + "---\n");
    ASSERT_NE(port, 0);
    StartPlugin(port, false);
    using T = cQXTwitch;
    ASSERT_TRUE(Drive([&] { return In(T::kIRCConnect); }, 1000));
    ASSERT_TRUE(Drive([&] { return In(T::kIRCReady) || In(T::kIRCDisabled); }));
    ASSERT_TRUE(In(T::kIRCReady));
    mPlugin->StepIRC(0);  // the ready state is entered
    // Nothing heard: not before the minute is over.
    mClock->AdvanceMs(T::kChatSilenceMs - 1000);
    for (int i = 0; i < 5; ++i) mPlugin->StepIRC(0);
    EXPECT_FALSE(ServerSaw("PING :tmi.twitch.tv"));
    const uint32 heard = cTwitchMessage::LinesParsed();
    mClock->AdvanceMs(1000);
    ASSERT_TRUE(Drive([&] { return ServerSaw("PING :tmi.twitch.tv"); }));
    if (answers) {
        ASSERT_TRUE(Drive([&] { return cTwitchMessage::LinesParsed() > heard; })) << "the PONG";
    }
    mClock->AdvanceMs(T::kPongWaitMs - 1);
    for (int i = 0; i < 5; ++i) mPlugin->StepIRC(0);
    EXPECT_TRUE(In(T::kIRCReady)) << "not before the ten seconds are over";
    mClock->AdvanceMs(1);
    for (int i = 0; i < 5; ++i) mPlugin->StepIRC(0);
    if (answers) {
        EXPECT_TRUE(In(T::kIRCReady)) << "the answer kept the connection";
        return;
    }
    EXPECT_FALSE(In(T::kIRCReady)) << "left after ten seconds without an answer";
    EXPECT_STREQ(mPlugin->ConnectionState(), "reconnecting");
    EXPECT_EQ(std::string(mPlugin->ConnectionStatus().GetString()), "Reconnecting (attempt 1, next try in 1 s)");
    ASSERT_TRUE(Drive([&] { return In(T::kIRCReady); }, 100));
    const std::vector<std::string> lines = ServerLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "accepted"), 2) << "a new connection";
    // "Connected" once Twitch echoes the join.
    EXPECT_TRUE(Drive([&] { return std::string(mPlugin->ConnectionState()) == "connected"; }, 100))
        << mPlugin->ConnectionState();
}

INSTANTIATE_TEST_SUITE_P(Peers, TwitchChatSilence, ::testing::Values(true, false));

}  // namespace
