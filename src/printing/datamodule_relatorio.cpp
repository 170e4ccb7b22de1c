/*
 * Turns orders and bills into print jobs by wiring together the pieces that build tickets, render
 * pages and submit jobs. A ticket is built from order lines, then deliver either journals it in
 * the ticket queue, whose thread prints it through the router built here, or renders and submits
 * it at once on the caller's thread. Bills go through their own object, which shares the renderer,
 * submitter and queue pointer. The callbacks given to the queue and the pieces capture this
 * module, so it must outlive them.
 */
#include "printing/datamodule_relatorio.h"

#include "data/datamodule_conexao.h"
#include "tickets/Printers.h"
#include "tickets/TicketQueue.h"

namespace tms {

using report::DataSet;

// The sink must not be null: it is dereferenced while the members are built. Members initialise in
// the order the class declares them, so direct_, absent from this list, is ready before bill_
// takes it.
TdtmRelatorio::TdtmRelatorio(TdtmConexao& dtm, std::shared_ptr<report::PrintSink> sink)
    : dtm_(dtm),
      sink_(std::move(sink)),
      tickets_(dtm),
      renderer_(dtm.config()),
      submitter_(*sink_, [this](const std::string& m) { dtm_.GravarLog(m); }),
      bill_(dtm, renderer_, submitter_, *sink_, direct_) {}

DataSet TdtmRelatorio::newTmpPedido() {
    return tmpPedidoOf({});
}

DataSet TdtmRelatorio::newTmpAdicionais() {
    return tmpAdicionaisOf({});
}

// Both pointers must change together, or bills would no longer print in turn with the tickets.
// Neither owns the queue.
void TdtmRelatorio::setQueue(TicketQueue* queue) {
    queue_ = queue;
    bill_.setQueue(queue);
}

std::unique_ptr<TicketQueue> TdtmRelatorio::startQueue(const std::filesystem::path& folder,
                                                       TicketScreens* screens) {
    // Capturing this reference in the lambdas below binds the settings object itself, so they stay
    // valid after the return and read the current value at each call.
    auto& r = dtm_.config().Restaurante();
    auto queue = std::make_unique<TicketQueue>(
        folder,
        TicketQueue::Services{router(screens), [this](const std::string& m) { dtm_.GravarLog(m); },
                              [&r] { return r.ValidadeTicket(); },
                              [this](const KitchenTicket& t) { return orderStored(t); },
                              [this](const std::string& q) { return backupOf(q); },
                              [&r] { return r.TempoImpressora(); },
                              [this] { return printerQueues(); }, screens});
    // Reached only once the queue has opened; if its constructor throws, tickets keep going where
    // they went before.
    setQueue(queue.get());
    return queue;
}

// The one place where destinations are routed: a new kind is one line here, before the
// fallback takes what no rule claims.
DestinationRouter TdtmRelatorio::router(TicketScreens* screens) {
    DestinationRouter routes(cups_);
    // Before the others: a name in [IMPRESSORAS_DIRETAS] is that printer, whatever else has it.
    routes.add([this](const std::string& q) { return direct_.takes(q); }, direct_);
    std::vector<std::string> direct;
    for (const auto& [name, address] : dtm_.config().file().readSection(kDirectPrintersSection))
        direct.push_back(name);
    direct_.watch(direct);
    // Without screens neither rule is added, and a queue that is no direct printer falls to cups_.
    if (screens) routes.add(onlyOnScreens(*screens, *sink_), *screens);
    if (screens) routes.add(undecidedOnScreens(*screens, *sink_), undecidedQueues());
    return routes;
}

// Runs while direct_ is still being constructed, so only dtm_, declared first, is used right away;
// the lambdas reach the renderer later.
DirectPrinters::Services TdtmRelatorio::directServices() {
    auto& file = dtm_.config().file();
    return {[&file](const std::string& q) { return directPrinter(file, q); },
            [this](const KitchenTicket& t, const std::string& q, const std::string& from) {
                return renderer_.ticketJob(t, q, from);
            },
            [this] {
                int32_t s = dtm_.config().Restaurante().TempoImpressora();
                // Zero or a negative setting gives 15 seconds; 40 stays 40.
                return std::chrono::seconds(s > 0 ? s : 15);
            },
            [this](const std::string& m) { dtm_.GravarLog(m); }};
}

JobKeeper& TdtmRelatorio::keeperOf(const std::string& queue) {
    // Same test as the router's first rule, so a queue's state is asked where its tickets go.
    if (direct_.takes(queue)) return direct_;
    return *sink_;
}

std::vector<KitchenTicket> TdtmRelatorio::ticketsAgrupado(const TPedido& APedido) {
    return tickets_.grouped(APedido);
}

std::vector<KitchenTicket> TdtmRelatorio::ticketProduto(
    int32_t AImpressora, int32_t AMesa, int32_t ACodProduto, const std::string& ADescrProduto,
    double AQuantidade, const std::string& AUnidade, int32_t AIdGarcom, const std::string& AObs,
    const std::string& AResponsavel,
    const std::vector<std::unique_ptr<TPedidoAdicional>>* AAdicionais,
    std::map<int32_t, TGarcom>* waiters) {
    return tickets_.oneLine(AImpressora, AMesa, ACodProduto, ADescrProduto, AQuantidade, AUnidade,
                            AIdGarcom, AObs, AResponsavel, AAdicionais, waiters);
}

void TdtmRelatorio::deliver(std::vector<KitchenTicket> tickets) {
    if (queue_) {
        queue_->enqueue(std::move(tickets));
        return;
    }
    // A throw stops the loop: if the second of three fails, the first is already submitted and the
    // third is not tried, so repeating the whole call would print the first twice.
    for (const auto& t : tickets) printTicket(t);
}

void TdtmRelatorio::printTicket(const KitchenTicket& ticket) {
    submitter_.submit({renderer_.ticketJob(ticket, ticket.printer, {})});
}

// A database error must pass through: the queue takes a throw as not yet known, but false as an
// order that was never stored.
bool TdtmRelatorio::orderStored(const KitchenTicket& ticket) {
    return tickets_.stored(ticket);
}

std::string TdtmRelatorio::backupOf(const std::string& queue) {
    return backupQueueOf(dtm_.config().Restaurante(), queue);
}

std::vector<std::string> TdtmRelatorio::printerQueues() {
    // The qualifier is needed because the member of the same name hides the free function.
    return tms::printerQueues(dtm_.config().Restaurante());
}

void TdtmRelatorio::ImprimirAgrupado(const TPedido& APedido) {
    deliver(ticketsAgrupado(APedido));
}

void TdtmRelatorio::ImprimirProduto(
    int32_t AImpressora, int32_t /*AContaCliente*/, int32_t AMesa, int32_t ACodProduto,
    const std::string& ADescrProduto, double AQuantidade, const std::string& AUnidade,
    int32_t AIdGarcom, const std::string& AObs, const std::string& AResponsavel,
    const std::vector<std::unique_ptr<TPedidoAdicional>>* AAdicionais) {
    deliver(ticketProduto(AImpressora, AMesa, ACodProduto, ADescrProduto, AQuantidade, AUnidade,
                          AIdGarcom, AObs, AResponsavel, AAdicionais));
}

report::Prepared TdtmRelatorio::prepareTicket(const DataSet& tmpPedido,
                                              const DataSet& tmpAdicionais, bool grouped) {
    return renderer_.ticketPage(tmpPedido, tmpAdicionais, grouped);
}

report::PrintJob TdtmRelatorio::ticketJob(const KitchenTicket& ticket, const std::string& queue,
                                          const std::string& divertedFrom) {
    return renderer_.ticketJob(ticket, queue, divertedFrom);
}

report::Prepared TdtmRelatorio::prepareBill(int32_t AContaCliente) {
    return bill_.page(AContaCliente);
}

void TdtmRelatorio::stopBills() {
    bill_.stop();
}

// Does not use deliver, which with a queue returns once the tickets are journaled; here the caller
// waits and gets the printing failure itself.
void TdtmRelatorio::ImprimirConferenciaMesa(int32_t AContaCliente) {
    bill_.print(AContaCliente);
}

}  // namespace tms
