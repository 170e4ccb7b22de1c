#pragma once
// The printing module, the face the rest of the server sees: kitchen tickets of new
// order lines and the bill of a table, rendered with the layouts and handed to the
// queues named in the settings. It holds the pieces, each of one role, and wires them
// (the router of the ticket queue is built here, in router()):
//   OrderTickets      tickets from an order (and whether a journaled order is stored)
//   PageRenderer      layouts to a PDF page or ESC/POS raster commands
//   SpoolerSubmitter  one run's jobs to the spooler in order
//   CupsDestination   the spooler's print queues as a destination of tickets
//   TableBill         the bill of a table, followed until it printed
// One instance for the process; safe to share between threads: runs render side by
// side, but their submissions to the spooler never overlap. Settings are read afresh
// at every print.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/GarcomClass.h"
#include "model/PedidoClass.h"
#include "printing/CupsDestination.h"
#include "printing/DirectPrinter.h"
#include "printing/OrderTickets.h"
#include "printing/PageRenderer.h"
#include "printing/PrintSink.h"
#include "printing/Report.h"
#include "printing/SpoolerSubmitter.h"
#include "printing/TableBill.h"
#include "printing/TicketLine.h"
#include "tickets/DestinationRouter.h"
#include "tickets/PrinterNames.h"

namespace tms {

class TdtmConexao;
class TicketQueue;

class TdtmRelatorio {
  public:
    TdtmRelatorio(TdtmConexao& dtm, std::shared_ptr<report::PrintSink> sink);
    TdtmRelatorio(const TdtmRelatorio&) = delete;
    TdtmRelatorio& operator=(const TdtmRelatorio&) = delete;

    // From here on tickets go to this queue (journaled, printed by its thread) and
    // the bill prints in turn with them; null prints at once on the caller's thread.
    // The queue must outlive its use here.
    void setQueue(TicketQueue* queue);
    TicketQueue* queue() const { return queue_; }
    // Opens the ticket queue of `folder` (tickets left by the last run print first)
    // wired to this module and its settings, and sends tickets to it from here on.
    // The caller keeps it, and ends it before this module goes.
    // screens (may be null): where tickets are also shown; they must outlive the queue.
    std::unique_ptr<TicketQueue> startQueue(const std::filesystem::path& folder,
                                            TicketScreens* screens = nullptr);
    // Where each queue's tickets go, as the settings say: a station's queue that the
    // spooler does not have only to the screens (when there are screens), every other
    // queue to the spooler. A new kind of destination is one class and one line here.
    DestinationRouter router(TicketScreens* screens);
    // The print queues of the spooler as a destination.
    Destination& spooler() { return cups_; }
    // The printers of [IMPRESSORAS_DIRETAS], which the server talks to itself.
    DirectPrinters& directPrinters() { return direct_; }
    // Where a printer name of the settings is looked for: the printers spoken to
    // directly, the spooler, and `screens` (null: none).
    QueueLookup queueLookup(TicketScreens* screens) {
        return {&cups_, screens, [this](const std::string& q) { return direct_.takes(q); }};
    }
    // The jobs of a print queue not yet done in the spooler; none when it cannot tell.
    std::optional<size_t> activeJobs(const std::string& queue) { return sink_->activeJobs(queue); }
    // The spooler's state of a queue (the bill printer's, for the window). Throws AppError
    // when the spooler does not answer.
    QueueState queueState(const std::string& queue) { return keeperOf(queue).queueState(queue); }

    // The tickets of an order in grouped printing: one per print queue that has new
    // lines, queues in name order and matched without regard to case, lines sorted by
    // description, each with its own add-ons.
    std::vector<KitchenTicket> ticketsAgrupado(const TPedido& APedido);
    // The ticket of one line, or none when the printer number has no queue set (the
    // waiter is looked up by user code; with `waiters`, once for all the lines of an
    // order).
    std::vector<KitchenTicket> ticketProduto(
        int32_t AImpressora, int32_t AMesa, int32_t ACodProduto, const std::string& ADescrProduto,
        double AQuantidade, const std::string& AUnidade, int32_t AIdGarcom, const std::string& AObs,
        const std::string& AResponsavel,
        const std::vector<std::unique_ptr<TPedidoAdicional>>* AAdicionais,
        std::map<int32_t, TGarcom>* waiters = nullptr);
    // Hands the tickets to the queue (on disk on return) or, without a queue, prints
    // them in order. Throws on the first failure (journal, or spooler without queue).
    void deliver(std::vector<KitchenTicket> tickets);
    // Renders and submits one ticket now; throws when the spooler refuses it.
    void printTicket(const KitchenTicket& ticket);
    // The ticket rendered for `queue` (the layout of ModeloCozinha), with "DESVIADO DE
    // <divertedFrom>" on top when it prints on another printer's queue, and "TELA SEM
    // CONEXÃO" above that when it is a station's paper copy (KitchenTicket::unwatched).
    report::PrintJob ticketJob(const KitchenTicket& ticket, const std::string& queue,
                               const std::string& divertedFrom);
    // Submits one job under the printing lock; returns its job number. Throws AppError
    // when the spooler refuses it.
    int32_t submitJob(const report::PrintJob& job) { return submitter_.submit({job}); }
    // Whether the ticket's order lines are stored on its table, number and product
    // alike (the queue asks for a ticket journaled ahead of a commit that a crash
    // may have prevented). Throws DatabaseError.
    bool orderStored(const KitchenTicket& ticket);

    // The backup queue of a queue (ReservaImpressoraN of the printer number whose
    // queue it is, without regard to case), "" for none.
    std::string backupOf(const std::string& queue);
    // The queues of printer numbers 1 to 3, "" where unset.
    std::vector<std::string> printerQueues();

    // Grouped printing of the order (ticketsAgrupado, then deliver).
    void ImprimirAgrupado(const TPedido& APedido);
    // Single-line printing (ticketProduto, then deliver).
    void ImprimirProduto(int32_t AImpressora, int32_t AContaCliente, int32_t AMesa,
                         int32_t ACodProduto, const std::string& ADescrProduto, double AQuantidade,
                         const std::string& AUnidade, int32_t AIdGarcom, const std::string& AObs,
                         const std::string& AResponsavel,
                         const std::vector<std::unique_ptr<TPedidoAdicional>>* AAdicionais);
    // The bill of a table on the bill printer, in turn with the tickets of that queue
    // when there is a queue, and then followed: returns once its job completed, and
    // throws AppError when it failed or did not complete within TempoImpressora
    // (the job is then cancelled, so it never prints late). Fails with "Impressora não
    // configurada!" when Impressora1 is blank and "Conta não encontrada!" when it has no line.
    // At most billLimit() bills wait for the spooler at a time: the one over that fails
    // at once ("Impressora "Caixa": N contas já aguardam impressão; ..."), so that
    // bills held by a printer or a spooler that does not answer leave the service's
    // call threads to the orders and reads.
    void ImprimirConferenciaMesa(int32_t AContaCliente);
    void setBillLimit(size_t n) { bill_.setLimit(n); }
    size_t billLimit() const { return bill_.limit(); }
    // The server stops: bills waiting for the spooler answer at once (a job of theirs
    // in the spooler is cancelled), and new ones fail. Not undone.
    void stopBills();

    // What a ticket of these work tables looks like with the current settings
    // (previews, documentation, tests); nothing is printed. grouped: the ticket of
    // a whole order (lines parted by a separator) or of one line.
    report::Prepared prepareTicket(const report::DataSet& tmpPedido,
                                   const report::DataSet& tmpAdicionais, bool grouped);
    report::Prepared prepareBill(int32_t AContaCliente);

    // Empty work tables with the fields of the tickets.
    static report::DataSet newTmpPedido();
    static report::DataSet newTmpAdicionais();

  private:
    // Who keeps the jobs of a queue: its direct printer, or the spooler.
    JobKeeper& keeperOf(const std::string& queue);
    DirectPrinters::Services directServices();

    TdtmConexao& dtm_;
    std::shared_ptr<report::PrintSink> sink_;
    OrderTickets tickets_;
    PageRenderer renderer_;
    SpoolerSubmitter submitter_;
    CupsDestination cups_{renderer_, submitter_, *sink_};
    DirectPrinters direct_{directServices()};
    TableBill bill_;
    TicketQueue* queue_ = nullptr;
};

}  // namespace tms
