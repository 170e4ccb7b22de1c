#pragma once
// Pages from the layouts, and the jobs a print queue gets of them: a PDF of the exact
// page size, or the page as raster ESC/POS commands for a queue listed in [ESCPOS].
// Reads the settings afresh at every call; safe to share between threads (pages
// render side by side).
#include <string>

#include "printing/PrintSink.h"
#include "printing/Report.h"
#include "tickets/KitchenTicket.h"

namespace tms {

class TConfigFile;

class PageRenderer {
  public:
    explicit PageRenderer(TConfigFile& config) : config_(config) {}

    // What a ticket of these work tables looks like with the current settings (the
    // layout of ModeloCozinha). grouped: the ticket of a whole order (lines parted by a
    // separator) or of one line.
    report::Prepared ticketPage(const report::DataSet& tmpPedido,
                                const report::DataSet& tmpAdicionais, bool grouped);
    // The ticket rendered for `queue`, with "DESVIADO DE <divertedFrom>" on top when it
    // prints on another printer's queue.
    report::PrintJob ticketJob(const KitchenTicket& ticket, const std::string& queue,
                               const std::string& divertedFrom);
    // The page as the job `queue` takes (PDF, or ESC/POS for an [ESCPOS] queue). Throws
    // AppError for an [ESCPOS] paper width it cannot print.
    report::PrintJob job(const report::Prepared& page, const std::string& queue,
                         const std::string& title);

  private:
    TConfigFile& config_;
};

}  // namespace tms
