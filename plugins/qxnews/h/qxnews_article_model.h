#pragma once
// The news articles (table qxnews_article): a short text the token yields, its switch for the
// random pick and an optional short name the token can ask for it by.
#include <json/value.h>

#include <functional>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"

class cQXNews_Article : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 3;
    // An untagged stored table is a version-2 one; version 1 had no name.
    static constexpr int32 kDefaultVersion = 2;
    static constexpr int kArticleBytes = 512;
    static constexpr int kNameBytes = 64;
    // How often the random pick draws a threshold before it takes the first enabled article.
    static constexpr int kRandomDraws = 5;

    cQXNews_Article() = default;
    cQXNews_Article(const cQXNews_Article& other) : tAtomicUnknown<cIDBBinding>() { *this = other; }
    // Copies the four columns (not mCount); the id and the flag come out set, an empty text NULL.
    cQXNews_Article& operator=(const cQXNews_Article& other);

    // Creates the table and its name index, rebuilding an older definition.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // False for id 0, an empty (or over-long) name or no such row; the switch is not looked at.
    bool SelectById(uint32 id);
    bool SelectByName(const cZKString& name);
    // A random enabled article: the one with the lowest id at or above a random row-id threshold,
    // drawn up to kRandomDraws times; when no draw finds one, the enabled article with the lowest
    // id. False when no article is enabled.
    bool SelectRandom();
    // mCount becomes the number of rows the predicate's condition matches (on every page); then
    // each row of the page is loaded in turn and `callback` called until it answers false. True
    // when a row came.
    bool SelectAll(const cDBPredicate& predicate, const std::function<bool()>& callback);
    // Inserts when mArticleId is NULL (and takes the new id), else updates that row. False when a
    // text is longer than its column (nothing stored) or the update matches no row.
    bool Save();
    // False for id 0; an id no row has still succeeds.
    static bool Delete(uint32 id);

    // "isenabled", "article", "name" of the article form; the id stays.
    bool FromConfig(cIConfig& form);
    // {"id", "isenabled", "article", "name"}.
    bool ToJson(Json::Value& object);
    // The grid's four cells: the switch mark, the id, the name and the article (texts escaped for
    // the grid's HTML).
    bool ToJsonCells(Json::Value& array);

    ZKDBSQLite::cBoundType<unsigned int, 8> mArticleId;
    ZKDBSQLite::cBoundType<bool, 1> mIsEnabled;
    ZKDBSQLite::cBoundUTF8<kArticleBytes> mArticle;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mName;
    uint32 mCount = 0;
};
