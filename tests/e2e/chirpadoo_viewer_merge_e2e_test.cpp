// A viewer merged by "!link" keeps everything that was theirs: the place in a paid line, the entry
// in a paid draw, their quotes, the song they added and their saved MIDI score. Both viewers
// standing in the line, or entered in the draw: the earlier place or entry stays and the later
// one's cost is given back.
#include "chat_e2e_support.h"

namespace {

using namespace e2e;

TEST(ChirpadooViewerMergeE2E, ALinkedViewerKeepsTheirPlaceEntryQuotesSongAndScore) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    const std::string kToken = "AnnxTokn";
    Json::Value plan;
    plan["lines"].append(ChatStep("ann", "!join", " ann joined the queue. you're #2 "));
    plan["lines"].append(ChatStep("bob", "!join", " bob joined the queue. you're #3 "));
    plan["lines"].append(ChatStep("ann", "!enter tshirt", "ann has entered the draw."));
    // The link has no chat reply (a whisper): the question after it, in the same read, is answered
    // once the link was handled.
    Json::Value link;
    link["send"] = ViewerLine("ann", "#chan", "!link " + kToken) + "\r\n" + ViewerLine("ann", "#chan", "!where");
    link["expect"] = " ann is #1 out of 2";
    plan["lines"].append(link);
    plan["lines"].append(ChatStep("bob", "!where", " bob is #2 out of 2"));
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;
    // Ann's viewer of another service, who holds the token, paid 5 for the first place already.
    Exec(install.Db(),
         "INSERT INTO qxviewer (nick, token, notes, xtradata, roles, created, updated, service, "
         "serviceid) VALUES ('annx', '" +
             kToken +
             "', '', '', 1, '2024-01-01 10:00:00', "
             "'2024-01-01 10:00:00', 'youtube', 'UCannx')");
    Exec(install.Db(),
         "INSERT INTO qxloyalty_account (viewerid, currencyid, balance) SELECT v.qxviewerid, "
         "c.currencyid, 15 FROM qxviewer v, qxloyalty_currency c WHERE v.nick='annx' AND c.name='Points'");
    Exec(install.Db(),
         "INSERT INTO qxqueue_entry (viewerid, joinedts) SELECT qxviewerid, '2024-01-01 10:00:00' "
         "FROM qxviewer WHERE nick='annx'");
    SeedTwitchViewer(install.Db(), "ann", 3001, 20);
    SeedTwitchViewer(install.Db(), "bob", 3002, 20);
    const std::string ann = Scalar(install.Db(), "SELECT qxviewerid FROM qxviewer WHERE nick='ann'");
    const std::string annx = Scalar(install.Db(), "SELECT qxviewerid FROM qxviewer WHERE nick='annx'");
    ASSERT_FALSE(ann.empty());
    ASSERT_FALSE(annx.empty());
    // What ann keeps besides: two quotes, a song she added, her saved score.
    for (const char* quote : {"first words", "second words"})
        Exec(install.Db(), std::string("INSERT INTO qxquote_quote (isenabled, quote, seencount, addedbyviewerid, "
                                       "addedts) VALUES (1, '") +
                               quote + "', 0, " + ann + ", '2024-01-01 10:00:00')");
    Exec(install.Db(),
         "INSERT INTO qxmusic_song (artist, title, yturl, ytisvalid, qxviewerid_addedby) VALUES "
         "('Ann Band', 'Ann Song', 'aaaaaaaaaaa', 1, " +
             ann + ")");
    Exec(install.Db(),
         "UPDATE qxviewer SET xtradata='{\"qxmidi_song\":{\"instrument\":0,\"score\":\"C4 D4\","
         "\"title\":\"Tune\"}}' WHERE nick='ann'");
    const std::string points = Scalar(install.Db(), "SELECT currencyid FROM qxloyalty_currency WHERE name='Points'");
    ASSERT_FALSE(points.empty());

    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    install.SwitchOn("qxloyalty");
    Json::Value queue;
    queue["pluginEnabled"] = true;
    queue["enableQueueFile"] = true;
    queue["enableWidget_qxqueue"] = true;
    queue["currencyId"] = std::stoi(points);
    queue["currencyCost"] = 5;
    install.PostOk("/plugin/qxqueue/config/plugin", queue);
    // One entry per viewer, 5 Points each.
    install.SwitchOn("qxraffle");
    Json::Value draw;
    draw["draws_0__key"] = -1;
    draw["draws_0_name"] = "tshirt";
    draw["draws_0_isenabled"] = true;
    draw["draws_0_currencyId"] = std::stoi(points);
    draw["draws_0_currencyCost"] = 5;
    install.PostOk("/plugin/qxraffle/config/draw", draw);
    // annx entered the draw first (paid before, as for the place): ann's entry is the later one.
    Exec(install.Db(),
         "INSERT INTO qxraffle_entry (drawid, viewerid) SELECT d.drawid, v.qxviewerid FROM qxraffle_draw d, qxviewer v "
         "WHERE d.name='tshirt' AND v.nick='annx'");
    const std::string annxEntry = Scalar(install.Db(), "SELECT entryid FROM qxraffle_entry");
    ASSERT_FALSE(annxEntry.empty());
    cDashboardClient dashboard(install.Folder(), install.Port());
    ASSERT_TRUE(dashboard.Ready()) << dashboard.Output();
    install.SetUpChat("chirpbot", "chan",
                      {ViewerCommand("!join", "$(qxqueue_join)"), ViewerCommand("!where", "$(qxqueue_position)"),
                       ViewerCommand("!enter $d", "$(qxraffle_entry, $d)")});
    if (HasFatalFailure()) return;

    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output() << program->Output();
    EXPECT_EQ(WithoutGreeting(Said(replies)),
              (std::vector<std::string>{" ann joined the queue. you're #2 ", " bob joined the queue. you're #3 ",
                                        "ann has entered the draw.", " ann is #1 out of 2", " bob is #2 out of 2"}));
    // The file follows the merge at once: the merged viewer keeps the earlier place, annx's.
    EXPECT_EQ(Curl(install.Url("/media/qxqueue/queuefile.txt")).body, "1: annx\n2: bob\n");
    // And the widget: the last line it was sent is the merged one.
    std::string shown;
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const Json::Value& m : dashboard.Messages()) {
                if (m["service"].asString() != "qxqueue" || !m["line"].asBool()) continue;
                shown.clear();
                for (const Json::Value& i : m["items"]) shown += (shown.empty() ? "" : ",") + i["msg"].asString();
            }
            return shown == "annx,bob";
        },
        kChatDeadline))
        << shown;
    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog");
    EXPECT_NE(log.find("twitch link: ann linked to viewer " + annx), std::string::npos) << log;

    const std::string db = install.Db();
    EXPECT_EQ(Scalar(db, "SELECT COUNT(1) FROM qxviewer WHERE qxviewerid=" + ann), "0");
    EXPECT_EQ(Scalar(db, "SELECT group_concat(viewerid) FROM (SELECT viewerid FROM qxqueue_entry ORDER BY entryid)"),
              annx + "," + Scalar(db, "SELECT qxviewerid FROM qxviewer WHERE nick='bob'"));
    // One entry per viewer in the draw: annx's earlier one stays.
    EXPECT_EQ(Scalar(db, "SELECT group_concat(entryid||':'||viewerid) FROM qxraffle_entry"), annxEntry + ":" + annx);
    EXPECT_EQ(Scalar(db, "SELECT group_concat(addedbyviewerid) FROM qxquote_quote"), annx + "," + annx);
    EXPECT_EQ(Scalar(db, "SELECT qxviewerid_addedby FROM qxmusic_song WHERE title='Ann Song'"), annx);
    EXPECT_NE(Scalar(db, "SELECT xtradata FROM qxviewer WHERE qxviewerid=" + annx).find("\"score\":\"C4 D4\""),
              std::string::npos);
    // ann paid 5 for her place and 5 for her entry; her later place and her later entry are given
    // back: 10 + 15 + 5 + 5.
    EXPECT_EQ(PointsOf(db, "annx"), "35");
    EXPECT_EQ(PointsOf(db, "bob"), "15");
    // No column that names a viewer still names the old one (a table's own row id aside).
    const std::string columns =
        Scalar(db,
               "SELECT group_concat(m.name||'.'||p.name) FROM sqlite_master m, pragma_table_info(m.name) p "
               "WHERE m.type='table' AND p.pk=0 AND p.name LIKE '%viewerid%'");
    ASSERT_NE(columns.find("qxqueue_entry.viewerid"), std::string::npos) << columns;
    size_t from = 0;
    while (from < columns.size()) {
        size_t end = columns.find(',', from);
        if (end == std::string::npos) end = columns.size();
        const std::string column = columns.substr(from, end - from);
        from = end + 1;
        const size_t dot = column.find('.');
        EXPECT_EQ(Scalar(db, "SELECT COUNT(1) FROM " + column.substr(0, dot) + " WHERE " + column.substr(dot + 1) +
                                 "=" + ann),
                  "0")
            << column;
    }
}

}  // namespace
