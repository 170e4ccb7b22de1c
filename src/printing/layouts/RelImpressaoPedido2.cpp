// Ticket model "2-Simplificado": compact, smaller type, no black bars, code and
// description on one line. The waiter line is one line high: its second line is cut.
#include "printing/layouts/Layouts.h"

namespace tms::report {

// Describes a ticket whose title, line, note and add-on bands are its own, while the separator and
// contact line come from the shared 70 mm bands. For each order line the master band prints first,
// with the add-ons placed inside it through the subreport box, and the child bands follow in list
// order: note, then separator. Field names must match those of the ticket work tables.
Layout RelImpressaoPedido2() {
    using H = HAlign;
    // Positions in the master are tight: the product text takes 5 to 9 mm and may grow, and the
    // add-ons start at 11 mm and end at 16 of 18.1 mm. Quantity and product boxes both end at 69
    // mm, so a change of width belongs in both.
    return Layout{
        .name = "RelImpressaoPedido2",
        .pageWidth = 70,
        .title = {"ReportTitle1",
                  22.0,
                  false,
                  {textBox(1, 0.3, 68, 9, {field("MESA")},
                           {.pt = 20.25, .underline = true, .align = H::Center, .wrap = false}),
                   textBox(1, 9.5, 68, 5, {field("RESPONSAVEL")}, {.pt = 9.75, .align = H::Center}),
                   textBox(1, 15.2, 68, 5,
                           {date(), text(" "), time(), newLine(), field("ID_GARCOM"), text(" - "),
                            field("GARCOM")},
                           {.pt = 9.75, .align = H::Center, .wrap = false}),
                   line(1, 21.2, 68)}},
        .master = {"MasterData1",
                   18.1,
                   true,
                   {textBox(0, 0, 26, 5, {text("Quantidade: ")}, {.pt = 9.75, .wrap = false}),
                    textBox(27, 0, 42, 5, {field("QUANTIDADE"), text(" "), field("UNIDADE")},
                            {.pt = 9.75, .align = H::Right, .wrap = false}),
                    textBox(0, 5, 69, 4,
                            {text("Produto: "), field("COD_PRODUTO"), text(" - "),
                             field("DESCR_PRODUTO")},
                            {.pt = 9, .grows = true}),
                    subReport(0, 11, 25, 5)}},
        .children =
            {{"Obs", 5.0, true, {textBox(0, 0.2, 70, 4, {field("OBS")}, {.pt = 9, .grows = true})}},
             dottedSeparator(70)},
        .summary = contactSummary(),
        .addOn =
            Band{"MasterData2",
                 6.0,
                 false,
                 {textBox(1, 0, 6, 5, {field("Tipo")}, {.pt = 12, .vCenter = true, .wrap = false}),
                  textBox(7, 0, 60, 5, {field("Descricao")},
                          {.pt = 9.75, .vCenter = true, .wrap = false})}},
    };
}

}  // namespace tms::report
