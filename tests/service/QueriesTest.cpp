// The read operations of the app (menu, waiters, open tables and tabs) over a real
// socket and the shared seed database.
#include <set>

#include "model/GarcomClass.h"
#include "service/ServiceFixture.h"

using namespace tms;
using namespace tms::test;
using json = nlohmann::ordered_json;

// Sends the app's read requests to a running service over HTTP and compares the JSON replies, and
// at times the log, with exact expected values. SetUp starts the service on the seed database and
// empties lanca_mesa, so the table tests see just the rows they insert through line(). Replies
// pass through result(), which demands status 200 and unwraps one value, or error(), which demands
// 500 and returns the message. The password functions are tested directly, without a service, and
// a derived fixture swaps the bar code table before it checks inventory entries.
class QueriesTest : public ServiceFixture {
  protected:
    void SetUp() override {
        start("queries_tests");
        dtm->FDConnection1().execute("delete from lanca_mesa");
    }
    // The R of {"result":[R]}; fails the test on any other answer.
    json result(const std::string& op) {
        Reply r = client->get(kApi + op);
        EXPECT_EQ(r.status, 200u) << op.substr(0, 80) << " " << r.body.substr(0, 200);
        // With exceptions off, a body that is not JSON becomes a discarded value, which fails
        // is_object() below and is reported with the start of the reply.
        auto j = json::parse(r.body, nullptr, false);
        // A list counts as one element, so even an empty one, {"result":[[]]}, has size 1 here.
        if (!j.is_object() || !j.contains("result") || j["result"].size() != 1) {
            ADD_FAILURE() << op.substr(0, 80) << ": " << r.body.substr(0, 200);
            return nullptr;
        }
        return j["result"][0];
    }
    // A reply without an "error" key gives "", which is why some callers only check that the text
    // is not empty. Unlike in result(), a body that is not JSON throws.
    std::string error(const std::string& op) {
        Reply r = client->get(kApi + op);
        EXPECT_EQ(r.status, 500u) << op.substr(0, 80);
        return json::parse(r.body).value("error", "");
    }
    // A set drops order and duplicates, so a test that cares about either must also check the size
    // or the elements. The key must hold an integer in each element.
    std::set<int> ids(const json& list, const char* key = "Id") {
        std::set<int> s;
        for (auto& e : list) s.insert(e[key].get<int>());
        return s;
    }
    // resp and func are db::Value so that a test can store NULL in them. The opening time is the
    // same for each row, and the GetComanda test relies on it.
    void line(int mesa, int sequ, int prod, double qty, double unit, db::Value resp,
              db::Value func = 10) {
        dtm->FDConnection1().execute(
            "insert into lanca_mesa (codi_mes, sequ_mes, prod_mes, quan_mes, unit_mes, resp_mes, "
            "func_mes, aber_mes, comp_mes, impr_mes) values (?, ?, ?, ?, ?, ?, ?, ?, 'nota', '2')",
            db::positional({mesa, sequ, prod, qty, unit, resp, func,
                            DateTime::fromParts(2024, 7, 15, 20, 30)}));
    }
};

TEST_F(QueriesTest, GroupsAndProducts) {
    // The groups come in order of description, not of Id, and group 4 is listed although it has no
    // products.
    EXPECT_EQ(client->get(kApi + "ListarGrupos").body,
              R"({"result":[[{"Id":3,"Descricao":"AÇOUGUE"},{"Id":1,"Descricao":"BEBIDAS"},)"
              R"({"Id":2,"Descricao":"PRATOS QUENTES"},{"Id":4,"Descricao":"SEM PRODUTOS"}]]})");
    json drinks = result("ListarProdutosGrupo/1");
    ASSERT_EQ(drinks.size(), 3u);  // the inactive beer is left out
    EXPECT_EQ(drinks[0].dump(),
              R"({"Id":10,"Descricao":"COCA-COLA LATA","Unidade":"UN","ValorUnitario":"5,50",)"
              R"("Balanca":false,"Pesado":false,"impressora":"2","IdGrupo":1})");
    EXPECT_EQ(drinks[2]["Descricao"], "ÁGUA MINERAL");
    EXPECT_EQ(drinks[2]["impressora"], "");  // REST_PRO NULL

    json dishes = result("ListarProdutosGrupo/2");
    // Keyed by Id so that the price and flag checks do not depend on the order of the list.
    std::map<int, json> byId;
    for (auto& p : dishes) byId[p["Id"]] = p;
    EXPECT_EQ(ids(dishes), (std::set<int>{20, 21, 22, 23, 24}));  // status NULL is not active
    EXPECT_EQ(byId[20]["ValorUnitario"], "1.234,50");
    // The double nearest to 2.675 lies slightly below it, so rounding the double itself would give
    // 2,67.
    EXPECT_EQ(byId[21]["ValorUnitario"], "2,68");  // 2.675 rounds up on the exact decimal
    EXPECT_EQ(byId[24]["ValorUnitario"], "0,00");  // no price row for the company
    EXPECT_TRUE(byId[22]["Pesado"] && byId[22]["Balanca"]);
    EXPECT_FALSE(byId[23]["Pesado"] || byId[23]["Balanca"]);  // "kg" and "s" in lower case

    // A group without products is a normal empty answer; only a number below 1 is refused, as
    // checked further down.
    EXPECT_EQ(result("ListarProdutosGrupo/4"), json::array());
    EXPECT_EQ(result("ListarProdutosCodigo/20").size(), 1u);
    EXPECT_EQ(result("ListarProdutosCodigo/12"), json::array());  // inactive
    EXPECT_EQ(result("ListarProdutosCodigo/999"), json::array());
    for (const char* op : {"ListarProdutosGrupo/0", "ListarProdutosGrupo/-1"})
        EXPECT_EQ(error(op), "Parametro Grupo deve ser um valor maior que zero!");
    EXPECT_EQ(error("ListarProdutosCodigo/0"),
              "Parametro Código deve ser um valor maior que zero!");
    // Text that is no integer fails in the conversion, so its message differs from the one of the
    // range check.
    EXPECT_EQ(error("ListarProdutosCodigo/abc"), "'abc' is not a valid integer value");

    // The company number is read at every call.
    writeSettings(ini, dbPath, "[SERVIDOR_MOBILE]\nempresa=2\n");
    // Product 10 cost 5,50 under the settings SetUp started with. The service was not restarted,
    // so 6,00 shows that the new company number was picked up from the file.
    EXPECT_EQ(result("ListarProdutosCodigo/10")[0]["ValorUnitario"], "6,00");
    EXPECT_EQ(result("ListarProdutosCodigo/11")[0]["ValorUnitario"], "0,00");
}

TEST_F(QueriesTest, DescriptionSearchBindsWhateverTheAppSends) {
    // The search text is put in capitals but the stored description is not: "co" finds COCA-COLA
    // LATA, while "feij" becomes "FEIJ" and misses a description in mixed case.
    EXPECT_EQ(ids(result("ListarProdutosDescricao/co")), std::set<int>{10});
    EXPECT_EQ(result("ListarProdutosDescricao/feij"), json::array());  // stored in mixed case
    EXPECT_EQ(result("ListarProdutosDescricao/").size(), 9u);          // empty: every active one
    EXPECT_EQ(result("ListarProdutosDescricao/%25").size(), 9u);       // "%" is a wildcard
    EXPECT_EQ(ids(result("ListarProdutosDescricao/_OCA")), std::set<int>{10});
    // Percent-decoded, these hold quotes, semicolons, a comment mark and a backslash. Compared as
    // plain data they match no description, so the answer is an empty list and not an error.
    for (std::string text : std::vector<std::string>{"%27%3B%20drop%20table%20produtos%3B%20--",
                                                     "x%27%20or%20%271%27%3D%271", "%22%5C"}) {
        EXPECT_EQ(result("ListarProdutosDescricao/" + text), json::array()) << text.substr(0, 40);
    }
    EXPECT_NE(error("ListarProdutosDescricao/%E2%82%AC"), "");  // "€" is no Latin-1 character
    // Longer than any description: the database refuses it, clearly.
    EXPECT_NE(error("ListarProdutosDescricao/" + std::string(10000, 'A')).find("truncation"),
              std::string::npos);
    EXPECT_EQ(result("ListarGrupos").size(), 4u);  // nothing was changed
}

TEST_F(QueriesTest, AddOnsOfAGroupAndUnlinkedOnes) {
    json drinks = result("ListarAdicionais/1");
    // Add-ons 4 and 5 belong to no group and come back for groups 1, 4 and 0 alike; 1 and 2 come
    // only with group 1. Group 0 is accepted here, unlike in ListarProdutosGrupo.
    EXPECT_EQ(ids(drinks), (std::set<int>{1, 2, 4, 5}));
    // The loop checks nothing for an Id that is absent; the set compared above guarantees that 4
    // and 5 are both there.
    for (auto& a : drinks) {
        if (a["Id"] == 4) {
            EXPECT_EQ(a.dump(), R"({"Id":4,"Descricao":"SEM SAL","Valor":"0,00"})");
        } else if (a["Id"] == 5) {
            EXPECT_EQ(a.dump(), R"({"Id":5,"Descricao":"","Valor":"2,00"})");
        }
    }
    EXPECT_EQ(ids(result("ListarAdicionais/4")), (std::set<int>{4, 5}));
    EXPECT_EQ(ids(result("ListarAdicionais/0")), (std::set<int>{4, 5}));
}

TEST_F(QueriesTest, Waiters) {
    // The waiter travels as a JSON document inside a JSON string, hence the escaped quotes. The
    // three permissions are false here, while ListarGarcons below gives true for the same waiter.
    EXPECT_EQ(client->get(kApi + "GetGarcom/1").body,
              R"({"result":["{\"id\":1,\"nome\":\"JOÃO\",\"senha\":\"123\",\"idfuncionario\":10,)"
              R"(\"podecancelar\":false,\"podereimprimir\":false,\"podetransferir\":false}"]})");
    EXPECT_EQ(error("GetGarcom/7"),
              "Não foi encontrado garcom com o código \"7\" na base de dados.");
    // Kept because IsGarcomValido must later fail on the same waiter with the same message, both
    // in its reason phrase and in the log.
    std::string nullFunc = error("GetGarcom/4");
    EXPECT_NE(nullFunc.find("FUNC_USU"), std::string::npos);
    EXPECT_NE(logText().find("TGarcom.GetGarcom: " + nullFunc), std::string::npos);

    // The password is compared exactly: "ABC" and "abc" with a trailing space both fail for waiter
    // 2. An unknown waiter or a missing password answers false, not an error. %23 stands for "#",
    // and the last accented password arrives as UTF-8.
    struct Case {
        const char* op;
        bool valid;
    } checks[] = {{"IsGarcomValido/1/123", true},     {"IsGarcomValido/2/abc", true},
                  {"IsGarcomValido/2/ABC", false},    {"IsGarcomValido/2/abc%20", false},
                  {"IsGarcomValido/3/Xy%2312", true}, {"IsGarcomValido/5/%C3%A7%C3%A19", true},
                  {"IsGarcomValido/99/x", false},     {"IsGarcomValido/1", false}};
    for (auto& c : checks) EXPECT_EQ(result(c.op), c.valid) << c.op;

    // A waiter whose record cannot be read is a failure with status 500, kept apart from a wrong
    // password, which is a 200 with false.
    Reply failed = client->get(kApi + "IsGarcomValido/4/1");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.reason, nullFunc);
    EXPECT_EQ(failed.header("content-type"), "application/json; charset=utf-8");
    EXPECT_NE(logText().find("TTovakMobileServer.IsGarcomValido :" + nullFunc), std::string::npos);

    json waiters = result("ListarGarcons");
    ASSERT_EQ(waiters.size(), 6u);
    EXPECT_EQ(
        waiters[0].dump(),
        R"({"Id":1,"Nome":"JOÃO","PodeCancelar":true,"PodeTransferir":true,"PodeReimprimir":true})");

    EXPECT_EQ(result("GetUsuarios/3").dump(),
              R"([{"codi_usu":3,"usua_usu":"CAIXA","senh_usu":"Xy#12"}])");
    // Zero or a negative code means all users; only a positive code that matches nobody gives the
    // error below.
    EXPECT_EQ(result("GetUsuarios/0").size(), 6u);
    EXPECT_EQ(result("GetUsuarios/-5").size(), 6u);
    Reply none = client->get(kApi + "GetUsuarios/99");
    EXPECT_EQ(none.reason, "Nenhum usuário encontrado!");
    EXPECT_EQ(none.body, R"({"error":"Nenhum usuário encontrado!"})");
    EXPECT_EQ(client->get(kApi + "GetServicoGarcom").body, R"({"result":[0]})");
}

TEST(Senha, UnscramblingRules) {
    SenhaKeys k;
    // Two hexadecimal digits stand for one character, in either case: six digits give the three of
    // "123". A last digit without its pair is dropped, and one pair that is not hexadecimal
    // empties the whole result. "çá9" also takes six digits, so accented letters count as one
    // character, not as their UTF-8 bytes.
    struct Case {
        const char* stored;
        const char* plain;
    } cases[] = {{"32DC75", "123"}, {"32dc75", "123"},       {"32DC75B", "123"}, {"", ""},
                 {"32ZZ75", ""},    {"5BA5B93DD0", "Xy#12"}, {"E4BADB", "çá9"},  {"3", ""}};
    for (auto& c : cases) EXPECT_EQ(DecodificarSenha(c.stored, k), c.plain) << c.stored;
    EXPECT_EQ(EncodificarSenha("senha", k), "7089C09122");
    // Decoding needs the keys used for encoding; this pair shows that keys passed in are honoured
    // on both sides.
    EXPECT_EQ(DecodificarSenha(EncodificarSenha("senha", {1, 2, 3}), {1, 2, 3}), "senha");
}

TEST_F(QueriesTest, OpenTablesAndTabs) {
    // Nothing open: empty lists, and still one log line each.
    for (const char* op : {"ListarMesasAbertas", "ListarComandas/", "ListarPreviaMesa/5"})
        EXPECT_EQ(client->get(kApi + op).body, R"({"result":[[]]})");
    std::string log = logText();
    // The newlines of the whole log are counted, so these three requests must remain the first of
    // the test.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
    EXPECT_NE(log.find(" - ListarMesasAbertas: 0 linhas\r\n"), std::string::npos);

    line(5, 2, 21, 2, 2.675, "joão", db::Value::null());  // stored out of its order
    line(5, 1, 20, 1.5, 10, "joão");
    line(7, 1, 10, 1, 5.5, "JOANA");
    line(8, 1, 10, 1, 5.5, "D'ÁVILA");
    line(1200, 1, 10, 3, 5.5, "MESA GRANDE");

    // Table 5 has two rows but is one open table. The set would hide a duplicate; the count of 4
    // in the log line below would not.
    EXPECT_EQ(ids(result("ListarMesasAbertas"), "mesa"), (std::set<int>{5, 7, 8, 1200}));
    // A list the app refreshes is logged by its size, not in full.
    EXPECT_NE(logText().find(" - ListarMesasAbertas: 4 linhas\r\n"), std::string::npos);
    EXPECT_EQ(logText().find(R"({"mesa":1200})"), std::string::npos);

    json tabs = result("ListarComandas/");
    EXPECT_EQ(ids(tabs, "IdComanda"), (std::set<int>{5, 7, 8}));  // 1200 is a table
    for (auto& t : tabs)
        if (t["IdComanda"] == 5) {
            // 1.5 x 10 is 15 and 2 x 2.675 is 5.35, together 20,35. Rounding the unit price to
            // 2,68 first would give 20,36. The name is stored as "joão" and put in capitals for
            // the answer.
            EXPECT_EQ(t.dump(), R"({"IdComanda":5,"NomeResponsavel":"JOÃO","ValorTotal":"20,35"})");
        }
    EXPECT_NE(logText().find(" - ListarComandas: 3 linhas\r\n"), std::string::npos);
    EXPECT_EQ(logText().find(R"("NomeResponsavel":"JOÃO")"), std::string::npos);

    // Two blanks act as no filter and list each tab. "%25ANA" is the pattern %ANA, which finds
    // JOANA, and the quote in "d'" is matched as a character of the name.
    struct Filter {
        const char* text;
        std::set<int> tabs;
    } filters[] = {{"jo", {7}},  // the stored name is compared: "joão" is not in capitals
                   {"%20%20", {5, 7, 8}},
                   {"d'", {8}},
                   {"%25ANA", {7}},
                   {"_O", {7}},
                   {"x'%20or%20'1'%3D'1", {}},
                   {"%27%29%20group%20by%201%2C2%20--", {}}};
    for (auto& f : filters)
        EXPECT_EQ(ids(result(std::string("ListarComandas/") + f.text), "IdComanda"), f.tabs)
            << f.text;

    EXPECT_EQ(result("IsComandaAberta/5"), true);
    // Zero and negative numbers simply answer false here, without the range error of the product
    // lists.
    for (const char* op : {"IsComandaAberta/6", "IsComandaAberta/0", "IsComandaAberta/-1"})
        EXPECT_EQ(result(op), false) << op;

    json preview = result("ListarPreviaMesa/5");
    ASSERT_EQ(preview.size(), 2u);
    // Product 20 was inserted second but has sequ_mes 1, so it comes first. The quantity is a
    // number, while the amounts are text with a decimal comma.
    EXPECT_EQ(preview[0].dump(),
              R"({"IdProduto":20,"NomeProduto":"FILÉ À PARMEGIANA","Quantidade":1.5,)"
              R"("ValorUnitario":"10,00","ValorTotal":"15,00"})");
}

TEST_F(QueriesTest, GetComandaAnswersTheTableAsAnOrderDocument) {
    // Stored out of their order: the tab lists them as they were ordered all the same.
    line(5, 2, 21, 2, 3, "Zé \"Gordo\"", db::Value::null());
    line(5, 1, 20, 1.5, 10, "Zé \"Gordo\"");
    Reply r = client->get(kApi + "GetComanda/5");
    ASSERT_EQ(r.status, 200u);
    json text = json::parse(r.body)["result"][0];
    ASSERT_TRUE(text.is_string());
    // The second parse is needed because the answer is a string that itself holds JSON; the quotes
    // in the name must survive both levels of escaping.
    json doc = json::parse(text.get<std::string>());
    EXPECT_EQ(doc["idconta"], 5);
    EXPECT_EQ(doc["mesa"], 5);
    EXPECT_EQ(doc["responsavel"], "Zé \"Gordo\"");
    // Only the 23 characters up to the milliseconds are compared; whatever follows them is left
    // out of the check.
    EXPECT_EQ(doc["hrabertura"].get<std::string>().substr(0, 23), "2024-07-15T20:30:00.000");
    // 1.5 x 10 plus 2 x 3. Unlike in the lists, amounts in this document are JSON numbers.
    EXPECT_EQ(doc["valortotal"], 21);
    ASSERT_EQ(doc["itens"].size(), 2u);
    auto& first = doc["itens"][0];
    EXPECT_EQ(
        first.dump(),
        R"({"id":0,"idgarcom":10,"nomegarcom":"","idproduto":20,"nomeproduto":"FILÉ À PARMEGIANA",)"
        R"("quantidade":1.5,"unidade":"","valorunitario":10,"observacao":"","impressora":0,)"
        R"("novo":false,"valortotal":15,"adicionais":[]})");
    // A NULL func_mes becomes 0; the 10 of the first item is the default of line().
    EXPECT_EQ(doc["itens"][1]["idgarcom"], 0);

    // A tab that does not exist is no error: the answer is a complete document with blank fields,
    // a null opening time and no items.
    json empty = json::parse(result("GetComanda/99").get<std::string>());
    EXPECT_EQ(empty.dump(),
              R"({"idconta":0,"mesa":0,"garcom":{"id":0,"nome":"","senha":"","idfuncionario":0,)"
              R"("podecancelar":false,"podereimprimir":false,"podetransferir":false},)"
              R"("hrabertura":null,"responsavel":"","valortotal":0,"itens":[]})");

    // A database failure takes the failure reply with its log line.
    config->file().writeString("CONEXAO_LOCAL", "caminho", "/nao/existe.fdb");
    // Closing makes the next request connect again and so meet the path just written. Any check
    // that needs the database must come before this point.
    dtm->FDConnection1().close();
    Reply failed = client->get(kApi + "GetComanda/5");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.header("content-type"), "application/json; charset=utf-8");
    EXPECT_NE(failed.reason.find("/nao/existe.fdb"), std::string::npos);
    EXPECT_NE(logText().find("TTovakMobileServer.GetComanda: "), std::string::npos);
}

// A filter longer than the 30-character column must not end in the truncation error that
// ListarProdutosDescricao gives. What counts is how many characters the pattern demands, not its
// length: 30 letters and three "%" are 33 characters but demand only 30.
TEST_F(QueriesTest, TabNamesLongerThanTheColumnMatchAsAPatternWould) {
    line(5, 1, 20, 1, 10, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCD");  // the column's full 30 characters
    line(7, 1, 10, 1, 5.5, "JOANA");
    struct Filter {
        std::string text;
        std::set<int> tabs;
    } filters[] = {
        {"abcdefghijklmnopqrstuvwxyzabcd", {5}},
        {"abcdefghijklmnopqrstuvwxyzabcde", {}},           // 31: can match nothing
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCD%25%25%25", {5}},  // wildcards match the empty rest
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZABC_", {5}},
        {std::string(200, 'J'), {}},
        {"J" + std::string(40, '_'), {}},  // needs 41 characters
        {[] {
             // Sixty "%" signs exceed the column's length but demand no character at all, so both
             // tabs match.
             std::string s;
             for (int i = 0; i < 60; ++i) s += "%25";
             return s;
         }(),
         {5, 7}},
    };
    for (auto& f : filters)
        EXPECT_EQ(ids(result("ListarComandas/" + f.text), "IdComanda"), f.tabs) << f.text;
}

// A database whose BARRAS keeps the bar code as text (the management program
// decides the column's type).
class TextBarCodeTest : public QueriesTest {
  protected:
    // Replaces the parent's SetUp without calling it, so lanca_mesa is not emptied here.
    // tab_balanco is, because the test counts its rows.
    void SetUp() override {
        start("text_barcode_tests");
        auto& db = dtm->FDConnection1();
        db.execute("delete from tab_balanco");
        db.execute("drop table barras");
        db.execute("create table barras (codi_bar varchar(20), prod_bar varchar(20))");
        db.execute("insert into barras values ('0789100010011', '10')");
        db.execute("insert into barras values ('7891000200200', '20')");
    }
};

TEST_F(TextBarCodeTest, BarCodeIsComparedAsANumber) {
    for (const char* code : {"789100010011", "0789100010011", "00789100010011", "7891000200200"})
        EXPECT_EQ(client->get(kApi + "SetInventario/" + code + "/2").body, R"({"result":[true]})")
            << code;
    // Ordered by sequ_tba, the rows follow the calls: the first three codes differ only in leading
    // zeros and belong to product 10, the fourth to product 20.
    auto rs = dtm->FDConnection1().query("select prod_tba from tab_balanco order by sequ_tba");
    ASSERT_EQ(rs.size(), 4u);
    EXPECT_EQ(rs.rows[0][0].asInt(), 10);
    EXPECT_EQ(rs.rows[3][0].asInt(), 20);
    // This is 789100010011 without its last digit, so a code that is only the beginning of a
    // stored one must not match.
    EXPECT_EQ(client->get(kApi + "SetInventario/78910001001/1").reason,
              "Nenhum produto encontrado para o código de barras informado");
}
