// Ticket model "3-Padrão 56 Col": the 58 mm roll; the title spans the width and the
// line content is indented 10 mm.
#include "printing/layouts/Layouts.h"

namespace tms::report {

// Describes the narrow ticket with bands of its own, because the shared title, note, summary and
// add-on bands are drawn for 70 mm; only the separator is reused, as it takes a width. The model
// table does not let LarguraBobina change this page, so the 58 mm given here stands. Lines print
// as master, note and separator, with the add-ons inside the master.
Layout RelImpressaoPedido3() {
    using H = HAlign;
    // The title boxes stack without gaps, 13 + 10 + 13 = 36 mm, exactly the band height, so a
    // taller box needs a taller band. The subreport box sits at 0 and the 10 mm indent of the
    // add-ons is in the boxes of their own band; indenting both would risk shifting them twice.
    return Layout{
        .name = "RelImpressaoPedido3",
        .pageWidth = 58,
        .title = {"ReportTitle1",
                  36.0,
                  false,
                  {textBox(0, 0, 58, 13, {field("MESA")},
                           {.pt = 21.75,
                            .align = H::Center,
                            .vCenter = true,
                            .wrap = false,
                            .inverse = true}),
                   textBox(0, 13, 58, 10, {field("RESPONSAVEL")},
                           {.pt = 12, .align = H::Center, .vCenter = true, .inverse = true}),
                   textBox(5, 23, 49, 13,
                           {field("MESA"), text(" - "), date(), text(" "), time(), newLine(),
                            field("ID_GARCOM"), text(" - "), field("GARCOM")},
                           {.pt = 12, .align = H::Center, .vCenter = true, .wrap = false})}},
        .master = {"MasterData1",
                   31.0,
                   true,
                   {textBox(10, 1, 27, 7, {text("Quantidade:")}, {.pt = 12, .wrap = false}),
                    textBox(37.2, 1, 20, 7, {field("QUANTIDADE"), text(" "), field("UNIDADE")},
                            {.pt = 18, .wrap = false}),
                    textBox(10, 8, 47, 16,
                            {text("Produto: "), field("COD_PRODUTO"), newLine(),
                             field("DESCR_PRODUTO")},
                            {.pt = 12, .grows = true}),
                    subReport(0, 25, 25, 5)}},
        .children =
            {{"Obs", 8.0, true, {textBox(10, 1, 46, 6, {field("OBS")}, {.pt = 12, .grows = true})}},
             dottedSeparator(57)},
        .summary =
            {"ReportSummary1",
             9.0,
             false,
             {textBox(
                 0, 1, 58, 5, {contactLine()},
                 {.pt = 6, .align = H::Center, .vCenter = true, .wrap = false, .lineTop = true})}},
        .addOn =
            Band{"MasterData2",
                 6.0,
                 false,
                 {textBox(10, 0, 6, 6, {field("Tipo")}, {.pt = 18, .vCenter = true, .wrap = false}),
                  textBox(17, 0, 36, 6, {field("Descricao")},
                          {.pt = 12, .vCenter = true, .wrap = false})}},
    };
}

}  // namespace tms::report
