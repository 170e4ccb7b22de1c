/*
 * Makes a ticket's texts: the job title from its table number, and a product list, empty when
 * there are no lines.
 */
#include "tickets/KitchenTicket.h"

#include "base/Regional.h"

namespace tms {

std::string KitchenTicket::title() const {
    return "Impressão pedido mesa " + std::to_string(mesa);
}

std::string KitchenTicket::products() const {
    std::string out;
    for (const auto& l : lines) {
        if (!out.empty()) out += ", ";
        out += generalNumber(l.quantidade) + " x " + l.descrProduto;
    }
    return out;
}

}  // namespace tms
