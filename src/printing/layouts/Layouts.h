#pragma once
// The five layouts of the printing module, one file each, the table that picks a
// ticket layout from the ModeloCozinha setting, and the bands that tickets share.
#include <string>

#include "printing/Report.h"

namespace tms::report {

Layout RelImpressaoPedido();   // ticket, model 1 (default)
Layout RelImpressaoPedido2();  // ticket, model "2-Simplificado"
Layout RelImpressaoPedido3();  // ticket, model "3-Padrão 56 Col"
Layout RelImpressaoPedido4();  // ticket, model "4-Padrão 2"
Layout RelConta();             // bill of a table

// A ticket model that the setting ModeloCozinha names.
struct TicketModel {
    const char* modeloCozinha;  // the setting's text, matched exactly
    Layout (*layout)();
    bool rollWidth;  // the page takes the paper width of LarguraBobina
};
// The model whose text equals `modeloCozinha` exactly; model 1 for any other text.
const TicketModel& ticketModel(const std::string& modeloCozinha);

// The name of the dotted separator band, which a ticket prints only when grouped.
inline constexpr const char* kSeparatorBand = "separar";

// Bands and boxes shared by ticket models, 70 mm wide unless a width is given.
Band blackBarTitle();                // table on a black bar, responsible, time and waiter
std::vector<Box> quantityBoxes();    // "Quantidade:" and the 18 pt quantity with unit
Band noteBand();                     // "Obs": the line's note, 12 pt, grows
Band dottedSeparator(double width);  // kSeparatorBand: a dotted line `width` long
Band contactSummary();               // the contact line under a rule
Band addOnRow();                     // one add-on: 18 pt type, 12 pt description

}  // namespace tms::report
