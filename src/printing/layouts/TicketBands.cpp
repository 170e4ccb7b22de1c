// Bands that several ticket models print the same way.
#include "printing/layouts/Layouts.h"

namespace tms::report {

// Builds the pieces that ticket models assemble into a layout. Each call returns a fresh value, so
// a model may alter its copy, as model 4 does with the title height and the note's condition,
// without touching the others. A change made here reaches every model that uses the band.
Band blackBarTitle() {
    using H = HAlign;
    return {
        "ReportTitle1",
        36.0,
        false,
        {textBox(
             0, 0, 70, 13, {field("MESA")},
             {.pt = 21.75, .align = H::Center, .vCenter = true, .wrap = false, .inverse = true}),
         textBox(0, 13, 70, 8, {field("RESPONSAVEL")},
                 {.pt = 12, .align = H::Center, .vCenter = true, .inverse = true}),
         textBox(0, 21.1, 70, 15,
                 {field("MESA"), text(" - "), date(), text(" "), time(), newLine(),
                  field("ID_GARCOM"), text(" - "), field("GARCOM")},
                 {.pt = 12, .align = H::Center, .vCenter = true, .wrap = false})}};
}

// Both boxes end at 1 + 7 = 8 mm, where the models that use them place the product text; a taller
// quantity would run into it.
std::vector<Box> quantityBoxes() {
    return {textBox(0, 1, 27, 7, {text("Quantidade:")}, {.pt = 12, .wrap = false}),
            textBox(28, 1, 42, 7, {field("QUANTIDADE"), text(" "), field("UNIDADE")},
                    {.pt = 18, .align = HAlign::Right, .wrap = false})};
}

Band noteBand() {
    return {"Obs", 8.0, true, {textBox(0, 1, 70, 6, {field("OBS")}, {.pt = 12, .grows = true})}};
}

// The band must keep the name kSeparatorBand, by which single-line tickets leave it out.
Band dottedSeparator(double width) {
    return {kSeparatorBand, 2.0, false, {line(0.2, 0.4, width, true)}};
}

Band contactSummary() {
    return {"ReportSummary1",
            9.0,
            false,
            {textBox(0, 1, 70, 5, {contactLine()},
                     {.pt = 8.25,
                      .align = HAlign::Center,
                      .vCenter = true,
                      .wrap = false,
                      .lineTop = true})}};
}

Band addOnRow() {
    return {
        "MasterData2",
        6.0,
        false,
        {textBox(1, 0, 6, 6, {field("Tipo")}, {.pt = 18, .vCenter = true, .wrap = false}),
         textBox(7, 0, 60, 6, {field("Descricao")}, {.pt = 12, .vCenter = true, .wrap = false})}};
}

}  // namespace tms::report
