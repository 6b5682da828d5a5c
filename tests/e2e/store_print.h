// A fingerprint of what the program keeps: each table of its database file, each data route's
// answer (what it holds in memory) and the files under a folder, by name. The failing-commit
// sweeps compare two of them to see what a change whose commit failed left behind.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {

using tPrint = std::map<std::string, std::string>;

inline tPrint TableRows(const std::string& db) {
    tPrint print;
    sqlite3* h = nullptr;
    if (!OpenForLooking(db, &h)) return print;
    std::vector<std::string> names;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT name FROM sqlite_master WHERE type='table'", -1, &s, nullptr) == SQLITE_OK)
        while (sqlite3_step(s) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    for (const std::string& name : names) {
        std::string rows;
        if (sqlite3_prepare_v2(h, ("SELECT * FROM \"" + name + "\"").c_str(), -1, &s, nullptr) == SQLITE_OK)
            while (sqlite3_step(s) == SQLITE_ROW) {
                for (int c = 0; c < sqlite3_column_count(s); ++c) {
                    const unsigned char* v = sqlite3_column_text(s, c);
                    rows += v != nullptr ? reinterpret_cast<const char*>(v) : "\x01";
                    rows += '\x02';
                }
                rows += '\n';
            }
        sqlite3_finalize(s);
        print["table " + name] = rows;
    }
    sqlite3_close(h);
    return print;
}

// The files the program writes under `folder` (the queue file, the media library), by path.
inline void Files(const std::string& folder, tPrint& print) {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
        if (entry.is_regular_file() && entry.file_size() < (1 << 20)) print["file " + entry.path().string()] = ReadFile(entry.path().string());
}

// The program's GET routes under "/data/", from its route table.
inline std::vector<std::string> DataRoutes(const std::string& baseUrl) {
    std::vector<std::string> routes;
    for (const cRoute& route : RouteTable(baseUrl))
        if (route.path.find("/data/") != std::string::npos && route.methods.count("GET") > 0) routes.push_back(route.path);
    return routes;
}

inline tPrint Print(const std::string& db, const std::string& base, const std::vector<std::string>& dataRoutes,
                    const std::string& folder) {
    tPrint print = TableRows(db);
    for (const std::string& route : dataRoutes) print["route " + route] = Curl(base + route).body;
    Files(folder, print);
    return print;
}

// The names whose entries differ.
inline std::set<std::string> Changed(const tPrint& a, const tPrint& b) {
    std::set<std::string> changed;
    for (const auto& [name, value] : a)
        if (b.count(name) == 0 || b.at(name) != value) changed.insert(name);
    for (const auto& [name, value] : b)
        if (a.count(name) == 0) changed.insert(name);
    return changed;
}

inline bool AnyTable(const std::set<std::string>& names) {
    for (const std::string& n : names)
        if (n.rfind("table ", 0) == 0) return true;
    return false;
}

// The program's writes refused at will: started with `Environment()`, every write of its
// write-ahead log fails (as a full disk fails it) while `Refuse(true)` holds.
class cRefusedWrites {
public:
    explicit cRefusedWrites(const std::string& folder) : mFlag(folder + "/refuse-writes") {}
    std::map<std::string, std::string> Environment() const {
        return {{"LD_PRELOAD", zktest::BuildPath(FAILING_WRITES_LIBRARY)}, {"CHIRPADOO_E2E_REFUSE_WRITES", mFlag}};
    }
    void Refuse(bool on) const {
        if (on) std::ofstream(mFlag) << "on";
        else std::filesystem::remove(mFlag);
    }

private:
    std::string mFlag;
};

inline std::string Joined(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace e2e
