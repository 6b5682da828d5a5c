#pragma once
// A clean stop (SIGTERM) a moment after a burst of 40 Twitch chat lines (20 "!join" to a queue
// paid with Points, 20 "!gift bob 1"), then late lines said once the log shows the stop began:
// the plan, the viewers, the set-up, the stop and the checks of what was taken, shared by the
// stop tables that vary what is around the stop.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "chat_e2e_support.h"

namespace e2e {

class cStopBurst {
public:
    static constexpr const char* kStopBegan = "stop: the stop began";
    static constexpr const char* kHandedOver = "stop: the chat connectors' replies were handed over";

    cStopBurst() {
        for (int i = 0; i < 20; ++i) {
            mJoiners.push_back("join" + std::to_string(i));
            mGivers.push_back("give" + std::to_string(i));
        }
        for (int i = 0; i < 5; ++i) {
            mLateJoiners.push_back("latejoin" + std::to_string(i));
            mLateGivers.push_back("lategive" + std::to_string(i));
        }
    }

    // The Twitch stand-in's plan: the burst in one write once continued (the first reply, the
    // greeting, is already said), then the late lines, one a millisecond in turn until the bot
    // leaves, once continued again.
    Json::Value Plan() const {
        std::string burst;
        for (size_t i = 0; i < mJoiners.size(); ++i) {
            burst += (burst.empty() ? "" : "\r\n") + ViewerLine(mJoiners[i], "#chan", "!join");
            burst += "\r\n" + ViewerLine(mGivers[i], "#chan", "!gift bob 1");
        }
        Json::Value plan;
        plan["lines"].append(Json::Value(Json::objectValue))["continue"] = true;
        Json::Value step;
        step["send"] = burst;
        step["expect_start"] = "";
        plan["lines"].append(step);
        plan["lines"].append(Json::Value(Json::objectValue))["continue"] = true;
        Json::Value late;
        for (size_t i = 0; i < mLateJoiners.size(); ++i) {
            late["stream"].append(ViewerLine(mLateJoiners[i], "#chan", "!join"));
            late["stream"].append(ViewerLine(mLateGivers[i], "#chan", "!gift bob 1"));
        }
        late["gap_ms"] = 1;
        plan["lines"].append(late);
        return plan;
    }

    // Every viewer holds 10 Points, "bob" none (the program not running). The Points' currency id.
    std::string Seed(const std::string& db) const {
        int id = 3000;
        for (const auto* nicks : {&mJoiners, &mGivers, &mLateJoiners, &mLateGivers})
            for (const std::string& nick : *nicks) SeedTwitchViewer(db, nick, ++id, 10);
        SeedTwitchViewer(db, "bob", ++id, 0);
        return Scalar(db, "SELECT currencyid FROM qxloyalty_currency WHERE name='Points'");
    }

    // The rig's install prepared for the burst: the Twitch stand-in running the plan, the fresh
    // install's pacing and chat limits, the viewers seeded; `currency` the Points' id.
    void Prepare(cChatRig& rig, std::string& currency) const {
        ASSERT_TRUE(rig.mCerts.Make(rig.mInstall.Folder()));
        rig.mTwitch = std::make_unique<cTwitchStandIn>(rig.mInstall.Folder(), rig.mCerts, Plan());
        ASSERT_TRUE(rig.mTwitch->Ready()) << rig.mTwitch->Output();
        rig.mInstall.Prepare(*rig.mTwitch);
        if (::testing::Test::HasFatalFailure()) return;
        currency = Seed(rig.mInstall.Db());
        ASSERT_FALSE(currency.empty());
    }

    // The loyalty plugin on, a place in the queue costing 2 Points, the two commands, then chat;
    // waits for the bot's greeting.
    void SetUp(cChatInstall& install, cTwitchStandIn& standIn, const std::string& currency) const {
        install.SwitchOn("qxloyalty");
        Json::Value queue;
        queue["pluginEnabled"] = true;
        queue["currencyId"] = std::stoi(currency);
        queue["currencyCost"] = 2;
        install.PostOk("/plugin/qxqueue/config/plugin", queue);
        install.SetUpChat("chirpbot", "chan",
                          {ViewerCommand("!join", "$(qxqueue_join)"),
                           ViewerCommand("!gift $who $amount", "$(qxloyalty_give, $who, $amount, Points)")});
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas(std::string("PRIVMSG #chan :") + kGreeting); }, kChatDeadline))
            << ReadFile(standIn.IrcLog());
    }

    // Every log file of `logsFolder`, one after the other.
    static std::string Logs(const std::string& logsFolder) {
        std::string logs;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(logsFolder, ec))
            if (entry.is_regular_file()) logs += ReadFile(entry.path().string());
        return logs;
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    // What one stop did.
    struct cStopRun {
        int status = -1;        // the exit status
        double stopMs = 0;      // from SIGTERM to the exit seen
        bool lateSaid = false;  // the late lines were said once the log showed the stop began
        // From just before the burst to when the log was seen to tell this stop's handover (or
        // the exit): the handover ended no later.
        double handedOverMs = 0;
    };
    // The burst, `delayMs` (the scenario's timing, not a measure), `beforeStop`, SIGTERM; the late
    // lines as soon as the log in `logsFolder` shows this stop began (unless the program is gone);
    // then the exit and the stand-in's end of the connection.
    cStopRun Stop(cProgram& program, cTwitchStandIn& standIn, int delayMs, const std::string& logsFolder,
                  const std::function<void()>& beforeStop = nullptr) const {
        cStopRun run;
        // The install's earlier starts stopped too: only a stop line after those counts.
        const size_t stopsBefore = Count(Logs(logsFolder), kStopBegan);
        const size_t handoversBefore = Count(Logs(logsFolder), kHandedOver);
        const auto burst = std::chrono::steady_clock::now();
        const auto handedOver = [&] {
            if (run.handedOverMs == 0 && Count(Logs(logsFolder), kHandedOver) > handoversBefore)
                run.handedOverMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - burst).count();
        };
        EXPECT_TRUE(standIn.Continue());
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        if (beforeStop) beforeStop();
        const auto signalled = std::chrono::steady_clock::now();
        program.Signal(SIGTERM);
        const auto until = signalled + zktest::Scaled(kExitDeadline);
        while (!program.Exited() && std::chrono::steady_clock::now() < until) {
            if (Count(Logs(logsFolder), kStopBegan) > stopsBefore) {
                run.lateSaid = standIn.Continue();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        while (!program.Exited() && std::chrono::steady_clock::now() < until) {
            handedOver();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        handedOver();
        run.stopMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled).count();
        run.status = program.WaitExit();
        WaitFor(
            [&] {
                const std::vector<std::string> lines = standIn.IrcLines();
                return !lines.empty() && lines.back() == "-- closed";
            },
            kExitDeadline);
        return run;
    }

    // What the checks found.
    struct cTaken {
        int taken = 0;  // lines taken (a place stored and paid, a gift moved)
        int gifts = 0;
        size_t left = 0;  // chat lines the log says were left untaken at the stop
    };
    // The lines of the burst after the exit, in the database `db`, on the `wire` and in `said`
    // (where the program says a reply was not sent: its logs, and its terminal when the log file
    // could not take them): each taken whole or not at all; each taken line's reply on the wire or
    // said to be not sent; no reply tells of a place or a gift that is not stored; the late lines
    // neither stored nor charged; the lines the log says were left are lines nobody took.
    cTaken Check(const std::string& db, const std::vector<std::string>& wire, const std::string& logs,
                 const std::string& said, bool lateSaid) const {
        cTaken result;
        const auto onWire = [&](const std::string& reply) {
            for (const std::string& line : wire)
                if (line.rfind("PRIVMSG #chan :" + reply, 0) == 0) return true;
            return false;
        };
        const auto accounted = [&](const std::string& reply) {
            return onWire(reply) ||
                   said.find("twitch chat: not sent before the stop: PRIVMSG #chan :" + reply) != std::string::npos;
        };
        const auto placed = [&](const std::string& nick) {
            return Scalar(db,
                          "SELECT count(*) FROM qxqueue_entry e JOIN qxviewer v ON v.qxviewerid=e.viewerid WHERE "
                          "v.nick=?",
                          {nick}) != "0";
        };
        for (const std::string& nick : mJoiners) {
            const bool stored = placed(nick);
            const std::string points = PointsOf(db, nick);
            // Taken whole (placed and paid) or not at all.
            EXPECT_EQ(points, stored ? "8" : "10") << nick;
            const std::string joined = " " + nick + " joined the queue. you're #";
            // No reply tells of a place that is not stored.
            if (!stored) {
                EXPECT_FALSE(onWire(joined)) << nick << " was told of a place that is not stored";
                continue;
            }
            ++result.taken;
            EXPECT_TRUE(accounted(joined)) << nick << "\n" << ::testing::PrintToString(wire);
        }
        for (const std::string& nick : mGivers) {
            const std::string points = PointsOf(db, nick);
            EXPECT_TRUE(points == "9" || points == "10") << nick << " " << points;
            const std::string gave = nick + " gives bob 1 Points";
            if (points != "9") {
                EXPECT_FALSE(onWire(gave)) << nick << " was told of a gift that is not stored";
                continue;
            }
            ++result.taken;
            ++result.gifts;
            EXPECT_TRUE(accounted(gave)) << nick << "\n" << ::testing::PrintToString(wire);
        }
        // A gift charged to one side only shows here.
        EXPECT_EQ(PointsOf(db, "bob"), std::to_string(result.gifts));
        // Said after the stop began: neither stored nor charged.
        for (const auto* nicks : {&mLateJoiners, &mLateGivers})
            for (const std::string& nick : *nicks) {
                EXPECT_FALSE(placed(nick)) << nick;
                EXPECT_EQ(PointsOf(db, nick), "10") << nick;
            }
        const std::string leftWords = "stop: ", leftEnd = " chat lines read after the stop began were left untaken";
        for (size_t at = logs.find(leftEnd); at != std::string::npos; at = logs.find(leftEnd, at + 1)) {
            const size_t from = logs.rfind(leftWords, at);
            EXPECT_NE(from, std::string::npos);
            if (from == std::string::npos) break;
            result.left += std::stoul(logs.substr(from + leftWords.size(), at - from - leftWords.size()));
        }
        if (!lateSaid) {
            EXPECT_LE(result.left, static_cast<size_t>(40 - result.taken)) << logs;
        }
        return result;
    }

private:
    std::vector<std::string> mJoiners, mGivers, mLateJoiners, mLateGivers;
};

}  // namespace e2e
