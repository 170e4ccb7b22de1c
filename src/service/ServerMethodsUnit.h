#pragma once
// The operations that the waiters' app calls. One TTovakMobileServer exists per
// call and dies with it; the modules it uses are shared and thread-safe.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Errors.h"
#include "model/ObjectDocument.h"
#include "tickets/TicketQueue.h"

namespace tms {

class KitchenScreens;

namespace db {
class Database;
class Transaction;
class ResultSet;
struct Param;
class Value;
}  // namespace db
class TdtmConexao;
class TdtmRelatorio;
class TPedido;
class TPedidoItem;
class TConfigFile;
class ServiceMonitor;

// The long-lived modules the operations use.
struct ServiceModules {
    TdtmConexao& dtmConexao;
    TdtmRelatorio* dtmRelatorio;  // printing; may be null where a test needs none
    // The service's counters; null: the HTTP service keeps its own.
    ServiceMonitor* monitor = nullptr;
    // The kitchen screens; null: none (every /telas address answers 404).
    KitchenScreens* screens = nullptr;
};

// The failure reply of an operation: the message travels as the error, and the
// answer's reason text and content type with it.
class FailureReply : public AppError {
  public:
    FailureReply(const std::string& message, std::string contentType, bool databaseFailure = false)
        : AppError(message),
          reasonText(message),
          contentType(std::move(contentType)),
          databaseFailure(databaseFailure) {}
    std::string reasonText;
    std::string contentType;
    bool databaseFailure;  // the reply stands for an error of the database server
};

// A list answer written straight as JSON text (JsonWriter): sent as it stands.
struct JsonText {
    std::string text;
};

class TTovakMobileServer {
  public:
    explicit TTovakMobileServer(ServiceModules& modules);

    // Catalogue (menu): groups, products, add-ons; prices as money text.
    JsonText ListarGrupos();
    JsonText ListarProdutosGrupo(int32_t PGrupo);
    JsonText ListarProdutosCodigo(int32_t PCodigo);
    JsonText ListarProdutosDescricao(const std::string& PDescricao);
    JsonText ListarAdicionais(int32_t PGrupo);

    // Waiters and users.
    std::string GetGarcom(int32_t PCodigo);
    bool IsGarcomValido(int32_t PCodigo, const std::string& PSenha);
    JsonText ListarGarcons();
    JsonText GetUsuarios(int32_t PCodigo);
    double GetServicoGarcom();

    // Open tables and tabs.
    JsonText ListarMesasAbertas();
    JsonText ListarComandas(const std::string& PIdResponsavel);
    bool IsComandaAberta(int32_t AMesa);
    std::string GetComanda(int32_t AMesa);
    JsonText ListarPreviaMesa(int32_t PIdConta);

    // Order intake: stores the new lines of the order document (all in one
    // transaction), then queues their tickets; true once stored, whatever printing does.
    bool UpdateComanda(const Json& PParametro);
    // Prints the bill of a table.
    void ImprimirPreviaMesa(int32_t AMesa);

    // Stock-taking: one count entry per scanned bar code; products with stock.
    bool SetInventario(const std::string& ACodBarras, int32_t AQuantidade);
    Json GetProdutos(int32_t PCodigo);

    // Client settings queries: each reads one setting at every call.
    int32_t GetMaximoComandas();
    int32_t GetComandaInicial();
    int32_t GetComandaFinal();
    bool GetUsarPaginaMesas();
    bool GetPesquisaDescricao();

    // The failure reply: optional log line prefix + M, then throws FailureReply with
    // message and reason text M and content type "application/json; charset=utf-8".
    // Called while handling the error it reports: whether that error came from the
    // database server goes with the reply.
    [[noreturn]] void ResponderErro(const std::string& M, const char* logPrefix);

  private:
    TConfigFile& config();
    db::Database& db();
    // Catalogue products of the statement, the company and one key bound.
    JsonText listarProdutos(const std::string& sql, const char* keyParam, const db::Value& key);
    // Stores one new line, numbered sequ, with its add-ons in the order's
    // transaction. Throws on failure (the caller rolls the order back).
    void storeLine(db::Transaction& tx, const TPedido& pedido, const TPedidoItem& item,
                   int32_t sequ, int32_t cliente, int32_t empresa);
    // Stores the order's new lines in one transaction, retried with fresh numbers
    // when another program took one, its tickets journaled ahead of the commit.
    // Answers the tickets to deliver. Throws (logged) when nothing was stored.
    TicketQueue::Prepared storeOrder(const TPedido& pedido);
    struct TableState {
        int32_t lastLine = 0;  // the table's highest line number
        int32_t cliente = 0;   // its customer, 0 none
        double sum = 0;        // the sum of its lines
    };
    TableState readTable(db::Transaction& tx, int32_t mesa);
    // Journals the tickets ahead of the commit, with the lines they stand for. Throws
    // AppError when the journal cannot be written (the order must not be stored).
    TicketQueue::Prepared journalAhead(TicketQueue& queue, const TPedido& pedido,
                                       std::vector<KitchenTicket> tickets, int32_t lastLine);
    static size_t newLines(const TPedido& pedido);
    // The kitchen tickets of the order's new lines, grouped or one per line; a failure
    // is logged and leaves none. Single-line tickets look up the waiters: not while a
    // transaction of this thread is open.
    std::vector<KitchenTicket> orderTickets(const TPedido& pedido, bool grouped);
    // Hands the order's tickets on once it is stored: confirmed when journaled ahead,
    // printed at once without the queue; a failure is logged.
    void deliverTickets(TicketQueue::Prepared tickets);
    // Binds the company of the stock list (the setting, unchanged).
    void qryProdutoBeforeOpen(std::vector<db::Param>& params);
    ServiceModules& modules_;
};

// What an operation gives: a value, or a list's JSON text already written (either
// converts implicitly, so each operation returns what it makes).
struct Answer {
    Answer(Json v) : value(std::move(v)) {}
    Answer(JsonText t) : text(std::move(t.text)), written(true) {}
    Json value;
    std::string text;
    bool written = false;
};

enum class ParamType { Integer, Text, JsonObject };
enum class ResultType { None, Integer, Boolean, Floating, Text, JsonArray };

// One operation of the app's interface: its parameters in declaration order, its
// result and how to run it. Arguments arrive converted: integers as JSON integers
// (0 for a missing one), texts as JSON strings ("" when missing), JSON objects as
// received (null when missing). An operation that answers from the settings alone
// (no database, no printer) never blocks: it may run on an I/O thread.
struct Operation {
    std::string name;
    std::vector<ParamType> params;
    ResultType result;
    std::function<Answer(TTovakMobileServer&, const std::vector<Json>&)> run;
    bool settingsOnly = false;
};

// Rows as JSON objects, one key per column named in lower case; NULL as null,
// exact decimals as numbers through a double.
Json datasetToJson(const db::ResultSet& rs);

// The twenty-four operations reachable from the app, in the order of the app
// interface's index (no two names differ only in letter case, so the order decides
// no lookup). Nothing else of the class (no event handler) can be called by name.
const std::vector<Operation>& operationTable();
// The operation named so (without regard to case, or exactly), or null.
const Operation* findOperation(std::string_view name, bool exactCase);

}  // namespace tms
