#include "printing/datamodule_relatorio.h"

#include <algorithm>

#include "base/Errors.h"
#include "base/Text.h"
#include "data/datamodule_conexao.h"
#include "printing/EscPos.h"
#include "printing/layouts/Layouts.h"

namespace tms {

using report::DataSet;

namespace {

db::Field textField(const std::string& s, size_t length) {
    return db::Field::ofText(utf8Prefix(s, length));  // longer text is cut, as the work tables do
}

void addAddOns(DataSet& adds, int32_t id,
               const std::vector<std::unique_ptr<TPedidoAdicional>>* list) {
    if (!list) return;
    for (const auto& a : *list)
        adds.rows.push_back(
            {db::Field::ofInt(id, 0), textField(a->Descricao, 50), textField(a->Tipo, 1)});
}

std::vector<db::Field> pedidoRow(int32_t id, const std::string& printer, int32_t mesa,
                                 const std::string& responsavel, int32_t produto,
                                 const std::string& descricao, double quantidade,
                                 const std::string& unidade, int32_t idGarcom,
                                 const std::string& garcom, const std::string& obs) {
    return {db::Field::ofInt(id, 0),
            textField(printer, 100),
            db::Field::ofInt(mesa, 0),
            textField(responsavel, 50),
            textField(std::to_string(produto), 50),
            textField(descricao, 200),
            db::Field::ofDouble(quantidade),
            textField(unidade, 5),
            db::Field::ofInt(idGarcom, 0),
            textField(garcom, 50),
            textField(obs, 100)};
}

}  // namespace

TdtmRelatorio::TdtmRelatorio(TdtmConexao& dtm, std::shared_ptr<report::PrintSink> sink)
    : dtm_(dtm), sink_(std::move(sink)) {}

DataSet TdtmRelatorio::newTmpPedido() {
    DataSet d;
    d.columns = {"ID",          "IMPRESSORA",    "MESA",       "RESPONSAVEL",
                 "COD_PRODUTO", "DESCR_PRODUTO", "QUANTIDADE", "UNIDADE",
                 "ID_GARCOM",   "GARCOM",        "OBS"};
    return d;
}

DataSet TdtmRelatorio::newTmpAdicionais() {
    DataSet d;
    d.columns = {"id", "Descricao", "Tipo"};
    return d;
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

void TdtmRelatorio::ImprimirAgrupado(const TPedido& APedido) {
    DataSet tmpPedido = newTmpPedido(), tmpAdicionais = newTmpAdicionais();
    std::vector<std::string> printers;  // sorted without regard to case, no repeats
    for (const auto& item : APedido.Itens) {
        if (!item->Novo || item->Impressora <= 0) continue;
        std::string name = printerOf(item->Impressora);
        if (trimView(name).empty()) continue;
        auto at = std::lower_bound(
            printers.begin(), printers.end(), name,
            [](const std::string& a, const std::string& b) { return lessNoCase(a, b); });
        if (at == printers.end() || !equalsNoCase(*at, name)) printers.insert(at, name);
        auto id = static_cast<int32_t>(tmpPedido.rows.size() + 1);
        tmpPedido.rows.push_back(pedidoRow(id, name, APedido.Mesa, APedido.Responsavel,
                                           item->IdProduto, item->NomeProduto, item->Quantidade,
                                           item->Unidade, APedido.Garcom.IdFuncionario,
                                           APedido.Garcom.Nome, item->Observacao));
        addAddOns(tmpAdicionais, id, &item->Adicionais);
    }
    std::stable_sort(
        tmpPedido.rows.begin(), tmpPedido.rows.end(),
        [](const auto& a, const auto& b) { return a[5].asString() < b[5].asString(); });
    std::vector<Ticket> tickets;
    for (const auto& name : printers) {
        DataSet one = newTmpPedido();
        for (const auto& row : tmpPedido.rows)
            if (row[1].asString() == name) one.rows.push_back(row);
        if (!one.empty())
            tickets.push_back(ticketFor(name, one.rows[0][2].asInt(), one, tmpAdicionais));
    }
    submit(tickets);
}

void TdtmRelatorio::ImprimirProduto(
    int32_t AImpressora, int32_t /*AContaCliente*/, int32_t AMesa, int32_t ACodProduto,
    const std::string& ADescrProduto, double AQuantidade, const std::string& AUnidade,
    int32_t AIdGarcom, const std::string& AObs, const std::string& AResponsavel,
    const std::vector<std::unique_ptr<TPedidoAdicional>>* AAdicionais) {
    std::string name = printerOf(AImpressora);
    if (trimView(name).empty()) return;
    TGarcom garcom;
    garcom.GetGarcom(dtm_, AIdGarcom);  // a code that matches no user prints -1 and no name
    DataSet tmpPedido = newTmpPedido(), tmpAdicionais = newTmpAdicionais();
    tmpPedido.rows.push_back(pedidoRow(1, std::to_string(AImpressora), AMesa, AResponsavel,
                                       ACodProduto, ADescrProduto, AQuantidade, AUnidade,
                                       garcom.IdFuncionario, garcom.Nome, AObs));
    addAddOns(tmpAdicionais, 1, AAdicionais);
    submit({ticketFor(name, AMesa, tmpPedido, tmpAdicionais)});
}

report::Prepared TdtmRelatorio::prepareTicket(const DataSet& tmpPedido,
                                              const DataSet& tmpAdicionais) {
    auto& r = dtm_.config().Restaurante();
    const report::TicketModel& model = report::ticketModel(r.ModeloCozinha());
    report::RunOptions options;
    if (model.rollWidth) options.pageWidth = r.LarguraBobina();
    // The separator follows the setting of this very ticket.
    if (!r.AgruparItensPedido()) options.hiddenBands.push_back(report::kSeparatorBand);
    options.leftMargin = r.MargemLeft() * 10;
    report::ReportData data{&tmpPedido, &tmpAdicionais, nullptr};
    return report::prepare(model.layout(), data, options);
}

TdtmRelatorio::Ticket TdtmRelatorio::ticketFor(const std::string& printer, int32_t mesa,
                                               const DataSet& tmpPedido,
                                               const DataSet& tmpAdicionais) {
    return render(prepareTicket(tmpPedido, tmpAdicionais), printer,
                  "Impressão pedido mesa " + std::to_string(mesa));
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
    submit({render(prepareBill(AContaCliente), r.impressoraPrevia(),
                   "Impressão de Conta Cliente mesa: " + std::to_string(AContaCliente))});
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
