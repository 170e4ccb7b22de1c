// Ticket model "4-Padrão 2": model 1's look with the description on a line of its
// own, a rule under the title, the add-ons in a 6 mm strip of their own after every
// line, and the note band only when the line has a note.
#include "printing/layouts/Layouts.h"

namespace tms::report {

Layout RelImpressaoPedido4() {
    // Title, quantity boxes, note, separator, summary and add-on band as in model 1.
    Layout model1 = RelImpressaoPedido();
    const Band& obs = model1.children[0];
    const Band& separar = model1.children[1];
    Band title = model1.title;
    title.height = 37.5;
    title.boxes.push_back(line(1, 37, 70));
    return Layout{
        .name = "RelImpressaoPedido4",
        .pageWidth = 70,
        .title = title,
        .master = {"MasterData1",
                   20.0,
                   true,
                   {model1.master.boxes[0], model1.master.boxes[1],
                    textBox(0, 8, 70, 5, {text("Produto: "), field("COD_PRODUTO")},
                            {.pt = 12, .grows = true}),
                    textBox(0, 13, 70, 6, {field("DESCR_PRODUTO")}, {.pt = 12, .grows = true})}},
        .children = {{"Adicional", 6.0, false, {subReport(1, 0, 25, 5)}}, obs, separar},
        .summary = model1.summary,
        .addOn = model1.addOn,
        .noteOnlyWhenPresent = true,
    };
}

}  // namespace tms::report
