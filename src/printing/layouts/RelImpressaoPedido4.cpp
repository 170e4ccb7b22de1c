// Ticket model "4-Padrão 2": model 1's look with the description on a line of its
// own, a rule under the title, the add-ons in a 6 mm strip of their own after every
// line, and the note band only when the line has a note.
#include "printing/layouts/Layouts.h"

namespace tms::report {

Layout RelImpressaoPedido4() {
    Band title = blackBarTitle();
    title.height = 37.5;
    title.boxes.push_back(line(1, 37, 70));
    std::vector<Box> master = quantityBoxes();
    master.push_back(
        textBox(0, 8, 70, 5, {text("Produto: "), field("COD_PRODUTO")}, {.pt = 12, .grows = true}));
    master.push_back(textBox(0, 13, 70, 6, {field("DESCR_PRODUTO")}, {.pt = 12, .grows = true}));
    Band note = noteBand();
    note.shownWhenNotBlank = "OBS";
    return Layout{
        .name = "RelImpressaoPedido4",
        .pageWidth = 70,
        .title = title,
        .master = {"MasterData1", 20.0, true, master},
        .children = {{"Adicional", 6.0, false, {subReport(1, 0, 25, 5)}},
                     note,
                     dottedSeparator(70)},
        .summary = contactSummary(),
        .addOn = addOnRow(),
    };
}

}  // namespace tms::report
