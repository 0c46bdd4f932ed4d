// What the evaluator asks of the objects a tree refers to, through the
// non-owning `Source` and `Context` fields of its nodes.
//
// The evaluator lives below the table cursor and the statements, so it never
// names them: it reaches them by dynamic_cast to these narrow interfaces.
// Another object, or none, answers false or 0 (TEXTSEARCH, TEXTOCCURS,
// LASTAUTOINC, IDENT_CURRENT); an IN sub-query whose Context does not answer
// is an internal error, since preparation should have given it one.
//
// Implementers: the table cursor implements IOstrakExprSource (its own
// TextSearch, TextOccurs and GetLastAutoIncValue); a statement's source table
// forwards to its cursor; a statement's query manager implements
// IOstrakSubQueryResult for its IN sub-queries. Calls run on the thread that
// evaluates the tree.
#pragma once

#include <cstdint>
#include <string>

namespace ostrak {

class TOstrakExprToken;

class IOstrakExprSource {
 public:
  virtual ~IOstrakExprSource() = default;
  // The table's name, as custom-function argument names show it.
  virtual std::string GetTableName() const = 0;
  // Whether the words occur in the field of the current record by the
  // table's full-text rules; `value` is the field's value in that record.
  virtual bool TextSearch(uint16_t fieldNumber, const std::string& columnName, int32_t valueLength,
                          const char* value, int32_t wordsLength, const char* words) = 0;
  // The number of occurrences of the words, by the same rules.
  virtual int32_t TextOccurs(uint16_t fieldNumber, const std::string& columnName, int32_t valueLength,
                             const char* value, int32_t wordsLength, const char* words) = 0;
  virtual uint32_t GetLastAutoIncValue() = 0;
};

class IOstrakSubQueryResult {
 public:
  virtual ~IOstrakSubQueryResult() = default;
  // Filters the sub-query's result by the current value of the IN token's
  // first parameter; true when the result then holds at least one record.
  virtual bool FilterSubQueryResult(TOstrakExprToken& inToken) = 0;
};

}  // namespace ostrak
