// The program's formats for the report renderer: lap times as the grids show
// them (empty for 0 and for 23:59:59.999, the "no lap" of a race), dates
// "dd/mm/yyyy" with the locale's separator and times "hh:nn:ss" through the
// windows' formatter; texts and integers as they are.
#pragma once

#include <string>

#include "platform/report/ReportValue.h"

namespace ui {

std::string ProgramReportFormat(const report::TReportValue& value, report::TReportFormat format);

}  // namespace ui
