/*
 * Carries an order, its lines and their add-ons to and from JSON and adds up the totals. Writing
 * and reading both walk down the ownership tree: TPedido hands over to its waiter and to each
 * TPedidoItem, which hands over to each TPedidoAdicional. Totals are computed on demand and
 * written out, but never read back.
 */
#include "model/PedidoClass.h"

namespace tms {

void TPedidoAdicional::writeDocument(JsonWriter& w) const {
    w.beginObject();
    w.key("id").number(Id);
    w.key("tipo").text(Tipo);
    w.key("descricao").text(Descricao);
    w.key("valor").value(jsonNumber(Valor));
    w.endObject();
}

void TPedidoAdicional::readDocument(const DocReader& r) {
    r.integer("id", Id);
    r.text("tipo", Tipo);
    r.text("descricao", Descricao);
    r.number("valor", Valor);
}

double TPedidoItem::ValorTotal() const {
    // The add-ons' Valor does not enter the line's total.
    return static_cast<double>(static_cast<long double>(Quantidade) * ValorUnitario);
}

TPedidoAdicional& TPedidoItem::AddAdicional() {
    Adicionais.push_back(std::make_unique<TPedidoAdicional>());
    // Each add-on has its own allocation, so this reference stays valid when the list grows, until
    // the add-on is removed.
    return *Adicionais.back();
}

void TPedidoItem::writeDocument(JsonWriter& w) const {
    w.beginObject();
    w.key("id").number(Id);
    w.key("idgarcom").number(IdGarcom);
    w.key("nomegarcom").text(NomeGarcom);
    w.key("idproduto").number(IdProduto);
    w.key("nomeproduto").text(NomeProduto);
    w.key("quantidade").value(jsonNumber(Quantidade));
    w.key("unidade").text(Unidade);
    w.key("valorunitario").value(jsonNumber(ValorUnitario));
    w.key("observacao").text(Observacao);
    w.key("impressora").number(Impressora);
    w.key("novo").boolean(Novo);
    // Derived from quantity and unit price; readDocument ignores the member, so a total sent by a
    // client has no effect.
    w.key("valortotal").value(jsonNumber(ValorTotal()));
    w.key("adicionais").beginArray();
    for (const auto& a : Adicionais) a->writeDocument(w);
    w.endArray();
    w.endObject();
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
    // Entries are appended to the add-ons already held; reading a second document into the same
    // line keeps the earlier ones.
    r.array("adicionais", "TPedidoAdicional",
            [&](const DocReader& e) { AddAdicional().readDocument(e); });
}

double TPedido::ValorTotal() const {
    double total = 0;
    // Lines of 2 × 3.5 and 1 × 4 give 11; an order without lines gives 0.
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

void TPedido::writeDocument(JsonWriter& w) const {
    w.beginObject();
    w.key("idconta").number(IdConta);
    w.key("mesa").number(Mesa);
    // The key leaves the writer expecting a value, which the waiter's own object then supplies.
    w.key("garcom");
    Garcom.writeDocument(w);
    w.key("hrabertura").value(dateTimeToJson(HrAbertura));
    w.key("responsavel").text(Responsavel);
    w.key("valortotal").value(jsonNumber(ValorTotal()));
    w.key("itens").beginArray();
    for (const auto& i : Itens) i->writeDocument(w);
    w.endArray();
    w.endObject();
}

void TPedido::readDocument(const DocReader& r) {
    r.integer("idconta", IdConta);
    r.integer("mesa", Mesa);
    // Read into the waiter the order already owns, so members missing from the document keep their
    // values.
    r.object("garcom", [&](const DocReader& g) { Garcom.readDocument(g); });
    r.dateTime("hrabertura", HrAbertura);
    r.text("responsavel", Responsavel);
    // The new line joins the order before it is read, so a failure leaves it there partly filled.
    // Existing lines stay; Clear empties the list.
    r.array("itens", "TPedidoItem", [&](const DocReader& e) { AddItem().readDocument(e); });
}

}  // namespace tms
