#pragma once
// The page of a station's speed (/telas/<station>/desempenho): a bar chart per hour of
// the day drawn here as SVG (median, and where the slowest 10 % begin), and the same
// figures as a table, for today and for the kept days. Nothing from outside the page.
#include <string>

#include "display/StationSpeed.h"

namespace tms {

// The chart alone, an SVG document of its own.
std::string speedChartSvg(const StationSpeed::Report& report, const std::string& title);
// The whole page (HTML, the charts inline).
std::string speedPageHtml(const std::string& station, const StationSpeed::Report& today,
                          const StationSpeed::Report& week);
// "6 min 05 s", "45 s": a duration as the pages show it.
std::string speedDuration(double seconds);

}  // namespace tms
