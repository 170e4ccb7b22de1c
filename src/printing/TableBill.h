#pragma once
// The bill of a table on the bill printer: in turn with the tickets of that queue when
// there is a ticket queue, and then followed until its job completed. At most limit()
// bills wait for the spooler at a time, so that bills held by a printer or a spooler
// that does not answer leave the service's call threads to the orders and reads.
// Safe to share between threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "printing/DirectPrinter.h"
#include "printing/PageRenderer.h"
#include "printing/PrintSink.h"
#include "printing/Report.h"
#include "printing/SpoolerSubmitter.h"

namespace tms {

class TdtmConexao;
class TicketQueue;

class TableBill {
  public:
    // What it is given must outlive it.
    TableBill(TdtmConexao& dtm, PageRenderer& renderer, SpoolerSubmitter& submitter,
              report::PrintSink& sink, DirectPrinters& direct)
        : dtm_(dtm), renderer_(renderer), submitter_(submitter), sink_(sink), direct_(direct) {}

    // Bills go in turn with this queue's tickets from here on (null: at once).
    void setQueue(TicketQueue* queue) { queue_ = queue; }
    // Prints the bill of `conta` and returns once its job completed; throws AppError
    // when it failed or did not complete within TempoImpressora (the job is then
    // cancelled, so it never prints late). "Impressora não configurada!" when
    // Impressora1 is blank, "Conta não encontrada!" when it has no line, and at once
    // ("Impressora "Caixa": N contas já aguardam impressão; ...") over the limit.
    void print(int32_t conta);
    // The bill's page (the database's lines of the table and the company's data).
    report::Prepared page(int32_t conta);
    void setLimit(size_t n) { limit_ = n > 0 ? n : 1; }
    size_t limit() const { return limit_; }
    // Bills waiting for the spooler answer at once (a job of theirs in the spooler is
    // cancelled), and new ones fail. Not undone.
    void stop();

  private:
    // Submits the bill on the printing thread in turn with its queue's tickets; answers
    // its job number.
    int32_t printInTurn(int32_t conta, const std::string& queue, std::chrono::seconds limit);
    int32_t submit(int32_t conta, const std::string& queue);
    // Who keeps the bill's job: the queue's direct printer, or the spooler.
    JobKeeper& keeperOf(const std::string& queue);
    // Waits for the bill's job to complete (see print).
    void follow(int32_t job, const std::string& queue, std::chrono::seconds limit);
    [[noreturn]] void notPrinted(int32_t job, const std::string& queue, std::chrono::seconds limit);

    TdtmConexao& dtm_;
    PageRenderer& renderer_;
    SpoolerSubmitter& submitter_;
    report::PrintSink& sink_;
    DirectPrinters& direct_;
    std::atomic<TicketQueue*> queue_{nullptr};
    std::atomic<size_t> limit_{4}, waiting_{0};
    std::atomic<bool> stopped_{false};
};

}  // namespace tms
