/*
 * Builds the Portuguese sentences for printer states, ticket outcomes and errors, purely from the
 * arguments, and returns them without logging or storing anything. A printer's change takes its
 * cause from reason() and adds the start time, while messages about a single ticket end in
 * describe(), so a change there rewords them all. No state is shared between the functions and
 * they need no order of calls.
 */
#include "tickets/TicketTexts.h"

#include "base/DateTime.h"
#include "tickets/TicketQueue.h"

namespace tms {

std::string printerStateText(const PrinterStatus& s) {
    // Zero would read "0 pedidos aguardando", but both uses below are guarded by waiting > 0.
    std::string waiting =
        s.waiting == 1 ? "1 pedido aguardando" : std::to_string(s.waiting) + " pedidos aguardando";
    if (!s.up) {
        std::string line = s.reason + " desde " + localClockText(s.sinceMs, false);
        // Failover wins over the count: with 3 tickets waiting and a backup in use, only the
        // diversion is told.
        if (s.failover) return line + ", desviando para " + s.backup;
        if (s.waiting > 0) return line + ", " + waiting;
        return line;
    }
    // The time here is the oldest ticket's, not sinceMs, which dates the failure in the branch
    // above.
    if (s.waiting > 0) return waiting + " desde " + localClockText(s.oldestMs, false);
    return "imprimindo normalmente";
}

namespace ticketText {

std::string reason(const PrinterHealth::Reason& r) {
    switch (r.fault) {
        case PrinterHealth::Fault::Said:
            return r.words;
        case PrinterHealth::Fault::Unreachable:
            return "serviço de impressão parado";
        case PrinterHealth::Fault::NoAnswer:
            return "desligada ou sem resposta";
        case PrinterHealth::Fault::JobFailed:
            return "erro na impressão";
    }
    // Reached only by a fault value outside the cases above; without it such a value would run off
    // the end of the function.
    return r.words;
}

std::string change(const PrinterHealth::Change& c) {
    std::string since = reason(c.reason) + " desde " + localClockText(c.sinceMs, true);
    // On recovery, reason and sinceMs must still describe the failure that ended, as they go in
    // the parentheses; backup and detail are ignored.
    if (!c.down) return "Impressora \"" + c.printer + "\": imprimindo normalmente (" + since + ")";
    std::string line =
        "Impressora \"" + c.printer + "\": " + since +
        (c.backup.empty() ? ", pedidos aguardando" : ", desviando para \"" + c.backup + "\"");
    if (!c.detail.empty()) line += ". " + c.detail;
    return line;
}

std::string errorDetail(const std::string& error) {
    return "Erro ao imprimir: " + error;
}

// An empty message stays empty rather than a bare "CUPS: ", so change() would add no detail for
// it.
std::string queueDetail(const std::string& message) {
    return message.empty() ? "" : "CUPS: " + message;
}

std::string describe(const KitchenTicket& t) {
    return "mesa " + std::to_string(t.mesa) + ", impressora \"" + t.printer + "\": " + t.products();
}

std::string journalFailedPrintingFromMemory(const std::string& error) {
    return "Pedido gravado, mas o diário de impressão falhou (" + error +
           "): impressão feita da memória.";
}

std::string printingError(const std::string& error) {
    return "Erro ao imprimir: " + error;
}

std::string screensError(const std::string& error) {
    return "Erro ao mostrar nas telas: " + error;
}

// Lower case and no full stop let it follow a prefix such as screensError()'s.
std::string screensCouldNotKeep() {
    return "as telas não puderam guardar o pedido";
}

std::string notStoredDropped(const KitchenTicket& t) {
    return "Pedido não gravado, descartado sem imprimir: " + describe(t);
}

// With read -5 and used 30 it ends "(lido: -5); usando 30."
std::string badAgeLimit(int read, int used) {
    return "ValidadeTicket deve ser um número positivo de minutos (lido: " + std::to_string(read) +
           "); usando " + std::to_string(used) + ".";
}

std::string expired(int minutes, const KitchenTicket& t) {
    return "Pedido descartado sem imprimir após " + std::to_string(minutes) +
           " minutos: " + describe(t);
}

std::string canceledThere(const KitchenTicket& t) {
    return "Pedido cancelado no CUPS, não será impresso de novo: " + describe(t);
}

std::string printedBeforeStop(const KitchenTicket& t) {
    return "Pedido já impresso antes da parada, não será impresso de novo: " + describe(t);
}

std::string takenDespiteError(const KitchenTicket& t) {
    return "Pedido aceito pelo serviço de impressão apesar do erro, não será enviado de novo: " +
           describe(t);
}

std::string printedAfterWait(const std::string& queue, const std::string& tables) {
    return "Pedidos impressos após espera na impressora \"" + queue + "\": mesas " + tables;
}

std::string stopping() {
    return "Servidor em encerramento: impressão indisponível.";
}

// The number is printed as given, so a wait held in milliseconds must be converted first.
std::string turnTimedOut(const std::string& queue, int64_t seconds) {
    return "A impressora \"" + queue + "\" não atendeu em " + std::to_string(seconds) +
           " s: pedidos anteriores ainda aguardam. Tente de novo.";
}

std::string unknownError() {
    return "erro desconhecido";
}

}  // namespace ticketText
}  // namespace tms
