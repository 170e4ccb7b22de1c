/*
 * Turns a station's speed reports into one HTML page in Portuguese, with its CSS and SVG charts
 * inline and no script. The page function calls the section builder twice, for today and for the
 * longer period; each section joins a summary line, a bar chart and a table by hour. The chart
 * takes its scale from the slowest hour and maps seconds to pixels through one lambda. Nothing is
 * kept between calls: every function builds and returns a string from its arguments, and times
 * stay in seconds until they are drawn or spelled out.
 */
#include "display/SpeedPage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "display/WebAssets.h"

namespace tms {

namespace {

std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// The axis' top in minutes: a round number at or above the slowest bar.
int axisMinutes(const StationSpeed::Report& r) {
    // The p90 values are in seconds, the axis in minutes. With no slow hour this stays 0 and the
    // first step, 5, is returned, so the chart never divides by zero.
    double top = 0;
    for (const auto& h : r.hours) top = std::max(top, h.p90 / 60);
    // The first step that holds the slowest bar wins: a p90 of 700 s is 11.7 minutes and gives 15.
    for (int step : {5, 10, 15, 20, 30, 45, 60, 90, 120, 180, 240, 360, 720, 1440})
        if (top <= step) return step;
    // Above a day the top goes up to the next whole hour: 1501 minutes become 26 h, 1560.
    return static_cast<int>(std::ceil(top / 60)) * 60;
}

}  // namespace

std::string speedDuration(double seconds) {
    // Rounded before the unit is chosen, so 59.6 s reads "1 min 00 s" and not "60 s".
    const long s = std::lround(seconds);
    if (s < 60) return std::to_string(s) + " s";
    char text[40];
    // From an hour up the seconds are cut, not rounded: 3725 s gives "1 h 02 min".
    if (s < 3600)
        std::snprintf(text, sizeof text, "%ld min %02ld s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld h %02ld min", s / 3600, s / 60 % 60);
    return text;
}

std::string speedChartSvg(const StationSpeed::Report& r, const std::string& title) {
    // The plot spans x 52 to 916 and y 44 to 284 of the 940 by 340 view box, with 36 units per
    // hour. The margins hold the labels, so changing these means checking the view box and the
    // legend's fixed positions too.
    constexpr double kLeft = 52, kTop = 44, kWidth = 864, kHeight = 240, kSlot = kWidth / 24;
    const int top = axisMinutes(r);
    // SVG's y grows downwards, so time is subtracted from the baseline: with a top of 15, 450 s is
    // half the height and lands at 164.
    auto y = [&](double seconds) { return kTop + kHeight - seconds / 60 / top * kHeight; };
    std::string out =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 940 340\" width=\"940\" "
        "height=\"340\" role=\"img\" aria-label=\"" +
        htmlEscaped(title) +
        "\" font-family=\"Liberation Sans, Arial, sans-serif\" font-size=\"13\">\n"
        "<rect width=\"940\" height=\"340\" fill=\"#fff\"/>\n<text x=\"" +
        num(kLeft) + "\" y=\"22\" font-size=\"17\" font-weight=\"bold\">" + htmlEscaped(title) +
        "</text>\n";
    // Grid and the minutes axis: five steps.
    for (int i = 0; i <= 5; ++i) {
        // Each top axisMinutes gives is a multiple of 5, so these labels are whole minutes; a step
        // such as 12 would bring labels like 2.4.
        double minutes = top * i / 5.0, at = y(minutes * 60);
        out += "<line x1=\"" + num(kLeft) + "\" x2=\"" + num(kLeft + kWidth) + "\" y1=\"" +
               num(at) + "\" y2=\"" + num(at) + "\" stroke=\"#ddd\"/>\n<text x=\"" +
               num(kLeft - 6) + "\" y=\"" + num(at + 4) + "\" text-anchor=\"end\">" +
               (std::fmod(minutes, 1) != 0 ? num(minutes)
                                           : std::to_string(static_cast<int>(minutes))) +
               "</text>\n";
    }
    out += "<text x=\"14\" y=\"" + num(kTop + kHeight / 2) + "\" transform=\"rotate(-90 14 " +
           num(kTop + kHeight / 2) + ")\" text-anchor=\"middle\">minutos</text>\n";
    for (size_t h = 0; h < 24; ++h) {
        const auto& f = r.hours[h];
        const double x = kLeft + kSlot * static_cast<double>(h);
        if (f.count) {
            // Drawn before the median because later SVG elements paint over earlier ones: this bar
            // is 28 wide, the median's 18, so it shows on both sides.
            out += "<rect class=\"p90\" x=\"" + num(x + 4) + "\" y=\"" + num(y(f.p90)) +
                   "\" width=\"" + num(kSlot - 8) + "\" height=\"" +
                   num(kTop + kHeight - y(f.p90)) + "\" fill=\"#ffcc80\"><title>" +
                   std::to_string(h) + " h: 10 % mais lentos a partir de " + speedDuration(f.p90) +
                   "</title></rect>\n";
            out += "<rect class=\"mediana\" x=\"" + num(x + 9) + "\" y=\"" + num(y(f.median)) +
                   "\" width=\"" + num(kSlot - 18) + "\" height=\"" +
                   num(kTop + kHeight - y(f.median)) + "\" fill=\"#1565c0\"><title>" +
                   std::to_string(h) + " h: mediana " + speedDuration(f.median) + ", " +
                   std::to_string(f.count) + " pedidos</title></rect>\n";
            out += "<text x=\"" + num(x + kSlot / 2) + "\" y=\"" + num(y(f.p90) - 4) +
                   "\" text-anchor=\"middle\" font-size=\"11\" fill=\"#555\">" +
                   std::to_string(f.count) + "</text>\n";
        }
        // Outside the count check, so hours without orders keep their label and the axis stays
        // complete.
        out += "<text x=\"" + num(x + kSlot / 2) + "\" y=\"" + num(kTop + kHeight + 18) +
               "\" text-anchor=\"middle\">" + std::to_string(h) + "</text>\n";
    }
    // Drawn after the bars so that their feet don't cover the baseline.
    out += "<line x1=\"" + num(kLeft) + "\" x2=\"" + num(kLeft + kWidth) + "\" y1=\"" +
           num(kTop + kHeight) + "\" y2=\"" + num(kTop + kHeight) + "\" stroke=\"#333\"/>\n";
    out += "<text x=\"" + num(kLeft + kWidth / 2) + "\" y=\"" + num(kTop + kHeight + 38) +
           "\" text-anchor=\"middle\">hora em que o pedido foi feito</text>\n";
    // Legend.
    out +=
        "<rect x=\"560\" y=\"10\" width=\"14\" height=\"14\" fill=\"#1565c0\"/>"
        "<text x=\"580\" y=\"22\">mediana</text>"
        "<rect x=\"660\" y=\"10\" width=\"14\" height=\"14\" fill=\"#ffcc80\"/>"
        "<text x=\"680\" y=\"22\">10 % mais lentos (a partir de)</text>\n";
    if (!r.all.count)
        out += "<text x=\"" + num(kLeft + kWidth / 2) + "\" y=\"" + num(kTop + kHeight / 2) +
               "\" text-anchor=\"middle\" font-size=\"16\" fill=\"#777\">nenhum pedido "
               "concluído</text>\n";
    return out + "</svg>\n";
}

namespace {

std::string section(const std::string& title, const StationSpeed::Report& r) {
    // Takes the title unescaped: it is escaped here for the heading and again, separately, inside
    // speedChartSvg.
    std::string out = "<section>\n<h2>" + htmlEscaped(title) + "</h2>\n<p class=\"total\">" +
                      std::to_string(r.all.count) +
                      (r.all.count == 1 ? " pedido concluído" : " pedidos concluídos");
    // Without orders there is no median or p90 to quote, so the sentence ends after the count.
    if (r.all.count)
        out += "; mediana " + speedDuration(r.all.median) + "; 10 % mais lentos a partir de " +
               speedDuration(r.all.p90);
    out += "</p>\n" + speedChartSvg(r, title);
    out +=
        "<table>\n<tr><th>Hora</th><th>Pedidos</th><th>Mediana</th><th>10 % mais "
        "lentos</th></tr>\n";
    for (size_t h = 0; h < 24; ++h) {
        const auto& f = r.hours[h];
        // Unlike the chart, the table leaves out empty hours; with no orders at all only its
        // header row remains.
        if (!f.count) continue;
        out += "<tr data-hora=\"" + std::to_string(h) + "\"><td>" + std::to_string(h) +
               " h</td><td>" + std::to_string(f.count) + "</td><td>" + speedDuration(f.median) +
               "</td><td>" + speedDuration(f.p90) + "</td></tr>\n";
    }
    return out + "</table>\n</section>\n";
}

}  // namespace

// The second heading takes its number of days from kDays, not from the report, so the caller must
// pass a `week` that covers that period.
std::string speedPageHtml(const std::string& station, const StationSpeed::Report& today,
                          const StationSpeed::Report& week) {
    return "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>Desempenho: " +
           htmlEscaped(station) +
           "</title>\n<style>\n"
           "body { font-family: \"Liberation Sans\", Arial, sans-serif; margin: 1rem 1.5rem; "
           "color: #222; background: #f4f4f0; }\n"
           "h1 { margin: 0 0 .3rem; } h2 { margin: 1.2rem 0 .2rem; }\n"
           "svg { max-width: 100%; height: auto; border: 1px solid #ccc; }\n"
           "table { border-collapse: collapse; margin-top: .5rem; background: #fff; }\n"
           "th, td { border: 1px solid #ccc; padding: .2rem .6rem; text-align: right; }\n"
           "</style>\n</head>\n<body>\n<h1>Desempenho: " +
           htmlEscaped(station) +
           "</h1>\n<p>Do pedido feito ao pedido pronto na tela, por hora do dia.</p>\n" +
           section("Hoje", today) +
           section("Últimos " + std::to_string(StationSpeed::kDays) + " dias", week) +
           "</body>\n</html>\n";
}

}  // namespace tms
