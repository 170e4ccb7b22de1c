/*
 * Turns an order into kitchen tickets, and checks a ticket's order lines against the database. In
 * grouped printing the new items first become one flat list of lines, each add-on carrying the id
 * of its line, and that list is then split by queue name. In one-line printing the single line
 * goes straight into its ticket. Both paths look up the queue name by printer number in the
 * settings at the time of the call, and a number whose name is blank prints nothing.
 */
#include "printing/OrderTickets.h"

#include <algorithm>

#include "base/Text.h"
#include "data/datamodule_conexao.h"
#include "tickets/Printers.h"

namespace tms {

namespace {
// The id given here is the only link between an add-on and its line. A null list gives no add-ons.
std::vector<TicketAddOn> addOnsOf(int32_t id,
                                  const std::vector<std::unique_ptr<TPedidoAdicional>>* list) {
    std::vector<TicketAddOn> out;
    if (list)
        for (const auto& a : *list) out.push_back({id, a->Descricao, a->Tipo});
    return out;
}

// The ticket of one queue: the lines printed there (whatever the letter case of the
// queue's name) with their add-ons.
KitchenTicket ticketOf(const std::string& queue, int32_t mesa, const std::vector<TicketLine>& lines,
                       const std::vector<TicketAddOn>& addOns) {
    KitchenTicket t;
    t.printer = queue;
    t.mesa = mesa;
    t.grouped = true;
    for (const auto& line : lines)
        if (equalsNoCase(line.impressora, queue)) t.lines.push_back(line);
    for (const auto& a : addOns)
        if (std::any_of(t.lines.begin(), t.lines.end(),
                        [&](const TicketLine& l) { return l.id == a.id; }))
            t.addOns.push_back(a);
    return t;
}
}  // namespace

std::string OrderTickets::printerOf(int32_t number) {
    return printerQueue(dtm_.config().Restaurante(), number);
}

std::vector<KitchenTicket> OrderTickets::grouped(const TPedido& pedido) {
    std::vector<TicketLine> lines;
    std::vector<TicketAddOn> addOns;
    std::vector<std::string> printers;  // sorted without regard to case, no repeats
    for (const auto& item : pedido.Itens) {
        if (!item->Novo || item->Impressora <= 0) continue;
        std::string name = printerOf(item->Impressora);
        if (trimView(name).empty()) continue;
        // The first spelling met names the queue: "Bar" followed by "BAR" leaves one entry, "Bar".
        // Each line keeps its own spelling, so the split by queue must ignore case too.
        auto at = std::lower_bound(
            printers.begin(), printers.end(), name,
            [](const std::string& a, const std::string& b) { return lessNoCase(a, b); });
        if (at == printers.end() || !equalsNoCase(*at, name)) printers.insert(at, name);
        // Counts only the lines kept: with the second of three items skipped, the ids are 1 and 2.
        // It is fixed before the sort below, so moving lines does not detach their add-ons.
        auto id = static_cast<int32_t>(lines.size() + 1);
        lines.push_back({id, name, pedido.Mesa, pedido.Responsavel, std::to_string(item->IdProduto),
                         item->NomeProduto, item->Quantidade, item->Unidade,
                         pedido.Garcom.IdFuncionario, pedido.Garcom.Nome, item->Observacao});
        auto adds = addOnsOf(id, &item->Adicionais);
        addOns.insert(addOns.end(), adds.begin(), adds.end());
    }
    // Sorting before the split puts every ticket in order at once; lines with equal descriptions
    // stay in order sequence.
    std::stable_sort(lines.begin(), lines.end(), [](const TicketLine& a, const TicketLine& b) {
        return a.descrProduto < b.descrProduto;
    });
    std::vector<KitchenTicket> tickets;
    for (const auto& name : printers) {
        KitchenTicket t = ticketOf(name, pedido.Mesa, lines, addOns);
        if (!t.lines.empty()) tickets.push_back(std::move(t));
    }
    return tickets;
}

std::vector<KitchenTicket> OrderTickets::oneLine(
    int32_t printer, int32_t mesa, int32_t codProduto, const std::string& descrProduto,
    double quantidade, const std::string& unidade, int32_t idGarcom, const std::string& obs,
    const std::string& responsavel,
    const std::vector<std::unique_ptr<TPedidoAdicional>>* adicionais,
    std::map<int32_t, TGarcom>* waiters) {
    std::string name = printerOf(printer);
    if (trimView(name).empty()) return {};
    TGarcom garcom;
    if (waiters && waiters->count(idGarcom)) {
        garcom = waiters->at(idGarcom);
    } else {
        garcom.GetGarcom(dtm_, idGarcom);  // a code that matches no user prints -1, no name
        // A lookup that matched no user is remembered as well, so it is not repeated for the next
        // line.
        if (waiters) waiters->emplace(idGarcom, garcom);
    }
    KitchenTicket t;
    t.printer = name;
    t.mesa = mesa;
    t.grouped = false;
    // The line holds the printer number as text here, not the queue name as in grouped printing,
    // so it could not be matched by queue name.
    t.lines.push_back({1, std::to_string(printer), mesa, responsavel, std::to_string(codProduto),
                       descrProduto, quantidade, unidade, garcom.IdFuncionario, garcom.Nome, obs});
    t.addOns = addOnsOf(1, adicionais);
    return {std::move(t)};
}

bool OrderTickets::stored(const KitchenTicket& ticket) {
    // Nothing to look for counts as stored; the dereferences below also need at least one line.
    if (ticket.orderLines.empty()) return true;
    auto [first, last] =
        std::minmax_element(ticket.orderLines.begin(), ticket.orderLines.end(),
                            [](const OrderLine& a, const OrderLine& b) { return a.sequ < b.sequ; });
    // One query covers the whole span: numbers 4, 9 and 6 ask for 4 to 9, which may also bring 5,
    // 7 and 8. The exact comparison below ignores those extra rows.
    auto rs = dtm_.FDConnection1().query(
        "select sequ_mes, prod_mes from lanca_mesa where codi_mes = ? and sequ_mes between ? "
        "and ?",
        db::positional({ticket.mesa, first->sequ, last->sequ}));
    std::vector<OrderLine> stored;
    for (const auto& row : rs.rows) stored.push_back({row[0].asInt(), row[1].asInt()});
    return std::all_of(ticket.orderLines.begin(), ticket.orderLines.end(), [&](const OrderLine& l) {
        return std::find(stored.begin(), stored.end(), l) != stored.end();
    });
}

}  // namespace tms
