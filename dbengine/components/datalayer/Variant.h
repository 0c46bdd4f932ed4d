// A tagged value of the dataset layer: what fields, parameters and Locate
// keys hold. One conversion table serves every As... reader:
// - texts are the engine's (TextConversions) with the user-default format
//   settings; a Date reads and writes the settings' short date and long time
//   formats, a Boolean "True"/"False";
// - every narrowing is range checked before the cast, NaN and infinities
//   included, and raises platform::EConvertError ("Overflow while
//   converting ..."); a conversion that has no meaning raises
//   EConvertError ("Could not convert ...");
// - Empty reads as 0, "" or false; Null converts to nothing but a text
//   ("") and raises otherwise, so callers test IsNull first.
// Currency is a count of ten-thousandths; Date a day-fraction date-time
// (platform/DateTime.h).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace datalayer {

enum class TVarType : uint8_t {
  Empty, Null, Smallint, Integer, Single, Double, Currency, Date, Boolean, Byte, Word,
  LongWord, Int64, String, Array, ByteArray
};
// "Empty", "Null", "Smallint", ... "Array", "Array Byte".
const char* VarTypeName(TVarType type);

class Variant {
 public:
  Variant() = default;
  Variant(int16_t v) : type_(TVarType::Smallint), value_(int64_t{v}) {}
  Variant(int32_t v) : type_(TVarType::Integer), value_(int64_t{v}) {}
  Variant(int64_t v) : type_(TVarType::Int64), value_(v) {}
  Variant(uint8_t v) : type_(TVarType::Byte), value_(int64_t{v}) {}
  Variant(uint16_t v) : type_(TVarType::Word), value_(int64_t{v}) {}
  Variant(uint32_t v) : type_(TVarType::LongWord), value_(int64_t{v}) {}
  Variant(float v) : type_(TVarType::Single), value_(double{v}) {}
  Variant(double v) : type_(TVarType::Double), value_(v) {}
  Variant(bool v) : type_(TVarType::Boolean), value_(int64_t{v}) {}
  Variant(std::string v) : type_(TVarType::String), value_(std::move(v)) {}
  Variant(const char* v) : Variant(std::string(v)) {}

  static Variant Null();
  static Variant FromCurrency(int64_t tenThousandths);
  static Variant FromDate(double dateTime);
  static Variant FromArray(std::vector<Variant> elements);
  static Variant FromBytes(std::vector<uint8_t> bytes);

  TVarType Type() const { return type_; }
  bool IsNull() const { return type_ == TVarType::Null; }
  bool IsEmpty() const { return type_ == TVarType::Empty; }
  // Null or Empty: no value (what fields and parameters treat as NULL).
  bool IsClear() const { return IsNull() || IsEmpty(); }
  bool IsArray() const { return type_ == TVarType::Array; }

  int16_t AsSmallint() const;
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  uint8_t AsByte() const;
  uint16_t AsWord() const;
  uint32_t AsLongWord() const;
  float AsSingle() const;
  double AsDouble() const;
  int64_t AsCurrency() const;
  double AsDate() const;
  bool AsBoolean() const;
  std::string AsString() const;
  // The byte array; a String gives its bytes; anything else raises.
  std::vector<uint8_t> AsBytes() const;
  // The elements of an array (raises for anything else).
  const std::vector<Variant>& Elements() const;

  // Same type and value (Empty and Null equal only themselves).
  bool operator==(const Variant& other) const;

 private:
  Variant(TVarType type, std::variant<std::monostate, int64_t, double, std::string,
                                      std::vector<Variant>, std::vector<uint8_t>> value)
      : type_(type), value_(std::move(value)) {}

  TVarType type_ = TVarType::Empty;
  // Integers, Boolean and Currency as int64; Single, Double and Date as double.
  std::variant<std::monostate, int64_t, double, std::string, std::vector<Variant>,
               std::vector<uint8_t>>
      value_;
};

}  // namespace datalayer
