// What the expression fuzz targets share: a small table (columns of most
// types and a few rows with nulls and edge values), its column resolver and
// row reader, one custom function, and the check that a rewritten tree
// selects what the original selects.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprHost.h"
#include "dbengine/expr/ExprRewrite.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/expr/ExprValueText.h"
#include "dbengine/os/OsLocale.h"

namespace exprfuzz {

using namespace ostrak;

// Every node of a tree, in walk order.
inline void CollectTokens(const TOstrakExprToken* t, std::vector<const TOstrakExprToken*>& out) {
  if (t == nullptr) return;
  out.push_back(t);
  CollectTokens(t->Left, out);
  CollectTokens(t->Right, out);
  for (int32_t i = 0; i < t->ParamCount(); ++i) CollectTokens(t->GetParam(i), out);
}

struct Column {
  const char* Name;
  uint8_t Type, SubType;
  int32_t Size;
  uint8_t Scale;
};
inline constexpr Column kColumns[] = {
    {"Name", dtString, 0, 41, 0},  {"Qty", dtInteger, 0, 4, 0},     {"Active", dtBoolean, 0, 2, 0},
    {"LapDate", dtDate, 0, 4, 0},  {"Notes", dtBlob, stMemo, 8, 0}, {"Small", dtSmallInt, 0, 2, 0},
    {"Speed", dtFloat, 0, 8, 0},   {"Amount", dtBCD, 0, 34, 2},     {"Raw", dtBytes, 0, 10, 0},
    {"LapTime", dtTime, 0, 4, 0},  {"Stamp", dtTimestamp, 0, 8, 0}, {"Big", dtLargeInt, 0, 8, 0},
    {"Wide", dtString, stWideChar, 21, 0},
};
inline constexpr size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];

inline bool Resolve(TOstrakExprToken& t) {
  uint16_t n = 1;
  for (const Column& c : kColumns) {
    if (CompareTextIgnoreCase(t.ColumnName, c.Name) == 0) {
      t.FieldNumber = n;
      t.DataType = c.Type;
      t.SubType = c.SubType;
      t.SetDataSize(c.Size);
      t.Scale = c.Scale;
      t.TableName.clear();
      return true;
    }
    ++n;
  }
  return false;
}

class Functions : public IOstrakFunctionTable {
 public:
  Functions() : bonus_{"Bonus", dtInteger, 0, {dtInteger, dtString}, {0, 0}} {}
  const TOstrakCustomFunctionInfo* FindCustomFunction(std::string_view name) const override {
    return CompareTextIgnoreCase(name, bonus_.Name) == 0 ? &bonus_ : nullptr;
  }

 private:
  TOstrakCustomFunctionInfo bonus_;
};

// A filter's verifier for the table.
inline void SetUpVerifier(TOstrakExprVerifier& verifier) {
  static const Functions functions;
  verifier.ErrorCode = OSTRAK_INVALIDFILTER;
  verifier.TableName = "laps";
  verifier.ContextName = "filter expression";
  verifier.ColumnResolver = Resolve;
  verifier.Functions = &functions;
}

// Rows as engine texts, one a column (nullptr: null).
inline constexpr const char* kRowTexts[][kColumnCount] = {
    // Name, Qty, Active, LapDate, Notes, Small, Speed, Amount, Raw, LapTime, Stamp, Big, Wide
    {"Rossi", "5", "TRUE", "2024-03-10", "fast lap", "-1", "2.5", "1.25", "ab", "12:00", "2024-03-10 12:00",
     "2147483648", nullptr},
    {"a%_*\\", "-2147483648", "FALSE", "0001-01-01", "", "-32768", "1e300", "-99.99", "", "00:00",
     "9999-12-31 23:59:59.999", "-9223372036854775808", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"", "65536", "TRUE", "1899-12-30", "%", "32767", "-0.5", "0.01", "\\%", "23:59:59.999", "1899-12-30 06:00",
     "9223372036854775807", nullptr},
};

using Row = std::vector<std::string>;  // stored bytes; empty with null

struct Table {
  std::vector<Row> Rows;
  std::vector<std::vector<bool>> Nulls;

  Table() {
    for (const auto& texts : kRowTexts) {
      Row row;
      std::vector<bool> nulls;
      for (size_t k = 0; k < kColumnCount; ++k) {
        const Column& c = kColumns[k];
        nulls.push_back(texts[k] == nullptr);
        if (texts[k] == nullptr) {
          row.emplace_back();
          continue;
        }
        const std::string text = texts[k];
        if (c.Type == dtString || c.Type == dtBlob) {
          row.push_back(text + '\0');
        } else if (c.Type == dtBytes) {
          row.push_back(text);
          row.back().resize(static_cast<size_t>(c.Size), '\0');
        } else {
          std::vector<char> buffer(text.size() + 64, 0);
          std::memcpy(buffer.data(), text.data(), text.size());
          if (!ConvertDataValue(dtString, static_cast<int32_t>(text.size() + 1), 0, buffer.data(), c.Scale, c.Size,
                                c.Type)) {
            std::abort();  // the table itself is wrong
          }
          row.emplace_back(buffer.data(), static_cast<size_t>(c.Size));
        }
      }
      Rows.push_back(std::move(row));
      Nulls.push_back(std::move(nulls));
    }
  }
};

inline const Table& Rows() {
  static const Table table;
  return table;
}

// rowContext: the index of the row.
inline void ReadColumn(void* row, TOstrakExprToken& column) {
  const auto r = reinterpret_cast<uintptr_t>(row);
  const size_t k = static_cast<size_t>(column.FieldNumber) - 1;
  const Table& t = Rows();
  if (column.FieldNumber == 0 || k >= kColumnCount || t.Nulls[r][k]) {
    column.IsNull = true;
    return;
  }
  const std::string& bytes = t.Rows[r][k];
  column.IsNull = false;
  column.SetDataSize(static_cast<int32_t>(bytes.size()));
  char* p = column.Value;
  std::memcpy(p, bytes.data(), bytes.size());
  if (static_cast<int32_t>(bytes.size()) < column.ValueCapacity) p[bytes.size()] = 0;
}

inline TOstrakGetColumnValue Reader() { return TOstrakGetColumnValue{[](void*, void* row, TOstrakExprToken& c) { ReadColumn(row, c); }, nullptr}; }

// The printed value of a tree on every row; false when an evaluation raised
// an engine error (a text past the cap, a custom function no engine has).
inline bool RowValues(TOstrakExprToken* tree, uint32_t locale, std::vector<std::string>& values) {
  values.clear();
  try {
    for (uintptr_t r = 0; r < Rows().Rows.size(); ++r) {
      EvaluateExpression(tree, reinterpret_cast<void*>(r), locale, Reader());
      values.push_back(tree->DataType == dtBoolean ? (ValueIsTrue(*tree) ? "T" : "F") : ExprValueToText(*tree));
    }
  } catch (const EOstrakEngineError&) {
    return false;
  }
  return true;
}

// Functions whose value changes from one evaluation to the next: a folded
// copy of them cannot agree with the original.
inline bool Varies(const TOstrakExprToken* t) {
  if (t == nullptr) return false;
  if (t->Kind == tkFunction && (t->Code == fnRand || (t->Code >= fnCurrentDate && t->Code <= fnCurrentGuid))) return true;
  if (Varies(t->Left) || Varies(t->Right)) return true;
  for (int32_t i = 0; i < t->ParamCount(); ++i) {
    if (Varies(t->GetParam(i))) return true;
  }
  return false;
}

// A rewritten tree must give what the original gives on every row.
inline void CheckRewriteAgrees(TOstrakExprToken* tree, uint32_t locale) {
  if (Varies(tree)) return;
  std::vector<std::string> original, rewritten;
  if (!RowValues(tree, locale, original)) return;
  TOstrakExprToken* copy = nullptr;
  try {
    copy = RewriteExprTree(tree, locale, false, true, Reader());
  } catch (const EOstrakEngineError&) {
    return;  // a fold raised as evaluation does
  }
  if (copy == nullptr) return;
  const bool evaluated = RowValues(copy, locale, rewritten);
  FreeExprTree(copy);
  if (evaluated && rewritten != original) std::abort();
}

}  // namespace exprfuzz
