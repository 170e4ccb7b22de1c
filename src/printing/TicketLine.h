#pragma once
// A kitchen ticket as the layouts read it: its work tables, built by column name.
#include <vector>

#include "printing/Report.h"
#include "tickets/KitchenTicket.h"

namespace tms {

// The work tables of a ticket, fields filled by column name and cut to their lengths.
report::DataSet tmpPedidoOf(const std::vector<TicketLine>& lines);
report::DataSet tmpAdicionaisOf(const std::vector<TicketAddOn>& addOns);

}  // namespace tms
