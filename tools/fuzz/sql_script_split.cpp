// Fuzz target: any text split into statements to its end, the parameters of
// each statement built, given a value and converted for execution. Splitting
// always ends, stays inside the text and moves forward; only the components'
// database errors and conversion errors may come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dbengine/components/QueryParams.h"
#include "platform/Exceptions.h"

namespace {

using namespace ostraktb;

void CheckSplit(bool condition) {
  if (!condition) std::abort();
}

int Split(const uint8_t* data, size_t size) {
  const std::string script(reinterpret_cast<const char*>(data), size);
  TOstrakParams params;
  TOstrakScriptPosition position;
  int32_t lastLine = 1;
  while (position.Offset < script.size()) {
    const size_t before = position.Offset;
    try {
      const TOstrakSplitStatement statement = params.SplitStatement(script, position, true);
      CheckSplit(statement.Text.size() <= script.size());
    } catch (const platform::EDatabaseError&) {
      // More than 1024 parameters in one statement.
    }
    CheckSplit(position.Offset > before && position.Offset <= script.size());
    CheckSplit(position.Line >= lastLine && position.Column >= 1);
    lastLine = position.Line;
    for (int i = 0; i < params.Count(); ++i) {
      TOstrakParam* p = params.Items(i);
      if (p->DataType() == datalayer::ftUnknown) p->SetAsString(p->Name());
      else if (i % 2 == 0) p->SetValue(datalayer::Variant(p->Name()));
    }
    try {
      TOstrakParamRecord record;
      params.BuildRecord(record);
      CheckSplit(record.Definitions.size() == static_cast<size_t>(params.Count()));
    } catch (const platform::EDatabaseError&) {
      // An unsupported type, or values above the record's 65535 bytes.
    } catch (const platform::EConvertError&) {
      // A name that is no value of its parameter's type.
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Split(data, size); }
