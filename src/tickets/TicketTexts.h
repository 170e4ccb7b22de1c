#pragma once
// The texts of the ticket queue and of its printers, in a waiter's words: log lines,
// the errors callers see, and a printer's state as the window and the status page
// show it. The queue's core and the printers' health keep no text of their own.
#include <cstdint>
#include <string>

#include "tickets/KitchenTicket.h"
#include "tickets/PrinterHealth.h"

namespace tms {

struct PrinterStatus;

// The printer's state as the window and the status page show it: "imprimindo
// normalmente", "sem papel desde 20:31, desviando para Bar", "3 pedidos aguardando
// desde 20:29" (times on the machine's clock).
std::string printerStateText(const PrinterStatus& s);

namespace ticketText {

// "sem papel", "serviço de impressão parado", ...
std::string reason(const PrinterHealth::Reason& r);
// The log line of a printer going down or coming up.
std::string change(const PrinterHealth::Change& c);
// The detail of a failure: an error text, or what the other side says of its queue.
std::string errorDetail(const std::string& error);
std::string queueDetail(const std::string& message);
// "mesa 3, impressora "Cozinha": 2 x FILE"
std::string describe(const KitchenTicket& t);

std::string journalFailedPrintingFromMemory(const std::string& error);
std::string printingError(const std::string& error);
std::string screensError(const std::string& error);
std::string screensCouldNotKeep();
std::string notStoredDropped(const KitchenTicket& t);
std::string badAgeLimit(int read, int used);
std::string expired(int minutes, const KitchenTicket& t);
std::string canceledThere(const KitchenTicket& t);
std::string printedBeforeStop(const KitchenTicket& t);
// The spooler took the ticket though its answer was lost: not sent again.
std::string takenDespiteError(const KitchenTicket& t);
// One line per printer once the tickets that waited behind its failure have printed.
std::string printedAfterWait(const std::string& queue, const std::string& tables);
std::string stopping();
std::string turnTimedOut(const std::string& queue, int64_t seconds);
std::string unknownError();

}  // namespace ticketText
}  // namespace tms
