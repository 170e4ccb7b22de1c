// Ticket model "4-Padrão 2": model 1's look with the description on a line of its
// own, a rule under the title, the add-ons in a 6 mm strip of their own after every
// line, and the note band only when the line has a note.
#include "printing/layouts/Layouts.h"

namespace tms::report {

Layout RelImpressaoPedido4() {
    using H = HAlign;
    return Layout{
        .name = "RelImpressaoPedido4",
        .pageWidth = 70,
        .title = {"ReportTitle1",
                  37.5,
                  false,
                  {textBox(0, 0, 70, 13, {field("MESA")},
                           {.pt = 21.75,
                            .align = H::Center,
                            .vCenter = true,
                            .wrap = false,
                            .inverse = true}),
                   textBox(0, 13, 70, 8, {field("RESPONSAVEL")},
                           {.pt = 12, .align = H::Center, .vCenter = true, .inverse = true}),
                   textBox(0, 21.1, 70, 15,
                           {field("MESA"), text(" - "), date(), text(" "), time(), newLine(),
                            field("ID_GARCOM"), text(" - "), field("GARCOM")},
                           {.pt = 12, .align = H::Center, .vCenter = true, .wrap = false}),
                   line(1, 37, 70)}},
        .master = {"MasterData1",
                   20.0,
                   true,
                   {textBox(0, 1, 27, 7, {text("Quantidade:")}, {.pt = 12, .wrap = false}),
                    textBox(28, 1, 42, 7, {field("QUANTIDADE"), text(" "), field("UNIDADE")},
                            {.pt = 18, .align = H::Right, .wrap = false}),
                    textBox(0, 8, 70, 5, {text("Produto: "), field("COD_PRODUTO")},
                            {.pt = 12, .grows = true}),
                    textBox(0, 13, 70, 6, {field("DESCR_PRODUTO")}, {.pt = 12, .grows = true})}},
        .children =
            {{"Adicional", 6.0, false, {subReport(1, 0, 25, 5)}},
             {"Obs", 8.0, true, {textBox(0, 1, 70, 6, {field("OBS")}, {.pt = 12, .grows = true})}},
             {"separar", 2.0, false, {line(0.2, 0.4, 70, true)}}},
        .summary = {"ReportSummary1",
                    9.0,
                    false,
                    {textBox(0, 1, 70, 5, {contactLine()},
                             {.pt = 8.25,
                              .align = H::Center,
                              .vCenter = true,
                              .wrap = false,
                              .lineTop = true})}},
        .addOn =
            Band{"MasterData2",
                 6.0,
                 false,
                 {textBox(1, 0, 6, 6, {field("Tipo")}, {.pt = 18, .vCenter = true, .wrap = false}),
                  textBox(7, 0, 60, 6, {field("Descricao")},
                          {.pt = 12, .vCenter = true, .wrap = false})}},
        .noteOnlyWhenPresent = true,
    };
}

}  // namespace tms::report
