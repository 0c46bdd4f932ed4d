// TOstrakPlanList: the lines of a statement's query plan, and the wrapping
// every plan line goes through.
//
// Rules kept:
// - One item per AddPlanLine; an item may hold CR LF breaks of its own (a
//   wrapped line). The text joins the items with CR LF: plan text reaches
//   remote clients, which read CR LF.
// - Wrapping keeps every line within 80 characters where it can: a line
//   breaks after its last break character (blank, "," or "-") at or before
//   column 80 that lies outside quotes ('...' or "..."). A run of 81 or more
//   characters without such a character stays whole and breaks at the first
//   one after it. Blanks at a break are dropped (no line ends or starts with
//   one); "," and "-" stay at the end of their line. A CR, LF or CR LF in the
//   text ends a line where it stands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrak {

inline constexpr size_t kPlanLineWidth = 80;

// The text wrapped into lines joined with CR LF (an empty text stays empty).
std::string WrapPlanText(std::string_view text, size_t width = kPlanLineWidth);

class TOstrakPlanList {
 public:
  void Add(const std::string& item) { items_.push_back(item); }
  void Clear() { items_.clear(); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  const std::string& Item(int32_t index) const { return items_.at(static_cast<size_t>(index)); }
  std::string Text() const;

 private:
  std::vector<std::string> items_;
};

}  // namespace ostrak
