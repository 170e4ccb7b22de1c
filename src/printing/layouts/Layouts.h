#pragma once
// The five layouts of the printing module, one file each.
#include "printing/Report.h"

namespace tms::report {

Layout RelImpressaoPedido();   // ticket, model 1 (default)
Layout RelImpressaoPedido2();  // ticket, model "2-Simplificado"
Layout RelImpressaoPedido3();  // ticket, model "3-Padrão 56 Col"
Layout RelImpressaoPedido4();  // ticket, model "4-Padrão 2"
Layout RelConta();             // bill of a table

}  // namespace tms::report
