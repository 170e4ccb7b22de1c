#pragma once
// The order model: an order (or the content of one table or tab), its lines and
// each line's add-ons. An order owns its waiter, its lines and their add-ons.
// Plain values; not shared between threads.
#include <memory>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "model/GarcomClass.h"
#include "model/ObjectDocument.h"

namespace tms {

class TPedidoAdicional {
  public:
    int32_t Id = 0;
    std::string Tipo;
    std::string Descricao;
    double Valor = 0;

    void writeDocument(JsonWriter& w) const;
    void readDocument(const DocReader& r);
};

class TPedidoItem {
  public:
    int32_t Id = 0;
    int32_t IdGarcom = 0;
    std::string NomeGarcom;
    int32_t IdProduto = 0;
    std::string NomeProduto;
    double Quantidade = 0;
    std::string Unidade;
    double ValorUnitario = 0;
    std::string Observacao;
    int32_t Impressora = 0;
    bool Novo = false;
    std::vector<std::unique_ptr<TPedidoAdicional>> Adicionais;

    // Quantidade × ValorUnitario, in extended precision rounded to a double.
    double ValorTotal() const;
    // Appends a new add-on and answers it (owned by the list).
    TPedidoAdicional& AddAdicional();

    void writeDocument(JsonWriter& w) const;
    void readDocument(const DocReader& r);
};

class TPedido {
  public:
    int32_t IdConta = 0;
    int32_t Mesa = 0;
    TGarcom Garcom;
    DateTime HrAbertura;
    std::string Responsavel;
    std::vector<std::unique_ptr<TPedidoItem>> Itens;

    // Sum of the lines' ValorTotal in list order, from 0.
    double ValorTotal() const;
    // IdConta and Mesa 0, Responsavel empty, every line freed; Garcom and
    // HrAbertura stay.
    void Clear();
    TPedidoItem& AddItem();

    void writeDocument(JsonWriter& w) const;
    // Throws ConversionError (the document's failure message) when it cannot be read.
    void readDocument(const DocReader& r);
};

}  // namespace tms
