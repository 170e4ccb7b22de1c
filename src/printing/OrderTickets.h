#pragma once
// Kitchen tickets from an order, as the settings say now: in grouped printing one per
// print queue that has new lines, in one-line printing one per line; and whether the
// order of a ticket journaled ahead of its commit is stored. Reads the settings and
// the database afresh at every call; safe to share between threads.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/GarcomClass.h"
#include "model/PedidoClass.h"
#include "tickets/KitchenTicket.h"

namespace tms {

class TdtmConexao;

class OrderTickets {
  public:
    explicit OrderTickets(TdtmConexao& dtm) : dtm_(dtm) {}

    // One ticket per print queue that has new lines, queues in name order and matched
    // without regard to case, lines sorted by description, each with its own add-ons.
    std::vector<KitchenTicket> grouped(const TPedido& pedido);
    // The ticket of one line, or none when the printer number has no queue set (the
    // waiter is looked up by user code; with `waiters`, once for all the lines of an
    // order).
    std::vector<KitchenTicket> oneLine(
        int32_t printer, int32_t mesa, int32_t codProduto, const std::string& descrProduto,
        double quantidade, const std::string& unidade, int32_t idGarcom, const std::string& obs,
        const std::string& responsavel,
        const std::vector<std::unique_ptr<TPedidoAdicional>>* adicionais,
        std::map<int32_t, TGarcom>* waiters = nullptr);
    // Whether the ticket's order lines are stored on its table, number and product
    // alike. Throws DatabaseError.
    bool stored(const KitchenTicket& ticket);

  private:
    // The queue name of a printer number, or "" for a number that has none.
    std::string printerOf(int32_t number);

    TdtmConexao& dtm_;
};

}  // namespace tms
