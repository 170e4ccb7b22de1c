#include "model/PedidoClass.h"

namespace tms {

Json TPedidoAdicional::toDocument() const {
    Json j = Json::object();
    j["id"] = Id;
    j["tipo"] = Tipo;
    j["descricao"] = Descricao;
    j["valor"] = jsonNumber(Valor);
    return j;
}

void TPedidoAdicional::readDocument(const DocReader& r) {
    r.integer("id", Id);
    r.text("tipo", Tipo);
    r.text("descricao", Descricao);
    r.number("valor", Valor);
}

double TPedidoItem::ValorTotal() const {
    return static_cast<double>(static_cast<long double>(Quantidade) * ValorUnitario);
}

TPedidoAdicional& TPedidoItem::AddAdicional() {
    Adicionais.push_back(std::make_unique<TPedidoAdicional>());
    return *Adicionais.back();
}

Json TPedidoItem::toDocument() const {
    Json j = Json::object();
    j["id"] = Id;
    j["idgarcom"] = IdGarcom;
    j["nomegarcom"] = NomeGarcom;
    j["idproduto"] = IdProduto;
    j["nomeproduto"] = NomeProduto;
    j["quantidade"] = jsonNumber(Quantidade);
    j["unidade"] = Unidade;
    j["valorunitario"] = jsonNumber(ValorUnitario);
    j["observacao"] = Observacao;
    j["impressora"] = Impressora;
    j["novo"] = Novo;
    j["valortotal"] = jsonNumber(ValorTotal());
    Json adds = Json::array();
    for (const auto& a : Adicionais) adds.push_back(a->toDocument());
    j["adicionais"] = std::move(adds);
    return j;
}

void TPedidoItem::readDocument(const DocReader& r) {
    r.integer("id", Id);
    r.integer("idgarcom", IdGarcom);
    r.text("nomegarcom", NomeGarcom);
    r.integer("idproduto", IdProduto);
    r.text("nomeproduto", NomeProduto);
    r.number("quantidade", Quantidade);
    r.text("unidade", Unidade);
    r.number("valorunitario", ValorUnitario);
    r.text("observacao", Observacao);
    r.integer("impressora", Impressora);
    r.boolean("novo", Novo);
    r.array("adicionais", "TPedidoAdicional",
            [&](const DocReader& e) { AddAdicional().readDocument(e); });
}

double TPedido::ValorTotal() const {
    double total = 0;
    for (const auto& i : Itens) total += i->ValorTotal();
    return total;
}

void TPedido::Clear() {
    IdConta = 0;
    Mesa = 0;
    Responsavel.clear();
    Itens.clear();
}

TPedidoItem& TPedido::AddItem() {
    Itens.push_back(std::make_unique<TPedidoItem>());
    return *Itens.back();
}

Json TPedido::toDocument() const {
    Json j = Json::object();
    j["idconta"] = IdConta;
    j["mesa"] = Mesa;
    j["garcom"] = Garcom.toDocument();
    j["hrabertura"] = dateTimeToJson(HrAbertura);
    j["responsavel"] = Responsavel;
    j["valortotal"] = jsonNumber(ValorTotal());
    Json itens = Json::array();
    for (const auto& i : Itens) itens.push_back(i->toDocument());
    j["itens"] = std::move(itens);
    return j;
}

void TPedido::readDocument(const DocReader& r) {
    r.integer("idconta", IdConta);
    r.integer("mesa", Mesa);
    r.object("garcom", [&](const DocReader& g) { Garcom.readDocument(g); });
    r.dateTime("hrabertura", HrAbertura);
    r.text("responsavel", Responsavel);
    r.array("itens", "TPedidoItem", [&](const DocReader& e) { AddItem().readDocument(e); });
}

}  // namespace tms
