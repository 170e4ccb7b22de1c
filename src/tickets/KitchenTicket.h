#pragma once
// The typed ticket: what a kitchen ticket says, independent of any destination. The
// queue keeps it in its journal; printing turns it into work tables and a page, the
// kitchen screens into a card. Plain values, safe to copy between threads.
#include <cstdint>
#include <string>
#include <vector>

namespace tms {

// One row of a ticket (a tmpPedido row).
struct TicketLine {
    int32_t id = 1;           // ID: the row's number in its printing run
    std::string impressora;   // IMPRESSORA: the queue name (grouped) or the printer number
    int32_t mesa = 0;         // MESA
    std::string responsavel;  // RESPONSAVEL
    std::string codProduto;   // COD_PRODUTO, decimal text
    std::string descrProduto;
    double quantidade = 0;
    std::string unidade;
    int32_t idGarcom = -1;
    std::string garcom;
    std::string obs;
    bool operator==(const TicketLine&) const = default;
};

// One add-on row (a tmpAdicionais row) of the line whose id it carries.
struct TicketAddOn {
    int32_t id = 1;
    std::string descricao, tipo;
    bool operator==(const TicketAddOn&) const = default;
};

// A line of the order in LANCA_MESA: its number on the table and its product.
struct OrderLine {
    int32_t sequ = 0;
    int32_t produto = 0;
    bool operator==(const OrderLine&) const = default;
};

// One ticket for one print queue.
struct KitchenTicket {
    std::string printer;  // the queue name as the settings spell it
    int32_t mesa = 0;
    bool grouped = false;  // all new lines of an order for this queue, or one line
    std::vector<TicketLine> lines;
    std::vector<TicketAddOn> addOns;
    int64_t createdMs = 0;  // when the order was answered, milliseconds since the epoch
    // The order's new lines, while the ticket is journaled ahead of the order's
    // commit: after a crash it prints only if they are stored. Empty once confirmed.
    std::vector<OrderLine> orderLines;
    // Its mark in the spooler while the queue sends it (its journal number and
    // createdMs), which lets a start after a crash find a job whose number the journal
    // never got. Not journaled: it is made again from those.
    std::string mark;
    // A paper copy made for a station none of whose screens was connected (its name;
    // "" for any other ticket): printed marked "TELA SEM CONEXÃO", never shown on a
    // screen. The ticket it copies names that station in onPaper, so the station's
    // screens show it as printed once one connects.
    std::string unwatched;
    std::vector<std::string> onPaper;
    // Sent again because an earlier copy may have printed: its first line says so
    // ("REIMPRESSÃO"). Not journaled: a start finds the earlier job uncertain again.
    bool reprint = false;

    // The print-job title of the ticket.
    std::string title() const;
    // "2 x FILE, 1 x SUCO": the products, for log lines.
    std::string products() const;
    bool operator==(const KitchenTicket&) const = default;
};

}  // namespace tms
