/*
 * Holds the program's SQL as constant text and adapts it to the copy that runs it. Queries are
 * looked up by name, and their text can then be passed through RenameLapTable, which swaps the lap
 * table's name, or RedirectQuotedTable, which points a quoted table at another folder. Both work
 * by plain text replacement, so they depend on how the queries spell a table: "girifree" in lower
 * case, and double quotes around a table that may be redirected. The schema statements take their
 * table names as parameters instead. Nothing here runs a statement or keeps changing state.
 */
#include "laps/ProgramQueries.h"

namespace laps {

namespace {

// Commented-out variants keep the table's name in sight, so the per-copy
// renaming shows in them too.
const std::vector<TProgramQuery> kQueries = {
    {"Q_crea", ""},
    {"Q_gen", ""},
    {"Q_selGiri",
     "SELECT *, tempo AS tGiro FROM girifree G\n"
     "WHERE (G.transp = :Ptransp OR :Ptransp = -1) AND\n"
     "(G.tempo > '00:00:00.000' OR tipo > 0) AND (CAST( G.data AS DATE) = :Pdata OR :Pdata IS NULL)\n"
     "GROUP BY idx\n"
     "ORDER BY data DESC\n"
     "\n"
     "/* SELECT G.*, N.nome, N.cognome, C.descriz FROM girifree G\n"
     "LEFT OUTER JOIN nomi N ON N.transp = G.transp LEFT OUTER JOIN cat C ON C.num = N.cat */\n"},
    {"Q_selGiriOggi",
     "SELECT *, tempo AS tGiro FROM girifree G\n"
     "WHERE (G.transp = :Ptransp OR :Ptransp = -1)\n"
     "AND G.tempo > '00:00:00.000' AND CAST( G.data AS DATE) = :Pdata\n"
     "ORDER BY data DESC\n"},
    {"Q_meglio",
     "SELECT MIN(tempo) as meglio FROM girifree\n"
     "WHERE (transp = :Ptransp OR :Ptransp = -1) AND ((CAST( data AS DATE) = :Pdata OR :Pdata IS NULL) )\n"
     "AND (tempo > '00:00:01.000')\n"
     "\n"},
    {"Q_migliori",
     "SELECT MIN(tempo) AS tGiro, transp INTO Memory\\tmp FROM girifree\n"
     "WHERE tempo > '00:00:01' AND tempo > :Pminimo AND (CAST( data AS DATE) = :Pdata)\n"
     "GROUP BY transp;\n"
     "\n"
     "SELECT * FROM girifree\n"
     "JOIN Memory\\tmp M ON (transp = M.transp) AND (tGiro = tempo)\n"
     "ORDER BY tGiro;\n"
     "\n"},
    {"Q_selMigliori",
     "SELECT DISTINCT MIN(tempo) as meglio, transp, idx FROM girifree\n"
     "WHERE (CAST( data AS DATE) = :Pdata)\n"
     "AND (tempo > '00:00:00.000')\n"
     "GROUP BY transp\n"},
    {"Q_loadGiri",
     "SELECT * FROM girifree G\n"
     "GROUP BY idx\n"
     "ORDER BY data DESC\n"
     "\n"
     "/* SELECT G.*, N.nome, N.cognome FROM girifree G\n"
     "LEFT OUTER JOIN nomi N ON N.transp = G.transp */\n"},
    {"Q_findIdx",
     "SELECT * FROM girifree\n"
     "WHERE idx = :Pidx\n"},
    {"Q_findTransp",
     "SELECT * FROM girifree G\n"
     "WHERE transp = :Ptransp\n"
     "ORDER BY data DESC\n"
     "TOP 1\n"
     "\n"
     "/* SELECT G.*, N.nome, N.cognome FROM girifree G\n"
     "LEFT OUTER JOIN nomi N ON N.transp = G.transp WHERE G.transp = :Ptransp */\n"},
    {"Q_findNome",
     "SELECT *, idx AS idGiro FROM girifree\n"
     "WHERE LOWER(cognome) = LOWER(:Pcognome)\n"
     "ORDER BY data DESC\n"
     "TOP 1\n"
     "\n"},
    {"Q_delGiri",
     "DELETE FROM girifree\n"
     "WHERE idx >= :PminIdx AND idx <= :PmaxIdx\n"
     "AND ((CAST(data AS DATE) = :Pdata AND :Pdata IS NOT NULL)\n"
     "OR (CAST(data AS DATE) <= :Pdata2))\n"},
    {"Q_delGiriTransp",
     "DELETE FROM girifree\n"
     "WHERE transp = :Ptransp AND idx >= :PminIdx AND idx <= :PmaxIdx\n"},
    {"Q_contaGiri",
     "SELECT transp, MAX(nGiro) AS totale FROM girifree\n"
     "GROUP BY transp\n"
     "\n"},
    {"Q_lastPit",
     "SELECT transp, data, tipo FROM girifree\n"
     "WHERE transp = :Ptransp AND tipo = :Ptipo AND data > (CAST(:Pdata AS TIMESTAMP) - 5000)\n"},
    {"QP_setStampati",
     "/*UPDATE girifree SET flStampa = true\n"
     "WHERE transp = :Ptransp */\n"
     "UPDATE girifree SET flStampa = true\n"
     "WHERE transp = :Ptransp AND CAST(data AS DATE) = :Pdata\n"
     "AND idx <= :PmaxIdx\n"},
    {"Q_loadRecord",
     "SELECT MIN(tempo) AS meglio, categ INTO Memory\\tmp1 FROM girifree\n"
     "WHERE CAST(data AS DATE) = CURRENT_DATE AND tempo > CAST('00:00:00' AS TIME)\n"
     "GROUP BY categ;\n"
     "\n"
     "SELECT * FROM girifree G\n"
     "JOIN Memory\\tmp1 M ON G.categ = M.categ AND G.tempo = M.meglio\n"
     "ORDER BY meglio\n"
     "\n"},
    {"Q_nomeTransp",
     "SELECT idx, nome, cognome, cat, transp, pagato, C.descriz AS categoria FROM \"nomi\" N\n"
     "LEFT OUTER JOIN \"cat\" C ON C.num = N.cat\n"
     "UNION\n"
     "SELECT idx, nome, cognome, cat, transp2, pagato, C.descriz AS categoria FROM \"nomi\" N\n"
     "LEFT OUTER JOIN \"cat\" C ON C.num = N.cat\n"
     "UNION\n"
     "SELECT idx, nome, cognome, cat, L.transp, pagato, C.descriz AS categoria FROM \"nomi\" N\n"
     "LEFT OUTER JOIN \"linkTransp\" L ON N.idx = L.nomeid\n"
     "LEFT OUTER JOIN \"cat\" C ON C.num = N.cat\n"
     "\n"},
    {"Q_verDBnomi",
     "SELECT * FROM \"nomi\"\n"
     "TOP 1\n"
     "\n"},
    {"Q_modNome",
     "UPDATE nomi SET\n"
     "nome = :Pnome, cognome = :Pcognome\n"
     "WHERE transp = :Ptransp\n"
     "\n"},
    {"Q_addNome",
     "INSERT INTO nomi \n"
     "(nome, cognome, transp)\n"
     "VALUES\n"
     "(:Pnome, :Pcognome, :Ptransp)\n"
     "\n"},
    {"Q_selImpo",
     "SELECT valore FROM impostaFree\n"
     "WHERE campo = :Pcampo\n"},
    {"Q_insImpo",
     "INSERT INTO impostaFree\n"
     "(campo, valore)\n"
     "VALUES\n"
     "(:Pcampo, :Pvalore)\n"},
    {"Q_modImpo",
     "UPDATE impostaFree\n"
     "SET valore = :Pvalore\n"
     "WHERE campo = :Pcampo\n"},
};

// The user version every created and upgraded table gets.
const char kVersionLines[] = "USER MAJOR VERSION 1\nUSER MINOR VERSION 0\n";

std::string Quoted(const std::string& table) { return "\"" + table + "\""; }

// `from` must not be empty: find would then match at every position and the loop would never end.
// Both callers keep to this, one with a fixed word, the other with a text that has at least its
// two quotes.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, because the new text may contain the old. Turning
  // "girifree" into "girifree2" in "FROM girifree G" matches at 5 and continues at 14; continuing
  // at 5 would find the same word again without end.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

}  // namespace

const std::vector<TProgramQuery>& ProgramQueries() { return kQueries; }

// The name must match exactly, case included. An unknown name gives an empty text, the same as
// Q_crea and Q_gen, whose entries are empty, so the result alone does not tell a misspelt name
// from those two.
std::string ProgramQueryText(std::string_view name) {
  for (const TProgramQuery& q : kQueries)
    if (name == q.name) return q.sql;
  return {};
}

// The three names go into the text as they are, bare in CREATE and ALTER and quoted in the index
// statements, so each must be a name that is valid without quotes. Every statement has IF NOT
// EXISTS, so a table, column or index already there is left alone.
TSchemaStatements SchemaStatements(const std::string& lapTable, const std::string& raceTable,
                                   const std::string& raceLapTable) {
  // A std::string, because the pieces are joined with +, which C++ does not offer for two
  // literals. Of the tables created below, only impostaFree goes without these lines.
  const std::string v = kVersionLines;
  TSchemaStatements s;
  s.creates = {
      "CREATE TABLE IF NOT EXISTS nomi (\nidx AUTOINC,\ntransp INTEGER,\ntransp2 INTEGER,\n"
      "nome CHAR(20),\ncognome CHAR(20),\ncat INTEGER,\npagato BOOLEAN,\n"
      "PRIMARY KEY (idx) COMPRESS NONE\n" + v + ")\n",
      "CREATE TABLE IF NOT EXISTS cat (\nnum AUTOINC,\ndescriz CHAR(10),\n" + v + ")\n",
      "CREATE TABLE IF NOT EXISTS " + lapTable + " (\nidx AUTOINC,\ntransp INTEGER,\ntempo TIME,\n"
      "interm1 TIME,\ninterm2 TIME,\ninterm3 TIME,\ndata TIMESTAMP,\nflStampa BOOLEAN,\n"
      "tTransp TIME,\nhits INTEGER,\nstrength INTEGER,\nbattlow BOOLEAN,\ntrVolt FLOAT,\n"
      "trTemp FLOAT,\ntipo SMALLINT,\nnGiro INTEGER,\nnome CHAR(20),\ncognome CHAR(20),\n"
      "categ CHAR(10),\npagato BOOLEAN,\nPRIMARY KEY (idx) COMPRESS NONE\n" + v + ")\n",
      "CREATE TABLE IF NOT EXISTS " + raceTable + " (\nidx AUTOINC,\ntransp INTEGER,\ntempo TIME,\n"
      "tTotale TIME,\nbest TIME,\ndata TIMESTAMP,\ntTransp TIME,\nbattlow BOOLEAN,\nnGiro INTEGER,\n"
      "hits INTEGER,\nstrength INTEGER,\ntrVolt FLOAT,\ntrTemp FLOAT,\nnome CHAR(20),\n"
      "cognome CHAR(20),\ncateg CHAR(10),\nPRIMARY KEY (idx) COMPRESS NONE\n" + v + ")\n",
      "CREATE TABLE IF NOT EXISTS " + raceLapTable + " (\ntransp INTEGER,\nnGiro INTEGER,\n"
      "tempo TIME,\nPRIMARY KEY (transp, nGiro) COMPRESS NONE\n" + v + ")\n",
      "CREATE TABLE IF NOT EXISTS blacklist (\ntransp INTEGER,\nPRIMARY KEY (transp) COMPRESS NONE\n" +
          v + ")\n",
      "CREATE TABLE IF NOT EXISTS impostaFree (\ncampo CHAR(20),\nvalore VARCHAR(250),\ntag INTEGER\n)\n",
      "CREATE TABLE IF NOT EXISTS linkTransp (\nnomeid INT,\ntransp INTEGER,\n" + v + ")\n",
  };
  // For tables made before these columns were added. Each column here also stands in the matching
  // CREATE with the same type, so a new column has to go into both, and into UpgradeColumns as
  // well.
  s.upgrades = {
      "ALTER TABLE " + lapTable + "\nADD IF NOT EXISTS interm3 TIME,\nADD IF NOT EXISTS tipo SMALLINT,\n"
      "ADD IF NOT EXISTS nGiro INTEGER,\nADD IF NOT EXISTS trVolt FLOAT,\n"
      "ADD IF NOT EXISTS trTemp FLOAT,\nADD IF NOT EXISTS nome CHAR(20),\n"
      "ADD IF NOT EXISTS cognome CHAR(20),\nADD IF NOT EXISTS categ CHAR(10),\n"
      "ADD IF NOT EXISTS pagato BOOLEAN,\n" + v,
      "ALTER TABLE " + raceTable + "\nADD IF NOT EXISTS nome CHAR(20),\n"
      "ADD IF NOT EXISTS cognome CHAR(20),\nADD IF NOT EXISTS categ CHAR(10),\n" + v,
      "ALTER TABLE nomi\nADD IF NOT EXISTS pagato BOOLEAN,\n" + v,
  };
  // The third entry holds three statements separated by ";", so whatever runs this list must
  // accept several statements in one text.
  s.indexes = {
      "CREATE INDEX IF NOT EXISTS indice1 ON " + Quoted(lapTable) + "\n(data DESC, transp) COMPRESS NONE\n",
      "CREATE INDEX IF NOT EXISTS indice2 ON " + Quoted(lapTable) + "\n(tempo, transp) COMPRESS NONE\n",
      "CREATE INDEX IF NOT EXISTS indice1 ON " + Quoted(raceTable) + "\n(transp) COMPRESS NONE;\n"
      "CREATE INDEX IF NOT EXISTS idTempo ON " + Quoted(raceTable) + "\n(best ASC) COMPRESS NONE;\n"
      "CREATE INDEX IF NOT EXISTS idGiri ON " + Quoted(raceTable) +
          "\n(nGiro DESC, tTotale ASC) COMPRESS NONE;\n",
      "CREATE INDEX IF NOT EXISTS indice1 ON \"impostaFree\"\n(campo) COMPRESS NONE\n",
  };
  return s;
}

// One list for each entry of SchemaStatements' `upgrades`, in the same order: the lap table, the
// race table, then nomi. The lists carry no table name, so the position is the only link between
// them, and the two must be changed together.
const std::vector<std::vector<std::string>>& UpgradeColumns() {
  static const std::vector<std::vector<std::string>> columns = {
      {"interm3", "tipo", "nGiro", "trVolt", "trTemp", "nome", "cognome", "categ", "pagato"},
      {"nome", "cognome", "categ"},
      {"pagato"}};
  return columns;
}

// Makes a name fit to stand between double quotes but does not add them; the caller does. A quote
// inside is doubled, so a"b becomes a""b. An empty name gives an empty text, not nullopt.
std::optional<std::string> QuoteTableName(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // Control characters refuse the whole name. Without the cast, bytes from 0x80 up would be
    // negative where char is signed, and every accented letter would be refused too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

// Only the quoted form of the table is replaced. With folder "/d" and table "cat", Q_nomeTransp's
// FROM and JOIN "cat" become "/d/cat", while the column N.cat stays. A query that writes the table
// bare, as Q_modNome does with nomi, comes back unchanged. `folder` is given without a closing
// slash; nullopt means the path holds a control character.
std::optional<std::string> RedirectQuotedTable(const std::string& sql, const std::string& table,
                                               const std::string& folder) {
  const auto quoted = QuoteTableName(folder + "/" + table);
  if (!quoted) return std::nullopt;
  std::string out = sql;
  ReplaceAll(out, Quoted(table), "\"" + *quoted + "\"");
  return out;
}

// Give it the original text, once: renaming to "girifree2" a text that already says "girifree2"
// makes "girifree22". Comments inside the SQL are renamed as well.
std::string RenameLapTable(const std::string& sql, const std::string& lapTable) {
  std::string out = sql;
  ReplaceAll(out, "girifree", lapTable);
  return out;
}

// A copy gets a lap table of its own only when its data is remote and the remote server's name
// differs from its own, compared exactly. Instance 2 then uses "girifree2". nullopt means that no
// separate table applies.
std::optional<std::string> PerCopyLapTable(bool remoteData, const std::string& remoteServerName,
                                           const std::string& ownServerName, int istanza) {
  if (!remoteData || remoteServerName == ownServerName) return std::nullopt;
  return "girifree" + std::to_string(istanza);
}

}  // namespace laps
