// A Hue bridge refresh of 200 devices, 100 rooms and 200 scenes applied by the plugin (a first
// read inserting, a second updating), beside the same upserts through raw sqlite3 prepared
// statements in one transaction per reply, in the same run (qxhue_refresh_bench [runs]).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "config.h"
#include "dbconnectionsqlite.h"
#include "qxhue_model_device.h"
#include "qxhue_model_group.h"
#include "qxhue_model_scene.h"
#include "qxhue_reads.h"
#include "zkcom_api.h"
#include "zkframework.h"

namespace {

// Sets the row counts for a timing of the plugin's handling of three JSON replies against plain
// SQLite upserts. The replies are built once as text, then each run applies them through the
// plugin to one database and upserts as many rows into a second database file. Neither database is
// emptied between runs, so rows written by the first run are there for the later ones. The fastest
// run of each side goes into the printed ratio.
constexpr int kDevices = 200, kRooms = 100, kScenes = 200;

std::string Devices() {
    std::string s = R"({"errors":[],"data":[)";
    for (int i = 0; i < kDevices; ++i) {
        char e[300];
        // An entry stays well under 300 characters even at the highest index; a longer one would
        // be cut off by snprintf and leave the reply as broken JSON. The leading %s puts a comma
        // before each entry but the first.
        std::snprintf(e, sizeof e,
                      R"(%s{"id":"dev-%d","metadata":{"name":"Lamp %d"},"services":[{"rid":"l-%d","rtype":"light"},)"
                      R"({"rid":"z-%d","rtype":"zigbee_connectivity"}]})",
                      i ? "," : "", i, i, i, i);
        s += e;
    }
    return s + "]}";
}

std::string Rooms() {
    std::string s = R"({"errors":[],"data":[)";
    for (int i = 0; i < kRooms; ++i) {
        char e[300];
        std::snprintf(e, sizeof e,
                      R"(%s{"id":"room-%d","type":"room","metadata":{"name":"Room %d"},)"
                      R"("services":[{"rid":"gl-%d","rtype":"grouped_light"}]})",
                      i ? "," : "", i, i, i);
        s += e;
    }
    return s + "]}";
}

std::string Scenes() {
    std::string s = R"({"errors":[],"data":[)";
    for (int i = 0; i < kScenes; ++i) {
        char e[300];
        // The modulo spreads the scenes over rooms that exist: with 100 rooms, scenes 0 and 100
        // both name room-0 and scene 199 names room-99.
        std::snprintf(e, sizeof e, R"(%s{"id":"sc-%d","metadata":{"name":"Scene %d"},"group":{"rid":"room-%d"}})",
                      i ? "," : "", i, i, i % kRooms);
        s += e;
    }
    return s + "]}";
}

double Ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The same rows through raw prepared statements: update by the resource id, insert when none.
void RawUpsert(sqlite3* db, const char* update, const char* insert, int n, int columns) {
    // One transaction around all n rows means a single commit, not one for each statement.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* u = nullptr;
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, update, -1, &u, nullptr);
    sqlite3_prepare_v2(db, insert, -1, &ins, nullptr);
    for (int i = 0; i < n; ++i) {
        // Both statements number their parameters alike, so one loop binds either. The insert is
        // bound even when the update will find its row, which adds a little work to each row.
        for (sqlite3_stmt* st : {u, ins}) {
            for (int c = 1; c <= columns; ++c) {
                // The value joins parameter number and row, so row 3 of the device table has the
                // key 6-3 in ?6. The values are the same in each run, so the first run inserts and
                // later runs update.
                const std::string v = std::to_string(c) + "-" + std::to_string(i);
                // SQLITE_TRANSIENT makes SQLite copy the text, needed because v is gone before the
                // statement is stepped.
                sqlite3_bind_text(st, c, v.c_str(), -1, SQLITE_TRANSIENT);
            }
        }
        sqlite3_step(u);
        // A stepped statement must be reset before it can be bound again for the next row.
        sqlite3_reset(u);
        // An update that matches no row sets the change count to 0, even if the insert before it
        // had set it to 1. The check has to come before any other write on this connection.
        if (sqlite3_changes(db) == 0) {
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
    }
    sqlite3_finalize(u);
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // A missing argument gives 5 runs; zero, a negative number or text that is no number gives 1,
    // so the minimums below always hold a real time.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qxhuebenchXXXXXX";
    const std::string folder = mkdtemp(pattern);
    VQ(cIZKCOM::kCreate);
    cIFramework* fw = VQ()->Framework();
    cConfig* config = cConfig::Create();
    fw->SetConfig(config);
    config->SetString(cAssetKey::FromText("DBFilePath"), (folder + "/bench.db").c_str());
    auto* connection = new ZK_NEW(kMemSystem, "cDBConnectionSQLite") cDBConnectionSQLite();
    static_cast<cIDBConnection*>(connection)->AddRef();
    // The order matters: the connection is opened and registered as a service before the tables
    // are created and the bridge row goes in. The first step that fails skips the rest.
    if (!connection->Open(cZKString(folder.c_str())) ||
        !fw->AddService(326, static_cast<cIZKService*>(connection), true) || !cQXHue_Device::CreateTable(connection) ||
        !cQXHue_Group::CreateTable(connection) || !cQXHue_Scene::CreateTable(connection) ||
        !connection->SimpleQuery(
            cZKString("INSERT INTO qxhue_device(type,bridgeid,url,token) VALUES('bridge','b1','https://127.0.0.2','k')"),
            true, nullptr)) {
        std::fprintf(stderr, "database set-up failed\n");
        return 1;
    }
    // Built ahead of the loop so that neither side's time includes making the text.
    const std::string devices = Devices(), rooms = Rooms(), scenes = Scenes();
    sqlite3* raw = nullptr;
    sqlite3_open((folder + "/raw.db").c_str(), &raw);
    sqlite3_exec(raw,
                 "CREATE TABLE d(id INTEGER PRIMARY KEY, ownerid, name, type, deviceid, lightresid, zigbeeresid);"
                 "CREATE INDEX d_i ON d(deviceid COLLATE NOCASE);"
                 "CREATE TABLE g(id INTEGER PRIMARY KEY, ownerid, name, type, groupid, lightgroupresid);"
                 "CREATE INDEX g_i ON g(groupid COLLATE NOCASE);"
                 "CREATE TABLE s(id INTEGER PRIMARY KEY, ownerid, name, sceneid, groupid);"
                 "CREATE INDEX s_i ON s(sceneid COLLATE NOCASE);",
                 nullptr, nullptr, nullptr);

    // Starts above any real time, so the first run replaces both values.
    double plugin = 1e18, direct = 1e18;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        cQXHue_Device bridge;
        const qxhue::cReadSinks sinks{[](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); }, {}};
        qxhue::ApplyRead(qxhue::eHueRead::kDevices, 200, "OK", devices, 1, bridge, sinks);
        qxhue::ApplyRead(qxhue::eHueRead::kRooms, 200, "OK", rooms, 1, bridge, sinks);
        qxhue::ApplyRead(qxhue::eHueRead::kScenes, 200, "OK", scenes, 1, bridge, sinks);
        plugin = std::min(plugin, Ms(t0));

        t0 = std::chrono::steady_clock::now();
        // The key is the last parameter in each of the three pairs, and the final argument must
        // equal the number of parameters, here 6.
        RawUpsert(raw, "UPDATE d SET ownerid=?1,name=?2,type=?3,lightresid=?4,zigbeeresid=?5 WHERE deviceid=?6",
                  "INSERT INTO d(ownerid,name,type,lightresid,zigbeeresid,deviceid) VALUES(?1,?2,?3,?4,?5,?6)", kDevices,
                  6);
        RawUpsert(raw, "UPDATE g SET ownerid=?1,name=?2,type=?3,lightgroupresid=?4 WHERE groupid=?5",
                  "INSERT INTO g(ownerid,name,type,lightgroupresid,groupid) VALUES(?1,?2,?3,?4,?5)", kRooms, 5);
        RawUpsert(raw, "UPDATE s SET ownerid=?1,name=?2,groupid=?3 WHERE sceneid=?4",
                  "INSERT INTO s(ownerid,name,groupid,sceneid) VALUES(?1,?2,?3,?4)", kScenes, 4);
        // Each side keeps its own fastest run, so the two times in the ratio may come from
        // different runs. With more than one run, the raw side's best is normally one that
        // updates.
        direct = std::min(direct, Ms(t0));
    }
    std::printf("refresh of %d devices, %d rooms, %d scenes (best of %d): plugin %.2f ms, raw sqlite3 %.2f ms, "
                "ratio %.2f (goal <= 3)\n",
                kDevices, kRooms, kScenes, runs, plugin, direct, plugin / direct);
    sqlite3_close(raw);
    // With an error code passed in, a failed removal does not throw and the results already
    // printed stand.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
