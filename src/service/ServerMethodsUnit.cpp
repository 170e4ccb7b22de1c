#include "service/ServerMethodsUnit.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "base/Errors.h"
#include "base/Regional.h"
#include "base/Text.h"
#include "data/datamodule_conexao.h"
#include "model/GarcomClass.h"
#include "model/PedidoClass.h"
#include "printing/datamodule_relatorio.h"

namespace tms {

TTovakMobileServer::TTovakMobileServer(ServiceModules& modules) : modules_(modules) {}

TConfigFile& TTovakMobileServer::config() {
    return modules_.dtmConexao.config();
}

db::Database& TTovakMobileServer::db() {
    return modules_.dtmConexao.FDConnection1();
}

namespace {
// The catalogue's product select up to its condition; `first` limits the rows
// ("first 100 " or nothing). The company is bound as :pempr.
std::string produtosSelect(const char* first = "") {
    // The text ends in "where ", so a caller must append a condition. The column order is a
    // contract with produtoMembers, which reads by position. The left join keeps a product that
    // has no stock row for the company; its price column is then null.
    return std::string("select ") + first +
           "produtos.codi_pro, produtos.desc_pro, produtos.unid_pro, estoque.vend_est as "
           "vend_pro, produtos.bala_pro, produtos.grup_pro, case produtos.unid_pro when 'KG' "
           "then 'S' else 'N' end as produto_pesado, produtos.rest_pro from produtos left join "
           "estoque on prod_est=codi_pro and empr_est=:pempr where ";
}

// The rows as a JSON array of objects, each object's members written by `members`.
template <class Members>
JsonText writeRows(const db::ResultSet& rs, Members members) {
    // A result without rows still gives a valid document, the empty array. The callback writes
    // only keys and values, because the object around them is opened and closed here.
    JsonWriter w;
    w.beginArray();
    for (const auto& row : rs.rows) {
        w.beginObject();
        members(w, row);
        w.endObject();
    }
    w.endArray();
    return {w.take()};
}

// One log line for a list the app asks for again and again: its size, not its rows
// (the rows of a night's refreshes would fill the disk).
void logList(TdtmConexao& dtm, const char* operation, size_t rows) {
    dtm.GravarLog(std::string(operation) + ": " + std::to_string(rows) +
                  (rows == 1 ? " linha" : " linhas"));
}

// The members of a catalogue product from a row of the product statements.
void produtoMembers(JsonWriter& w, const std::vector<db::Field>& row) {
    // The indexes follow produtosSelect, so a column added or moved there must be changed here
    // too. The group (5) is written after the printer (7), out of column order. Price goes out as
    // money text, while the two 'S'/'N' columns become booleans.
    w.key("Id").number(row[0].asInt());
    w.key("Descricao").text(row[1].asString());
    w.key("Unidade").text(row[2].asString());
    w.key("ValorUnitario").text(moneyText(row[3].asDecimal()));
    w.key("Balanca").boolean(row[4].asString() == "S");
    w.key("Pesado").boolean(row[6].asString() == "S");
    w.key("impressora").text(row[7].asString());
    w.key("IdGrupo").number(row[5].asInt());
}
}  // namespace

// ---- Catalogue -------------------------------------------------------------

JsonText TTovakMobileServer::ListarGrupos() {
    // The 2 is the second selected column, so the groups come sorted by description.
    auto rs = db().query("select grupos.CODI_GRU, grupos.DESC_GRU from grupos order by 2");
    return writeRows(rs, [](JsonWriter& w, const auto& row) {
        w.key("Id").number(row[0].asInt());
        w.key("Descricao").text(row[1].asString());
    });
}

JsonText TTovakMobileServer::listarProdutos(const std::string& sql, const char* keyParam,
                                            const db::Value& key) {
    int32_t empresa = config().ServidorMobile().Empresa();  // read at every call, bound unchanged
    // All three product searches end here. The statement must name :pempr, which produtosSelect
    // puts in the join, and the one parameter whose name is passed as keyParam.
    return writeRows(db().query(sql, {{"pempr", empresa}, {keyParam, key}}), produtoMembers);
}

JsonText TTovakMobileServer::ListarProdutosGrupo(int32_t PGrupo) {
    // Zero and negative groups are refused before a query runs, so the app gets this message and
    // not an empty list. No handler here catches it; it reaches the caller of the operation as it
    // is.
    if (PGrupo <= 0) throw ConversionError("Parametro Grupo deve ser um valor maior que zero!");
    return listarProdutos(
        produtosSelect() + "produtos.GRUP_PRO = :idgrupo and stat_pro='A' order by 2", "idgrupo",
        PGrupo);
}

JsonText TTovakMobileServer::ListarProdutosCodigo(int32_t PCodigo) {
    // The same rule as for groups. A positive code that no active product has is no error and
    // gives an empty array.
    if (PCodigo <= 0) throw ConversionError("Parametro Código deve ser um valor maior que zero!");
    return listarProdutos(
        produtosSelect() + "produtos.codi_pro = :idproduto and stat_pro='A' order by 2",
        "idproduto", PCodigo);
}

JsonText TTovakMobileServer::ListarProdutosDescricao(const std::string& PDescricao) {
    // A prefix search: "piz" is matched as "PIZ%". An empty text becomes "%" and matches any
    // description, which is why the result is cut to 100 rows; the cut follows the sort, so they
    // are the first 100 by name. A % or _ typed by the user works as a wildcard.
    return listarProdutos(produtosSelect("first 100 ") +
                              "(produtos.desc_pro like upper(:idproduto)||'%') and "
                              "stat_pro='A' order by 2",
                          "idproduto", PDescricao);
}

JsonText TTovakMobileServer::ListarAdicionais(int32_t PGrupo) {
    // The left join with the "is null" branch brings two kinds of add-on: those linked to the
    // asked group, and those linked to no group at all, which are offered for every group.
    auto rs = db().query(
        "SELECT CODI_ADI, DESC_ADI, VALO_ADI, grupos_adicionais.grup_adi FROM ADICIONAIS left "
        "join grupos_adicionais on codi_adi=item_adi WHERE (grupos_adicionais.grup_adi = "
        ":PGRUPO) or (grupos_adicionais.grup_adi IS NULL)",
        {{"PGRUPO", PGrupo}});
    return writeRows(rs, [](JsonWriter& w, const auto& row) {
        w.key("Id").number(row[0].asInt());
        w.key("Descricao").text(row[1].asString());
        w.key("Valor").text(moneyText(row[2].asDecimal()));
    });
}

// ---- Waiters and users ------------------------------------------------------

std::string TTovakMobileServer::GetGarcom(int32_t PCodigo) {
    TGarcom garcom;
    // False means that no waiter has this code. There is no handler here, so the AppError leaves
    // the method unlogged and is not wrapped by ResponderErro.
    if (!garcom.GetGarcom(modules_.dtmConexao, PCodigo))
        throw AppError("Não foi encontrado garcom com o código \"" + std::to_string(PCodigo) +
                       "\" na base de dados.");
    return documentText(garcom);
}

bool TTovakMobileServer::IsGarcomValido(int32_t PCodigo, const std::string& PSenha) {
    try {
        TGarcom garcom;
        // The returned flag is not used: the next line takes an Id above zero as the sign that a
        // waiter was loaded. An unknown code therefore answers false and raises no error, unlike
        // the method GetGarcom above.
        garcom.GetGarcom(modules_.dtmConexao, PCodigo);
        return garcom.Id > 0 && PSenha == garcom.Senha;
    } catch (const std::exception& e) {
        // ResponderErro ends in a throw, so no return value is needed after it. It has to be
        // called from inside the handler, since it inspects the exception being handled.
        ResponderErro(e.what(), "TTovakMobileServer.IsGarcomValido :");
    }
}

JsonText TTovakMobileServer::ListarGarcons() {
    auto rs =
        db().query("SELECT USUARIO.CODI_USU, USUARIO.USUA_USU, USUARIO.SENH_USU FROM USUARIO");
    return writeRows(rs, [](JsonWriter& w, const auto& row) {
        w.key("Id").number(row[0].asInt());
        w.key("Nome").text(row[1].asString());
        // The three permissions are constants, the same for every user; no column is read for
        // them.
        w.key("PodeCancelar").boolean(true);
        w.key("PodeTransferir").boolean(true);
        w.key("PodeReimprimir").boolean(true);
    });
}

JsonText TTovakMobileServer::GetUsuarios(int32_t PCodigo) {
    try {
        // A code of zero or less is bound as null, which makes the second condition true for every
        // row: 0 lists all users, 7 only user 7.
        auto rs = db().query(
            "select CODI_USU, usua_usu, senh_usu from usuario where (codi_usu=:pcodiusu) or "
            "(:pcodiusu is null)",
            {{"pcodiusu", PCodigo > 0 ? db::Value(PCodigo) : db::Value::null()}});
        // Raised by this code and not by the server, so it carries no server error code and
        // ResponderErro does not report it as a database failure.
        if (rs.empty()) throw DatabaseError("Nenhum usuário encontrado!");
        // Built once from the settings and shared by all rows through the lambda's reference
        // capture.
        SenhaKeys keys = SenhaKeys::fromSettings(config());
        return writeRows(rs, [&](JsonWriter& w, const auto& row) {
            w.key("codi_usu").number(row[0].asInt());
            w.key("usua_usu").text(row[1].asString());
            w.key("senh_usu").text(DecodificarSenha(row[2].asString(), keys));
        });
    } catch (const std::exception& e) {
        // The null prefix means that nothing is logged here; the message goes only into the reply.
        ResponderErro(e.what(), nullptr);
    }
}

double TTovakMobileServer::GetServicoGarcom() {
    // A constant: neither the settings nor the database is asked.
    return 0;
}

// ---- Open tables and tabs ---------------------------------------------------

JsonText TTovakMobileServer::ListarMesasAbertas() {
    // A table has one row per ordered line, so distinct is what makes it appear once. A table
    // without lines is not open and does not appear.
    auto rs = db().query("select distinct codi_mes from lanca_mesa");
    JsonText list =
        writeRows(rs, [](JsonWriter& w, const auto& row) { w.key("mesa").number(row[0].asInt()); });
    logList(modules_.dtmConexao, "ListarMesasAbertas", rs.size());
    return list;
}

JsonText TTovakMobileServer::ListarComandas(const std::string& PIdResponsavel) {
    // The name pattern is bound, never written into the statement: the same
    // matching (stored name LIKE upper-cased text + "%") without injection. A bare
    // parameter would take the column's type, so a pattern longer than the column
    // would fail with a truncation error; cast to the longest text, it simply
    // matches what it can, as a pattern written into the statement would.
    std::string sql =
        "select codi_mes, upper(resp_mes) as resp_mes, cast(sum(quan_mes*unit_mes) as "
        "numeric(15,2)) as total from LANCA_MESA where codi_mes<1000";
    // Stays empty when the text is blank; the statement then has no :padrao to bind, and every tab
    // below 1000 is listed.
    db::Params params;
    if (!trimView(PIdResponsavel).empty()) {
        sql += " and resp_mes like cast(:padrao as varchar(32765))";
        // Only the test for blank text trims. The pattern keeps the text as sent, so "mar" gives
        // "MAR%" while " mar" gives " MAR%" and looks for a leading space.
        params.push_back({"padrao", upperAscii(PIdResponsavel) + "%"});
    }
    // The positions are the tab number and the upper-cased name. Lines of tab 12 under "Ana" and
    // "ANA" add up in one row; lines under "Ana" and "Rui" give two rows for tab 12, each with its
    // own total.
    sql += " group by 1,2";
    auto rs = db().query(sql, params);
    JsonText list = writeRows(rs, [](JsonWriter& w, const auto& row) {
        w.key("IdComanda").number(row[0].asInt());
        w.key("NomeResponsavel").text(row[1].asString());
        w.key("ValorTotal").text(moneyText(row[2].asDecimal()));
    });
    logList(modules_.dtmConexao, "ListarComandas", rs.size());
    return list;
}

bool TTovakMobileServer::IsComandaAberta(int32_t AMesa) {
    auto rs =
        db().query("select count(*) from lanca_mesa where codi_mes=?", db::positional({AMesa}));
    // A count without grouping returns one row even when nothing matches, so at(0) holds for an
    // unknown table and the answer is false.
    return rs.rows.at(0).at(0).asInt() > 0;
}

std::string TTovakMobileServer::GetComanda(int32_t AMesa) {
    try {
        TPedido pedido;
        pedido.Clear();
        // The columns the answer shows, and no others: the line's other 18 (its note, a
        // blob, among them) went over the wire and were converted for nothing.
        auto rs = db().query(
            "select lanca_mesa.codi_mes, lanca_mesa.resp_mes, lanca_mesa.aber_mes, "
            "lanca_mesa.func_mes, lanca_mesa.prod_mes, PRODUTOS.DESC_PRO, lanca_mesa.quan_mes, "
            "lanca_mesa.unit_mes from lanca_mesa inner join produtos on ( produtos.CODI_PRO = "
            "lanca_mesa.PROD_MES ) where lanca_mesa.CODI_MES = :mesa order by lanca_mesa.SEQU_MES",
            {{"mesa", AMesa}});
        if (!rs.empty()) {
            pedido.IdConta = rs.at(0, "CODI_MES").asInt();
            pedido.Mesa = pedido.IdConta;
            pedido.Responsavel = rs.at(0, "RESP_MES").asString();
            pedido.HrAbertura = rs.at(0, "ABER_MES").asDateTime();
        }
        // The columns by name once, not once a line.
        const size_t garcom = rs.column("FUNC_MES"), produto = rs.column("PROD_MES"),
                     nome = rs.column("DESC_PRO"), quantidade = rs.column("QUAN_MES"),
                     unitario = rs.column("UNIT_MES");
        for (const auto& row : rs.rows) {
            TPedidoItem& item = pedido.AddItem();
            item.IdGarcom = row[garcom].asInt();
            item.IdProduto = row[produto].asInt();
            item.NomeProduto = row[nome].asString();
            item.Quantidade = row[quantidade].asDouble();
            item.ValorUnitario = row[unitario].asDouble();
            item.Novo = false;
        }
        return documentText(pedido);
    } catch (const std::exception& e) {
        ResponderErro(e.what(), "TTovakMobileServer.GetComanda: ");
    }
}

JsonText TTovakMobileServer::ListarPreviaMesa(int32_t PIdConta) {
    auto rs = db().query(
        "select lanca_mesa.prod_mes, PRODUTOS.DESC_PRO, lanca_mesa.quan_mes, lanca_mesa.unit_mes, "
        "lanca_mesa.quan_mes * lanca_mesa.unit_mes as valor_total from lanca_mesa inner join "
        "produtos on ( produtos.CODI_PRO = lanca_mesa.PROD_MES ) where lanca_mesa.CODI_MES = :mesa "
        "order by lanca_mesa.SEQU_MES",
        {{"mesa", PIdConta}});
    // Quantity is written as a JSON number because it may have fractions (0.350 of a product sold
    // by weight); the two amounts are written as money text. The indexes follow the select list
    // above.
    JsonText list = writeRows(rs, [](JsonWriter& w, const auto& row) {
        w.key("IdProduto").number(row[0].asInt());
        w.key("NomeProduto").text(row[1].asString());
        w.key("Quantidade").value(jsonNumber(row[2].asDouble()));
        w.key("ValorUnitario").text(moneyText(row[3].asDecimal()));
        w.key("ValorTotal").text(moneyText(row[4].asDecimal()));
    });
    logList(modules_.dtmConexao, "ListarPreviaMesa", rs.size());
    return list;
}

// ---- Order intake, bill, inventory --------------------------------------------

namespace {
// Another program's insert took the number between our read and our insert.
bool keyCollision(const DatabaseError& e) {
    return e.code() == 335544665L /* unique key */ || e.code() == 335544349L /* no_dup */;
}
// Counts tries, not repeats: after four collisions a fifth try is made, and a collision in that
// one is reported to the caller.
constexpr int kOrderAttempts = 5;

// The tab queries multiply QUAN_MES (5 places) by UNIT_MES (4 places) and sum the
// products in a 64-bit integer of 9 places: an amount beyond this breaks them for
// every waiter, so it is refused before it is stored.
constexpr double kMaxAmount = 9'223'372'036.0;
const char* kAmountTooLarge =
    "Valor do item acima do limite: quantidade x valor unitário (com adicionais) deve ser menor "
    "que 9.223.372.036.";
const char* kTotalTooLarge = "Total da mesa acima do limite: a conta não comporta este valor.";

// Goes by the wording of the message, in lower case, and not by an error code.
bool isOverflow(const DatabaseError& e) {
    return std::string_view(e.what()).find("overflow") != std::string_view::npos;
}

// Refuses a new line beyond the limit.
void checkLineAmounts(const TPedido& pedido) {
    for (const auto& item : pedido.Itens) {
        // Lines already stored are passed over, so an old line cannot block new ones here; the
        // tab's sum is checked apart in checkTabTotal.
        if (!item->Novo) continue;
        // The size counts, not the sign: -2 x 5,000,000,000 is refused like 2 x 5,000,000,000.
        // Add-ons are added once per line and not multiplied by the quantity, so 2 x 10 with an
        // add-on of 3 counts as 23.
        double amount = std::fabs(item->Quantidade * item->ValorUnitario);
        for (const auto& a : item->Adicionais) amount += std::fabs(a->Valor);
        // Written as "not below" on purpose of meaning: a NaN compares false with everything, so
        // this form refuses it, while a plain ">=" would let it through.
        if (!(amount < kMaxAmount)) throw AppError(kAmountTooLarge);
    }
}

// Refuses an order that would take the tab's sum (tabSum before the order) beyond
// the limit, as the tab queries would add it up after the order.
void checkTabTotal(const TPedido& pedido, double tabSum) {
    // Signs are kept here, because a negative line does lower the tab's sum. With 9,223,372,000 on
    // the tab, a new line of 2 x 20 makes 9,223,372,040 and is refused. Add-ons are left out, as
    // the tab queries do not add them either.
    double total = tabSum;
    for (const auto& item : pedido.Itens)
        if (item->Novo) total += item->Quantidade * item->ValorUnitario;
    if (!(std::fabs(total) < kMaxAmount)) throw AppError(kTotalTooLarge);
}
}  // namespace

void TTovakMobileServer::storeLine(db::Transaction& tx, const TPedido& pedido,
                                   const TPedidoItem& item, int32_t sequ, int32_t cliente,
                                   int32_t empresa) {
    // Optional columns get a database null in place of a zero or a blank text. Both arguments are
    // evaluated in either case, so the value must be valid to build even when it is absent.
    auto orNull = [](bool present, db::Value v) { return present ? v : db::Value::null(); };
    // Values are matched by name, so their order below need not follow the statement. The waiter
    // is the one of the order, not the IdGarcom of the line, and the opening time fills both
    // ABER_MES and DATA_MES. The caller owns the transaction and commits it.
    tx.execute(
        "INSERT INTO LANCA_MESA ( CODI_MES, PROD_MES, QUAN_MES, UNIT_MES, RESP_MES, "
        "FUNC_MES, ABER_MES, COMP_MES, IMPR_MES, SEQU_MES, DATA_MES, EMPR_MES, CLIE_MES ) "
        "VALUES ( :CODI_MES, :PROD_MES, :QUAN_MES, :UNIT_MES, :RESP_MES, :FUNC_MES, "
        ":ABER_MES, :COMP_MES, :IMPR_MES, :SEQU_MES, :DATA_MES, :EMPR_MES, :CLIE_MES )",
        {{"CODI_MES", pedido.Mesa},
         {"SEQU_MES", sequ},
         {"PROD_MES", item.IdProduto},
         {"QUAN_MES", item.Quantidade},
         {"UNIT_MES", item.ValorUnitario},
         {"RESP_MES", pedido.Responsavel},
         {"ABER_MES", pedido.HrAbertura},
         {"DATA_MES", pedido.HrAbertura},
         {"EMPR_MES", empresa},
         {"CLIE_MES", orNull(cliente > 0, cliente)},
         {"COMP_MES", orNull(!trimView(item.Observacao).empty(), item.Observacao)},
         {"FUNC_MES", orNull(pedido.Garcom.IdFuncionario >= 1, pedido.Garcom.IdFuncionario)},
         {"IMPR_MES", orNull(item.Impressora >= 1, std::to_string(item.Impressora))}});
    // Each add-on is numbered on from the line's highest SEQU_ITE, seeing the rows before it.
    for (const auto& a : item.Adicionais) {
        // CODI_ITE holds the SEQU_MES of the line, which ties the add-on to it within the table. A
        // line without add-ons yet gives a maximum of 0, so its add-ons are numbered 1, 2 and so
        // on. This works because the subquery runs in the same transaction as the inserts before
        // it.
        tx.execute(
            "INSERT INTO ITENS_ADICIONAIS ( MESA_ITE, CODI_ITE, SEQU_ITE, ADIC_ITE, "
            "DESC_ITE, VALO_ITE, STAT_ITE ) VALUES ( :MESA_ITE, :CODI_ITE, ( select "
            "coalesce(max(SEQU_ITE), 0) + 1 from ITENS_ADICIONAIS where 1=1 and "
            "ITENS_ADICIONAIS.MESA_ITE = :MESA_ITE and ITENS_ADICIONAIS.CODI_ITE = "
            ":CODI_ITE ), :ADIC_ITE, :DESC_ITE, :VALO_ITE, :STAT_ITE )",
            {{"MESA_ITE", pedido.Mesa},
             {"CODI_ITE", sequ},
             {"ADIC_ITE", a->Id},
             {"DESC_ITE", a->Descricao},
             {"VALO_ITE", a->Valor},
             {"STAT_ITE", a->Tipo}});
    }
}

bool TTovakMobileServer::UpdateComanda(const Json& PParametro) {
    TPedido pedido;
    // Declared outside the try block because the tickets are delivered after it, when a failure
    // may no longer turn into an error reply.
    TicketQueue::Prepared tickets;
    try {
        pedido.readDocument(DocReader(PParametro, "TPedido"));
        // Checked before anything is locked or stored; table numbers start at 1.
        if (pedido.Mesa < 1)
            throw AppError("Comanda " + std::to_string(pedido.Mesa) + " com código invalido!!!");
        // A document holding only lines that were stored earlier is refused, so an answer of true
        // means that at least one line was added.
        if (newLines(pedido) == 0) throw DatabaseError("Nenhum foi adicionado.");
        tickets = storeOrder(pedido);
    } catch (const std::exception& e) {
        ResponderErro(e.what(), "TTovakMobileServer.SetComanda: ");
    }
    // Stored: the answer is true from here on, and the tickets are on their way.
    size_t novos = newLines(pedido);
    modules_.dtmConexao.GravarLog("Pedido gravado: mesa " + std::to_string(pedido.Mesa) + ", " +
                                  std::to_string(novos) + (novos == 1 ? " item" : " itens"));
    // Runs after the commit and outside the error handler above. deliverTickets logs a printing
    // failure and does not pass it on: an error reply for a stored order would invite the waiter
    // to send it again.
    deliverTickets(std::move(tickets));
    return true;
}

TicketQueue::Prepared TTovakMobileServer::storeOrder(const TPedido& pedido) {
    TdtmRelatorio* printing = modules_.dtmRelatorio;
    // Null when the server has no printing module or the module has no queue. The order is then
    // stored without a journal and its tickets are handed over directly after the commit.
    TicketQueue* queue = printing ? printing->queue() : nullptr;
    const int32_t empresa = config().ServidorMobile().Empresa();
    // Made before the table's lock is taken (a line's ticket looks up its waiter).
    const std::vector<KitchenTicket> tickets =
        orderTickets(pedido, config().Restaurante().AgruparItensPedido());
    // The loop has no end condition of its own: it is left by the return after a commit or by a
    // throw. Each pass opens a new transaction, reads the table again and journals its own copy of
    // the tickets, so nothing from a failed pass is reused.
    for (int attempt = 1;; ++attempt) {
        try {
            // Inside the try block so that a refusal is logged like any other failure; it is no
            // DatabaseError and is therefore not tried again.
            checkLineAmounts(pedido);
            if (queue) queue->settle();  // tickets a crash left undecided go first
            // All new lines in one transaction: a failure stores none of them, so the
            // waiter's resend cannot bill a line twice. The table's lock is held from
            // the read that numbers them until the commit, so no other call of this
            // server draws the same numbers; the transaction starts before it.
            auto tx = db().begin();
            std::lock_guard mesaLock(modules_.dtmConexao.mesaLock(pedido.Mesa));
            const TableState table = readTable(tx, pedido.Mesa);
            // Needs the sum read under the lock: two orders for one table, each within the limit
            // alone, could otherwise pass together and exceed it.
            checkTabTotal(pedido, table.sum);
            // Without a queue this is the result: an empty batch beside the tickets, which
            // deliverTickets takes as the sign to print them directly.
            TicketQueue::Prepared prepared{{}, tickets};
            // Must come before the inserts. If the journal cannot be written, the exception leaves
            // before any line is stored, and there is nothing to cancel.
            if (queue) prepared = journalAhead(*queue, pedido, tickets, table.lastLine);
            try {
                // Counts the new lines in the same order as journalAhead, so both give a line the
                // same number. With a last line of 7 and the items old, new, new, the two new ones
                // become 8 and 9. A change to one walk must be made in the other.
                int32_t sequ = table.lastLine;
                for (const auto& item : pedido.Itens)
                    if (item->Novo) storeLine(tx, pedido, *item, ++sequ, table.cliente, empresa);
                tx.commit();
            } catch (...) {
                // Covers a failed insert and a failed commit alike: the journalled tickets belong
                // to lines that were not stored and must not print. The rethrow lets the outer
                // handler decide on another try.
                if (queue) queue->cancel(prepared);
                throw;
            }
            return prepared;
        } catch (const std::exception& e) {
            auto* dbError = dynamic_cast<const DatabaseError*>(&e);
            // A collision can only be cured by reading the highest number again, so it alone leads
            // to another pass. Every other failure, such as a lost connection or a refused amount,
            // ends the call at once.
            if (dbError && keyCollision(*dbError) && attempt < kOrderAttempts)
                continue;  // another program took a number: fresh numbers
            modules_.dtmConexao.GravarLog(std::string("Erro ao adicionar item: ") + e.what());
            // Rethrows the original object, so ResponderErro can still see its type and error
            // code.
            throw;
        }
    }
}

TTovakMobileServer::TableState TTovakMobileServer::readTable(db::Transaction& tx, int32_t mesa) {
    // One read for the order: the lines are numbered on from the table's highest
    // number, carry its customer, and must keep its sum within what the tab queries
    // can add up.
    try {
        // An aggregate without grouping returns one row even for a table with no lines, so
        // rows.at(0) holds. The maximum is then 0 and the first line gets number 1. The customer
        // comes from mesas, not from the lines, and storeLine writes it only when it is above
        // zero.
        auto rs = tx.query(
            "select coalesce(max(SEQU_MES), 0), (select first 1 coalesce(CLIE_MES, 0) from mesas "
            "where CODI_MES = :mesa), sum(quan_mes * unit_mes) from LANCA_MESA where CODI_MES = "
            ":mesa",
            {{"mesa", mesa}});
        const auto& row = rs.rows.at(0);
        return {row.at(0).asInt(), row.at(1).asInt(), row.at(2).asDouble()};
    } catch (const DatabaseError& e) {
        // Other database errors pass unchanged, so storeOrder can still recognise them by their
        // code. The overflow becomes an AppError, which is neither tried again nor reported as a
        // database failure.
        if (!isOverflow(e)) throw;
        throw AppError(kTotalTooLarge);  // the stored lines already break it
    }
}

TicketQueue::Prepared TTovakMobileServer::journalAhead(TicketQueue& queue, const TPedido& pedido,
                                                       std::vector<KitchenTicket> tickets,
                                                       int32_t lastLine) {
    // With the numbers the lines are about to get: after a crash, a ticket prints only
    // if they are stored. The journal's disk flush runs while the lines are inserted.
    std::vector<OrderLine> lines;
    // lastLine is a copy, so counting it up here does not disturb the caller, which starts again
    // from the same number when it inserts.
    for (const auto& item : pedido.Itens)
        if (item->Novo) lines.push_back({++lastLine, item->IdProduto});
    // Every ticket gets all new lines of the order, not only those it prints, because they are
    // stored in one transaction and stand or fall together.
    for (auto& t : tickets) t.orderLines = lines;
    try {
        // Moves from this call's own copy of the tickets. The caller's list stays whole for
        // another try after a key collision.
        return queue.prepare(std::move(tickets));
    } catch (const std::exception& e) {
        // Stored without a ticket on its way, the order would never reach the kitchen.
        throw AppError(
            std::string("Pedido não gravado: falha ao guardar a impressão da cozinha (") +
            e.what() + ").");
    }
}

size_t TTovakMobileServer::newLines(const TPedido& pedido) {
    return static_cast<size_t>(std::count_if(pedido.Itens.begin(), pedido.Itens.end(),
                                             [](const auto& i) { return i->Novo; }));
}

std::vector<KitchenTicket> TTovakMobileServer::orderTickets(const TPedido& pedido, bool grouped) {
    std::vector<KitchenTicket> tickets;
    TdtmRelatorio* printing = modules_.dtmRelatorio;
    if (!printing) return tickets;
    try {
        // Grouped printing leaves the whole order to the printing module; the loop below makes
        // tickets line by line.
        if (grouped) return printing->ticketsAgrupado(pedido);
        // One map of waiters serves the whole order, handed to the call for each line that prints.
        std::map<int32_t, TGarcom> waiters;
        for (const auto& i : pedido.Itens) {
            // A line without a printer (number below 1) is stored and billed but gives no ticket.
            // Lines stored earlier were printed with their own order.
            if (!i->Novo || i->Impressora < 1) continue;
            auto one = printing->ticketProduto(
                i->Impressora, pedido.Mesa, i->IdProduto, i->NomeProduto, i->Quantidade, i->Unidade,
                i->IdGarcom, i->Observacao, pedido.Responsavel, &i->Adicionais, &waiters);
            for (auto& t : one) tickets.push_back(std::move(t));
        }
    } catch (const std::exception& e) {
        modules_.dtmConexao.GravarLog(std::string("Erro ao imprimir: ") + e.what());
        // All or nothing: when one line's ticket fails, those already made are dropped as well.
        // The order itself goes on and is stored without tickets, with the failure in the log.
        tickets.clear();
    }
    return tickets;
}

void TTovakMobileServer::deliverTickets(TicketQueue::Prepared tickets) {
    TdtmRelatorio* printing = modules_.dtmRelatorio;
    if (!printing || tickets.tickets.empty()) return;
    try {
        // Sequence numbers in the batch mean that the tickets were journalled, so the queue exists
        // and is told that the order was stored. An empty batch means there was no queue, and the
        // tickets go straight to the printing module.
        if (!tickets.batch.seqs.empty())
            printing->queue()->confirm(std::move(tickets));
        else
            printing->deliver(std::move(tickets.tickets));
    } catch (const std::exception& e) {
        // Logged and not passed on, since the order is already committed.
        modules_.dtmConexao.GravarLog(std::string("Erro ao imprimir: ") + e.what());
    }
}

void TTovakMobileServer::ImprimirPreviaMesa(int32_t AMesa) {
    try {
        // Thrown inside the try block, so it is logged and answered with the prefix below like a
        // failure of the printing itself.
        if (!modules_.dtmRelatorio) throw AppError("Impressão indisponível neste servidor.");
        modules_.dtmRelatorio->ImprimirConferenciaMesa(AMesa);
    } catch (const std::exception& e) {
        ResponderErro(e.what(), "TTovakMobileServer.ImprimirPreviaMesa: ");
    }
}

bool TTovakMobileServer::SetInventario(const std::string& ACodBarras, int32_t AQuantidade) {
    try {
        // The bar code is a number: digits only, bound as a parameter. The cast makes
        // the comparison numeric whatever the column's type: a text column holding
        // "0789100010011" is found by the scan 789100010011.
        std::string_view code = trimView(ACodBarras);
        // Eighteen digits always fit in 64 bits (the largest value has nineteen), so stoll below
        // cannot go out of range. Spaces around the code are accepted, a sign or a letter is not.
        // The message repeats at most a 40-unit prefix of what was sent.
        if (code.empty() || code.size() > 18 ||
            !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
            throw ConversionError("Código de barras inválido: \"" + utf8Prefix(ACodBarras, 40) +
                                  "\" (somente dígitos)");
        auto rs = db().query("select prod_bar from barras where codi_bar=cast(? as bigint)",
                             db::positional({static_cast<int64_t>(std::stoll(std::string(code)))}));
        std::string produto = rs.empty() ? "" : trim(rs.rows[0][0].asString());
        // Covers both a code that is not in barras and a row whose product is blank.
        if (produto.empty())
            throw AppError("Nenhum produto encontrado para o código de barras informado");
        auto& dtm = modules_.dtmConexao;
        // The count and the entry number are asked for only once the product is known, so a scan
        // that is refused never gets this far.
        int32_t contagem = dtm.CODI_TBA();
        int32_t entrada = dtm.GetNextSEQU_TBA();
        db().execute(
            "INSERT INTO TAB_BALANCO ( CODI_TBA, SEQU_TBA, PROD_TBA, QUAN_TBA, EMPR_TBA ) VALUES "
            "( ?, ?, ?, ?, ? )",
            db::positional({contagem, entrada, produto, AQuantidade, dtm.EMPR_TBA()}));
        return true;
    } catch (const std::exception& e) {
        ResponderErro(e.what(), nullptr);
    }
}

// Named as the stock query's before-open event: it runs just before that query
// opens and adds the company parameter.
void TTovakMobileServer::qryProdutoBeforeOpen(db::Params& params) {
    // Adds to the list that it is given, so it must be called once per query and before the query
    // runs.
    params.push_back({"pempresa", config().ServidorMobile().Empresa()});
}

Json TTovakMobileServer::GetProdutos(int32_t PCodigo) {
    try {
        // As in GetUsuarios, null stands for no filter: a code of zero or less returns every
        // product.
        db::Params params{{"pproduto", PCodigo > 0 ? db::Value(PCodigo) : db::Value::null()}};
        qryProdutoBeforeOpen(params);
        // The inner join returns only products with a stock row for the company, whereas the
        // catalogue lists keep those without one. There is no test of stat_pro, so inactive
        // products are returned too.
        auto rs = db().query(
            "select codi_pro, desc_pro, unid_pro, estoque.vend_est as vend_pro, esto_est from "
            "produtos inner join estoque on ( codi_pro=prod_est and empr_est=:pempresa ) where "
            "(codi_pro = :pproduto) or (:pproduto is null)",
            params);
        if (rs.empty()) throw AppError("Nenhum produto encontrado!");
        return datasetToJson(rs);
    } catch (const std::exception& e) {
        ResponderErro(e.what(), nullptr);
    }
}

Json datasetToJson(const db::ResultSet& rs) {
    Json list = Json::array();
    for (const auto& row : rs.rows) {
        Json o = Json::object();
        for (size_t c = 0; c < rs.columns.size(); ++c) {
            const auto& f = row[c];
            // Member names are the column names or aliases in lower case. Two columns of the same
            // name share one member, and the later one wins, so a statement must give its columns
            // distinct names.
            Json& v = o[lowerAscii(rs.columns[c])];
            switch (f.kind()) {
                case db::Field::Kind::Null:
                    // The member is kept with a null value, so every object has the same keys.
                    v = nullptr;
                    break;
                case db::Field::Kind::Int:
                    // Fixed-point columns also arrive as integers, with a scale. A scale of 0 goes
                    // out as an exact integer; a value such as 12.50 has a scale and goes out as a
                    // decimal number.
                    if (f.asDecimal().scale == 0)
                        v = f.asDecimal().value;
                    else
                        v = jsonNumber(f.asDouble());
                    break;
                case db::Field::Kind::Double:
                    v = jsonNumber(f.asDouble());
                    break;
                case db::Field::Kind::Bool:
                    v = f.asInt() != 0;
                    break;
                case db::Field::Kind::DateTime:
                    v = dateTimeToJson(f.asDateTime());
                    break;
                case db::Field::Kind::Text:
                    v = f.asString();
                    break;
            }
        }
        list.push_back(std::move(o));
    }
    return list;
}

// ---- Client settings ---------------------------------------------------------

void TTovakMobileServer::ResponderErro(const std::string& M, const char* logPrefix) {
    // The prefix decides whether the failure is logged; callers that pass null leave it out of the
    // log.
    if (logPrefix) modules_.dtmConexao.GravarLog(logPrefix + M);
    bool database = false;
    // Null when no exception is being handled; the reply then counts as no database failure.
    if (std::exception_ptr cause = std::current_exception()) {
        try {
            // Rethrown only to learn its type, since callers pass just the text. Both handlers end
            // it here, and anything that is not a DatabaseError leaves the flag false.
            std::rethrow_exception(cause);
        } catch (const DatabaseError& e) {
            database = e.code() != 0;  // from the server, not a "not found" of ours
        } catch (...) {
        }
    }
    // Always reached, so this method never returns normally; callers with a return type rely on
    // that. The new exception takes the place of the one being handled.
    throw FailureReply(M, "application/json; charset=utf-8", database);
}

// This getter and the four after it ask the settings object at each call and keep no copy here.
int32_t TTovakMobileServer::GetMaximoComandas() {
    return config().Restaurante().QuantidadeMesas();
}
int32_t TTovakMobileServer::GetComandaInicial() {
    return config().Restaurante().ComandaInicial();
}
int32_t TTovakMobileServer::GetComandaFinal() {
    return config().Restaurante().ComandaFinal();
}
bool TTovakMobileServer::GetUsarPaginaMesas() {
    return config().Restaurante().UsarMesas();
}
bool TTovakMobileServer::GetPesquisaDescricao() {
    return config().Restaurante().PesquisaDescricao();
}

// The table is built on the first call and lives until the program ends; the language makes that
// first call safe when several threads arrive together. Entries hold the name, parameter types,
// result type and the call itself. Those with a trailing true read a setting or return a constant,
// and none of them runs a query.
const std::vector<Operation>& operationTable() {
    using P = ParamType;
    using R = ResultType;
    using S = TTovakMobileServer;
    using A = const std::vector<Json>&;
    // Neither helper checks the index, so the caller must pass as many arguments as the entry
    // declares, in that order. The entries capture both helpers by value, since the static table
    // outlives these local variables.
    auto i = [](A a, size_t n) { return static_cast<int32_t>(a[n].get<int64_t>()); };
    auto t = [](A a, size_t n) { return a[n].get<std::string>(); };
    // In the order of the interface's index.
    static const std::vector<Operation> table = {
        {"ListarAdicionais",
         {P::Integer},
         R::JsonArray,
         [=](S& s, A a) { return s.ListarAdicionais(i(a, 0)); }},
        {"ListarGarcons", {}, R::JsonArray, [](S& s, A) { return s.ListarGarcons(); }},
        {"ListarGrupos", {}, R::JsonArray, [](S& s, A) { return s.ListarGrupos(); }},
        {"ListarProdutosGrupo",
         {P::Integer},
         R::JsonArray,
         [=](S& s, A a) { return s.ListarProdutosGrupo(i(a, 0)); }},
        {"ListarProdutosCodigo",
         {P::Integer},
         R::JsonArray,
         [=](S& s, A a) { return s.ListarProdutosCodigo(i(a, 0)); }},
        {"ListarProdutosDescricao",
         {P::Text},
         R::JsonArray,
         [=](S& s, A a) { return s.ListarProdutosDescricao(t(a, 0)); }},
        {"ListarPreviaMesa",
         {P::Integer},
         R::JsonArray,
         [=](S& s, A a) { return s.ListarPreviaMesa(i(a, 0)); }},
        {"ListarComandas",
         {P::Text},
         R::JsonArray,
         [=](S& s, A a) { return s.ListarComandas(t(a, 0)); }},
        {"ListarMesasAbertas", {}, R::JsonArray, [](S& s, A) { return s.ListarMesasAbertas(); }},
        {"GetMaximoComandas",
         {},
         R::Integer,
         [](S& s, A) -> Json { return s.GetMaximoComandas(); },
         true},
        {"GetComandaInicial",
         {},
         R::Integer,
         [](S& s, A) -> Json { return s.GetComandaInicial(); },
         true},
        {"GetComandaFinal",
         {},
         R::Integer,
         [](S& s, A) -> Json { return s.GetComandaFinal(); },
         true},
        {"GetUsarPaginaMesas",
         {},
         R::Boolean,
         [](S& s, A) -> Json { return s.GetUsarPaginaMesas(); },
         true},
        {"GetPesquisaDescricao",
         {},
         R::Boolean,
         [](S& s, A) -> Json { return s.GetPesquisaDescricao(); },
         true},
        {"IsGarcomValido",
         {P::Integer, P::Text},
         R::Boolean,
         [=](S& s, A a) -> Json { return s.IsGarcomValido(i(a, 0), t(a, 1)); }},
        {"GetGarcom",
         {P::Integer},
         R::Text,
         [=](S& s, A a) -> Json { return s.GetGarcom(i(a, 0)); }},
        {"GetServicoGarcom",
         {},
         R::Floating,
         [](S& s, A) -> Json { return jsonNumber(s.GetServicoGarcom()); },
         true},
        {"IsComandaAberta",
         {P::Integer},
         R::Boolean,
         [=](S& s, A a) -> Json { return s.IsComandaAberta(i(a, 0)); }},
        {"GetComanda",
         {P::Integer},
         R::Text,
         [=](S& s, A a) -> Json { return s.GetComanda(i(a, 0)); }},
        {"UpdateComanda",
         {P::JsonObject},
         R::Boolean,
         [](S& s, A a) -> Json { return s.UpdateComanda(a[0]); }},
        {"ImprimirPreviaMesa",
         {P::Integer},
         R::None,
         [=](S& s, A a) -> Json {
             s.ImprimirPreviaMesa(i(a, 0));
             // The operation has no result; null fills the return type that all entries share.
             return nullptr;
         }},
        {"GetUsuarios",
         {P::Integer},
         R::JsonArray,
         [=](S& s, A a) { return s.GetUsuarios(i(a, 0)); }},
        {"GetProdutos",
         {P::Integer},
         R::JsonArray,
         [=](S& s, A a) { return s.GetProdutos(i(a, 0)); }},
        {"SetInventario",
         {P::Text, P::Integer},
         R::Boolean,
         [=](S& s, A a) -> Json { return s.SetInventario(t(a, 0), i(a, 1)); }},
    };
    return table;
}

// Searches in table order and returns the first match, or null when there is none. With exactCase
// false, "listargrupos" finds ListarGrupos, so names in the table must differ by more than case.
// The pointer stays valid because the table is static and never changes.
const Operation* findOperation(std::string_view name, bool exactCase) {
    for (const auto& op : operationTable())
        if (exactCase ? op.name == name : equalsNoCase(op.name, name)) return &op;
    return nullptr;
}

}  // namespace tms
