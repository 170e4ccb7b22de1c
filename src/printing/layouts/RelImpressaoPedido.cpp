// Ticket model 1: table number on a black bar, the line's quantity, product and
// add-ons, then its note and a dotted separator. Paper width follows LarguraBobina.
#include "printing/layouts/Layouts.h"

namespace tms::report {

Layout RelImpressaoPedido() {
    std::vector<Box> master = quantityBoxes();
    master.push_back(textBox(
        0, 8, 70, 16, {text("Produto: "), field("COD_PRODUTO"), newLine(), field("DESCR_PRODUTO")},
        {.pt = 12, .grows = true}));
    master.push_back(subReport(0, 25, 25, 5));
    return Layout{
        .name = "RelImpressaoPedido",
        .pageWidth = 70,
        .title = blackBarTitle(),
        .master = {"MasterData1", 31.0, true, master},
        .children = {noteBand(), dottedSeparator(70)},
        .summary = contactSummary(),
        .addOn = addOnRow(),
    };
}

}  // namespace tms::report
