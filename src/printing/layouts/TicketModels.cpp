// Which layout prints a kitchen ticket, by the setting ModeloCozinha.
#include "printing/layouts/Layouts.h"

namespace tms::report {

const TicketModel& ticketModel(const std::string& modeloCozinha) {
    static const TicketModel models[] = {
        {"1-Padrão", RelImpressaoPedido, true},  // the default: first
        {"2-Simplificado", RelImpressaoPedido2, true},
        {"3-Padrão 56 Col", RelImpressaoPedido3, false},
        {"4-Padrão 2", RelImpressaoPedido4, false},
    };
    for (const auto& m : models)
        if (modeloCozinha == m.modeloCozinha) return m;
    return models[0];
}

}  // namespace tms::report
