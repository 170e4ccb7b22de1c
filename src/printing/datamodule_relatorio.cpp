#include "printing/datamodule_relatorio.h"

#include <algorithm>
#include <thread>

#include "base/Errors.h"
#include "base/Text.h"
#include "data/datamodule_conexao.h"
#include "printing/EscPos.h"
#include "printing/layouts/Layouts.h"
#include "tickets/Printers.h"
#include "tickets/TicketQueue.h"

namespace tms {

using report::DataSet;

namespace {
std::vector<TicketAddOn> addOnsOf(int32_t id,
                                  const std::vector<std::unique_ptr<TPedidoAdicional>>* list) {
    std::vector<TicketAddOn> out;
    if (list)
        for (const auto& a : *list) out.push_back({id, a->Descricao, a->Tipo});
    return out;
}
}  // namespace

TdtmRelatorio::TdtmRelatorio(TdtmConexao& dtm, std::shared_ptr<report::PrintSink> sink)
    : dtm_(dtm), sink_(std::move(sink)) {}

DataSet TdtmRelatorio::newTmpPedido() {
    return tmpPedidoOf({});
}

DataSet TdtmRelatorio::newTmpAdicionais() {
    return tmpAdicionaisOf({});
}

void TdtmRelatorio::setQueue(TicketQueue* queue) {
    queue_ = queue;
}

std::unique_ptr<TicketQueue> TdtmRelatorio::startQueue(const std::filesystem::path& folder,
                                                       TicketScreens* screens) {
    auto& r = dtm_.config().Restaurante();
    auto queue = std::make_unique<TicketQueue>(
        folder,
        TicketQueue::Services{router(screens), [this](const std::string& m) { dtm_.GravarLog(m); },
                              [&r] { return r.ValidadeTicket(); },
                              [this](const KitchenTicket& t) { return orderStored(t); },
                              [this](const std::string& q) { return backupOf(q); },
                              [&r] { return r.TempoImpressora(); },
                              [this] { return printerQueues(); }, screens});
    setQueue(queue.get());
    return queue;
}

DestinationRouter TdtmRelatorio::router(TicketScreens* screens) {
    DestinationRouter routes(cups_);
    // Before the others: a name in [IMPRESSORAS_DIRETAS] is that printer, whatever else has it.
    routes.add([this](const std::string& q) { return direct_.takes(q); }, direct_);
    std::vector<std::string> direct;
    for (const auto& [name, address] : dtm_.config().file().readSection(kDirectPrintersSection))
        direct.push_back(name);
    direct_.watch(direct);
    if (screens) routes.add(onlyOnScreens(*screens, *sink_), *screens);
    return routes;
}

DirectPrinters::Services TdtmRelatorio::directServices() {
    auto& file = dtm_.config().file();
    return {[&file](const std::string& q) { return directPrinter(file, q); },
            [this](const KitchenTicket& t, const std::string& q, const std::string& from) {
                return ticketJob(t, q, from);
            },
            [this] {
                int32_t s = dtm_.config().Restaurante().TempoImpressora();
                return std::chrono::seconds(s > 0 ? s : 15);
            },
            [this](const std::string& m) { dtm_.GravarLog(m); }};
}

JobKeeper& TdtmRelatorio::keeperOf(const std::string& queue) {
    if (direct_.takes(queue)) return direct_;
    return *sink_;
}

std::string TdtmRelatorio::printerOf(int32_t number) {
    return printerQueue(dtm_.config().Restaurante(), number);
}

std::vector<KitchenTicket> TdtmRelatorio::ticketsAgrupado(const TPedido& APedido) {
    std::vector<TicketLine> lines;
    std::vector<TicketAddOn> addOns;
    std::vector<std::string> printers;  // sorted without regard to case, no repeats
    for (const auto& item : APedido.Itens) {
        if (!item->Novo || item->Impressora <= 0) continue;
        std::string name = printerOf(item->Impressora);
        if (trimView(name).empty()) continue;
        auto at = std::lower_bound(
            printers.begin(), printers.end(), name,
            [](const std::string& a, const std::string& b) { return lessNoCase(a, b); });
        if (at == printers.end() || !equalsNoCase(*at, name)) printers.insert(at, name);
        auto id = static_cast<int32_t>(lines.size() + 1);
        lines.push_back({id, name, APedido.Mesa, APedido.Responsavel,
                         std::to_string(item->IdProduto), item->NomeProduto, item->Quantidade,
                         item->Unidade, APedido.Garcom.IdFuncionario, APedido.Garcom.Nome,
                         item->Observacao});
        auto adds = addOnsOf(id, &item->Adicionais);
        addOns.insert(addOns.end(), adds.begin(), adds.end());
    }
    std::stable_sort(lines.begin(), lines.end(), [](const TicketLine& a, const TicketLine& b) {
        return a.descrProduto < b.descrProduto;
    });
    std::vector<KitchenTicket> tickets;
    for (const auto& name : printers) {
        // The same queue under another letter case is the same queue: its lines join.
        KitchenTicket t;
        t.printer = name;
        t.mesa = APedido.Mesa;
        t.grouped = true;
        for (const auto& line : lines)
            if (equalsNoCase(line.impressora, name)) t.lines.push_back(line);
        for (const auto& a : addOns)
            if (std::any_of(t.lines.begin(), t.lines.end(),
                            [&](const TicketLine& l) { return l.id == a.id; }))
                t.addOns.push_back(a);
        if (!t.lines.empty()) tickets.push_back(std::move(t));
    }
    return tickets;
}

std::vector<KitchenTicket> TdtmRelatorio::ticketProduto(
    int32_t AImpressora, int32_t AMesa, int32_t ACodProduto, const std::string& ADescrProduto,
    double AQuantidade, const std::string& AUnidade, int32_t AIdGarcom, const std::string& AObs,
    const std::string& AResponsavel,
    const std::vector<std::unique_ptr<TPedidoAdicional>>* AAdicionais,
    std::map<int32_t, TGarcom>* waiters) {
    std::string name = printerOf(AImpressora);
    if (trimView(name).empty()) return {};
    TGarcom garcom;
    if (waiters && waiters->count(AIdGarcom)) {
        garcom = waiters->at(AIdGarcom);
    } else {
        garcom.GetGarcom(dtm_, AIdGarcom);  // a code that matches no user prints -1, no name
        if (waiters) waiters->emplace(AIdGarcom, garcom);
    }
    KitchenTicket t;
    t.printer = name;
    t.mesa = AMesa;
    t.grouped = false;
    t.lines.push_back({1, std::to_string(AImpressora), AMesa, AResponsavel,
                       std::to_string(ACodProduto), ADescrProduto, AQuantidade, AUnidade,
                       garcom.IdFuncionario, garcom.Nome, AObs});
    t.addOns = addOnsOf(1, AAdicionais);
    return {std::move(t)};
}

void TdtmRelatorio::deliver(std::vector<KitchenTicket> tickets) {
    if (queue_) {
        queue_->enqueue(std::move(tickets));
        return;
    }
    for (const auto& t : tickets) printTicket(t);
}

void TdtmRelatorio::printTicket(const KitchenTicket& ticket) {
    submit({ticketJob(ticket, ticket.printer, {})});
}

bool TdtmRelatorio::orderStored(const KitchenTicket& ticket) {
    if (ticket.orderLines.empty()) return true;
    auto [first, last] =
        std::minmax_element(ticket.orderLines.begin(), ticket.orderLines.end(),
                            [](const OrderLine& a, const OrderLine& b) { return a.sequ < b.sequ; });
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

std::string TdtmRelatorio::backupOf(const std::string& queue) {
    return backupQueueOf(dtm_.config().Restaurante(), queue);
}

std::vector<std::string> TdtmRelatorio::printerQueues() {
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
    auto& r = dtm_.config().Restaurante();
    const report::TicketModel& model = report::ticketModel(r.ModeloCozinha());
    report::RunOptions options;
    if (model.rollWidth) options.pageWidth = r.LarguraBobina();
    // The separator follows the mode the ticket was made in, not today's setting.
    if (!grouped) options.hiddenBands.push_back(report::kSeparatorBand);
    options.leftMargin = r.MargemLeft() * 10;
    report::ReportData data{&tmpPedido, &tmpAdicionais, nullptr};
    return report::prepare(model.layout(), data, options);
}

report::PrintJob TdtmRelatorio::ticketJob(const KitchenTicket& ticket, const std::string& queue,
                                          const std::string& divertedFrom) {
    report::Prepared page =
        prepareTicket(tmpPedidoOf(ticket.lines), tmpAdicionaisOf(ticket.addOns), ticket.grouped);
    // The kitchen sees at once that this ticket belongs to another printer, or that an
    // earlier copy of it may have printed.
    std::string top = divertedFrom.empty() ? "" : "DESVIADO DE " + divertedFrom;
    if (ticket.reprint) top = top.empty() ? "REIMPRESSÃO" : "REIMPRESSÃO - " + top;
    if (!top.empty()) {
        constexpr double kLine = 7;  // millimetres
        for (auto& item : page.items) item.y += kLine;
        report::Style style;
        style.pt = 12;
        style.bold = true;
        style.inverse = true;
        page.items.insert(
            page.items.begin(),
            report::Placed{report::Box::Kind::Text, 1, 1, page.width - 2, kLine - 2, top, style});
        page.height += kLine;
    }
    return render(page, queue, ticket.title());
}

report::Prepared TdtmRelatorio::prepareBill(int32_t AContaCliente) {
    auto& db = dtm_.FDConnection1();
    DataSet sqlMesa = db.query(
        "select lanca_mesa.*, PRODUTOS.DESC_PRO, PRODUTOS.UNID_PRO, lanca_mesa.quan_mes * "
        "lanca_mesa.unit_mes as valor_total from lanca_mesa inner join produtos on ( "
        "produtos.CODI_PRO = lanca_mesa.PROD_MES ) where lanca_mesa.CODI_MES = :mesa order by "
        "desc_pro",
        {{"mesa", AContaCliente}});
    if (sqlMesa.empty()) throw DatabaseError("Conta não encontrada!");
    DataSet sqlEmpresa = db.query(
        "select configura.FANTASIA, configura.CNPJ, configura.ENDERECO, configura.NUMERO, "
        "configura.CIDADE, configura.UF, configura.FONE from configura where configura.CODIGO=1");
    report::RunOptions options;
    options.leftMargin = dtm_.config().Restaurante().MargemLeft() * 10;
    report::ReportData data{&sqlMesa, nullptr, &sqlEmpresa};
    return report::prepare(report::RelConta(), data, options);
}

void TdtmRelatorio::stopBills() {
    billsStopped_ = true;
    if (queue_) queue_->closeTurns();
}

void TdtmRelatorio::ImprimirConferenciaMesa(int32_t AContaCliente) {
    auto& r = dtm_.config().Restaurante();
    if (trimView(r.impressora1()).empty()) throw AppError("Impressora não configurada!");
    std::string queue = r.impressoraPrevia();
    if (billsStopped_) throw AppError("Servidor em encerramento: a conta não foi impressa.");
    // Counted while it waits for the spooler; the one over the limit is turned away
    // at once rather than hold a call thread too.
    struct Waiting {
        std::atomic<size_t>& n;
        ~Waiting() { --n; }
    } waiting{billsWaiting_};
    size_t before = billsWaiting_++;
    if (before >= billLimit_)
        throw AppError("Impressora \"" + queue + "\": " + std::to_string(before) +
                       " contas já aguardam impressão; esta não foi impressa. Tente de novo em "
                       "instantes.");
    // What the printing thread and this call share: the call may give up waiting
    // before the job ran (a job submitted after that is taken back).
    struct Run {
        std::mutex mutex;
        int32_t job = 0;
        bool gaveUp = false;
    };
    auto run = std::make_shared<Run>();
    auto print = [this, run, AContaCliente, queue] {
        int32_t job =
            submit({render(prepareBill(AContaCliente), queue,
                           "Impressão de Conta Cliente mesa: " + std::to_string(AContaCliente))});
        std::lock_guard lock(run->mutex);
        run->job = job;
        if (run->gaveUp && job) {
            try {
                keeperOf(queue).cancel(job);  // the waiter was told it did not print
            } catch (const std::exception&) {
            }
        }
    };
    if (!queue_) return print();
    // In turn with the tickets of its queue already waiting, so the spooler sees them
    // in order; a printer that does not print is an error the waiter sees in time.
    int32_t seconds = r.TempoImpressora();
    auto limit = std::chrono::seconds(seconds > 0 ? seconds : 15);
    try {
        queue_->runInTurn(queue, print, limit);
    } catch (...) {
        std::lock_guard lock(run->mutex);
        run->gaveUp = true;
        throw;
    }
    int32_t job;
    {
        std::lock_guard lock(run->mutex);
        job = run->job;
    }
    followBill(job, queue, limit);
}

void TdtmRelatorio::followBill(int32_t job, const std::string& queue, std::chrono::seconds limit) {
    if (job == 0) return;  // a spooler that cannot follow its jobs
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        JobState state = JobState::Waiting;
        try {
            state = keeperOf(queue).jobState(job);
        } catch (const std::exception&) {
            // asked again until the limit
        }
        switch (state) {
            case JobState::Completed:
                return;
            case JobState::Canceled:
                throw AppError("Impressora \"" + queue + "\": a conta foi cancelada no CUPS.");
            case JobState::Aborted:
            case JobState::Gone:
                throw AppError("Impressora \"" + queue + "\": a conta não foi impressa.");
            case JobState::Uncertain:
                throw AppError("Impressora \"" + queue +
                               "\": a impressora não confirmou a conta; confira se saiu.");
            case JobState::Waiting:
                break;
        }
        if (std::chrono::steady_clock::now() >= until || billsStopped_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Taken back, so that it never prints after the waiter asked again.
    if (billsStopped_) {
        try {
            keeperOf(queue).cancel(job);
        } catch (const std::exception&) {
        }
        throw AppError("Servidor em encerramento: a conta não foi impressa.");
    }
    std::string reason = "não imprimiu em " + std::to_string(limit.count()) + " s";
    try {
        keeperOf(queue).cancel(job);
        QueueState q = keeperOf(queue).queueState(queue);
        if (!q.reason.empty()) reason = q.reason;
    } catch (const std::exception&) {
    }
    throw AppError("Impressora \"" + queue + "\": " + reason + "; a conta não foi impressa.");
}

TdtmRelatorio::Ticket TdtmRelatorio::render(const report::Prepared& page,
                                            const std::string& printer, const std::string& title) {
    // Thermal printers listed in [ESCPOS] get the page as their own raster commands.
    int32_t largura = dtm_.config().EscPosLargura(printer);
    if (largura == 0 && direct_.takes(printer)) largura = 80;  // a direct printer: always raster
    if (largura == 0)
        return Ticket{printer,    title,      Ticket::Format::Pdf, report::toPdf(page, title),
                      page.width, page.height};
    if (report::escpos::printableDots(largura) == 0)
        throw AppError("[ESCPOS] " + printer + "=" + std::to_string(largura) +
                       ": a largura do papel deve ser 80 ou 58 (mm).");
    return Ticket{printer,
                  title,
                  Ticket::Format::EscPos,
                  report::escpos::encode(report::escpos::raster(page, largura)),
                  page.width,
                  page.height};
}

int32_t TdtmRelatorio::submit(const std::vector<Ticket>& tickets) {
    // The spooler gets one run's tickets in order, never mixed with another run's;
    // the first refusal ends the run.
    std::lock_guard lock(mutex_);
    int32_t job = 0;
    for (const auto& t : tickets)
        job = direct_.takes(t.printer)
                  ? direct_.submit(t.printer, t.data)
                  : sink_->submit(t, [this](const auto& m) { dtm_.GravarLog(m); });
    return job;
}

}  // namespace tms
