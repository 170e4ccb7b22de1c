#pragma once
// Thermal printers the server talks to itself ([IMPRESSORAS_DIRETAS]) as a destination
// of kitchen tickets and bills. Per ticket: connect, ask the state (DLE EOT 1, 2, 4),
// send the raster with a GS ( H process id of its own, wait for that id to come back
// (the ticket is then on paper), close; the connection is never kept between tickets,
// since another program may print on the printer too. Each printer has a thread of its
// own, so a printer that does not answer holds nothing but its own tickets, and every
// wait is bounded. While idle a printer is looked at every kIdlePoll (connect, ask,
// close), every kBusyPoll while its tickets wait.
//
// A ticket sent and not confirmed (the connection lost, the power cut, no answer within
// the time limit) is Uncertain: the queue prints it again, marked. A printer that never
// answers GS ( H (older models) is recognised on its first ticket: a ticket is then on
// paper when the printer's state is good kUnconfirmedAfter after it was sent.
//
// A job goes out only once it has been asked about (jobState): the queue asks only
// after its journal keeps the job's number, so a crash can never leave a ticket on
// paper whose job the journal does not know. A job number this process never gave (one
// of a run before a crash) is Uncertain. Safe to call from any thread.
#include <QByteArray>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "printing/PrintSink.h"
#include "settings/DirectPrinters.h"
#include "tickets/Destination.h"

namespace tms {

// What a printer spoken to directly says of itself, in the words shown for it.
enum class PrinterCondition { Unknown, Ok, NearEnd, PaperOut, CoverOpen, Error, Off, Busy };
// "imprimindo normalmente", "papel acabando", "sem papel", "tampa aberta", "erro da
// impressora", "desligada ou sem resposta", "ocupada"; "" for Unknown.
std::string conditionText(PrinterCondition c);
// Whether a printer in that condition prints (near end of paper it still does).
bool conditionPrints(PrinterCondition c);
// The condition the answers to DLE EOT 1, 2 and 4 describe.
PrinterCondition conditionOf(unsigned char printer, unsigned char offline, unsigned char paper);

class DirectPrinters : public Destination {
  public:
    struct Services {
        // The address of a queue name when it is a direct printer (read at every use).
        std::function<std::optional<PrinterAddress>(const std::string& queue)> address;
        // The ticket as ESC/POS for the queue (with "DESVIADO DE" when diverted).
        std::function<report::PrintJob(const KitchenTicket&, const std::string& queue,
                                       const std::string& divertedFrom)>
            render;
        // How long a ticket sent may take to be confirmed (TempoImpressora).
        std::function<std::chrono::seconds()> confirmLimit;
        std::function<void(const std::string&)> log;  // a line per change of state
    };
    static constexpr std::chrono::milliseconds kConnect{2000}, kAnswer{2000};
    static constexpr std::chrono::milliseconds kIdlePoll{8000}, kBusyPoll{1000};
    static constexpr std::chrono::milliseconds kUnconfirmedAfter{3000};
    // How long after the last question a printer counts as watched (polled kBusyPoll).
    static constexpr std::chrono::milliseconds kWatched{5000};

    explicit DirectPrinters(Services services);
    // Ends every printer's thread (within a fraction of a second).
    ~DirectPrinters() override;
    DirectPrinters(const DirectPrinters&) = delete;
    DirectPrinters& operator=(const DirectPrinters&) = delete;

    // Starts looking at these printers (those of them that are direct), so that their
    // state is known before their first ticket.
    void watch(const std::vector<std::string>& queues);
    // Whether the queue name is a direct printer (the router's rule).
    bool takes(const std::string& queue) const;
    int32_t send(const KitchenTicket& ticket, const std::string& queue,
                 const std::string& divertedFrom) override;
    // A job already rendered as ESC/POS (the bill) for the printer of `queue`.
    int32_t submit(const std::string& queue, const QByteArray& escpos);
    JobState jobState(int32_t job) override;
    QueueState queueState(const std::string& queue) override;
    void cancel(int32_t job) override;
    // The printer's condition as last seen, and whether it confirms its tickets (none:
    // not known yet).
    PrinterCondition condition(const std::string& queue);
    std::optional<bool> confirms(const std::string& queue);
    // What a printer says of itself beyond what its tickets told the queue, for the
    // status: its condition when not "imprimindo normalmente" ("papel acabando", or
    // "sem papel" while idle), "sem confirmação de impressão"; none for one not looked at.
    std::vector<std::string> notes(const std::string& queue);

    class Printer;

  private:
    Printer& printerOf(const std::string& queue);
    Printer* owner(int32_t job);

    Services services_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Printer>> printers_;  // by queue key
    std::map<int32_t, Printer*> owners_;                        // job → its printer
    std::atomic<int32_t> nextId_;
};

}  // namespace tms
