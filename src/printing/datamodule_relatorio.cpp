#include "printing/datamodule_relatorio.h"

#include <algorithm>

#include "base/Errors.h"
#include "base/Text.h"
#include "data/datamodule_conexao.h"
#include "printing/EscPos.h"
#include "printing/TicketQueue.h"
#include "printing/layouts/Layouts.h"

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

std::string TdtmRelatorio::printerOf(int32_t number) {
    auto& r = dtm_.config().Restaurante();
    switch (number) {
        case 1:
            return r.impressora1();
        case 2:
            return r.impressora2();
        case 3:
            return r.impressora3();
        default:
            return "";
    }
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
    submit({ticketFor(ticket)});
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

TdtmRelatorio::Ticket TdtmRelatorio::ticketFor(const KitchenTicket& ticket) {
    return render(
        prepareTicket(tmpPedidoOf(ticket.lines), tmpAdicionaisOf(ticket.addOns), ticket.grouped),
        ticket.printer, "Impressão pedido mesa " + std::to_string(ticket.mesa));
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

void TdtmRelatorio::ImprimirConferenciaMesa(int32_t AContaCliente) {
    auto& r = dtm_.config().Restaurante();
    if (trimView(r.impressora1()).empty()) throw AppError("Impressora não configurada!");
    auto print = [&] {
        submit({render(prepareBill(AContaCliente), r.impressoraPrevia(),
                       "Impressão de Conta Cliente mesa: " + std::to_string(AContaCliente))});
    };
    // In turn with the tickets already waiting, so the spooler sees them in order.
    if (queue_)
        queue_->runInTurn(print);
    else
        print();
}

TdtmRelatorio::Ticket TdtmRelatorio::render(const report::Prepared& page,
                                            const std::string& printer, const std::string& title) {
    // Thermal printers listed in [ESCPOS] get the page as their own raster commands.
    int32_t largura = dtm_.config().EscPosLargura(printer);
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

void TdtmRelatorio::submit(const std::vector<Ticket>& tickets) {
    // The spooler gets one run's tickets in order, never mixed with another run's;
    // the first refusal ends the run.
    std::lock_guard lock(mutex_);
    for (const auto& t : tickets) sink_->submit(t, [this](const auto& m) { dtm_.GravarLog(m); });
}

}  // namespace tms
