#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "base/Errors.h"
#include "model/PedidoClass.h"

using namespace tms;

namespace {
TPedido read(const std::string& text) {
    TPedido p;
    p.readDocument(DocReader(Json::parse(text), "TPedido"));
    return p;
}

// The process time zone for one test, restored when it ends (other tests in the
// same process keep the machine's zone).
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::optional<std::string> old_;
};
}  // namespace

TEST(ObjectDocument, NewOrderDocument) {
    ScopedTimeZone utc("UTC");
    TPedido p;
    EXPECT_EQ(p.ValorTotal(), 0);
    EXPECT_EQ(documentText(p),
              R"({"idconta":0,"mesa":0,"garcom":{"id":0,"nome":"","senha":"","idfuncionario":0,)"
              R"("podecancelar":false,"podereimprimir":false,"podetransferir":false},)"
              R"("hrabertura":null,"responsavel":"","valortotal":0,"itens":[]})");
    p.HrAbertura = DateTime::fromParts(2024, 7, 15, 20, 30);
    EXPECT_EQ(Json::parse(documentText(p))["hrabertura"], "2024-07-15T20:30:00.000Z");
}

TEST(ObjectDocument, ReadRules) {
    TPedido p = read(R"({"mesa":12,"Mesa":99,"responsavel":"Zé \"Gordo\"","valortotal":999,
        "desconhecido":[1,2],"garcom":{"idfuncionario":10,"nome":"ANA"},
        "hrabertura":"2024-07-15 20:30:00",
        "itens":[{"idproduto":20,"quantidade":2,"valorunitario":3.5,"novo":true,
                  "adicionais":[{"id":1,"tipo":"+","descricao":"GELO","valor":0}]},
                 {"quantidade":1,"valorunitario":10,"valortotal":5}]})");
    EXPECT_EQ(p.Mesa, 12);  // exact-case names only
    EXPECT_EQ(p.IdConta, 0);
    EXPECT_EQ(p.Responsavel, "Zé \"Gordo\"");
    EXPECT_EQ(p.Garcom.IdFuncionario, 10);
    EXPECT_EQ(p.Garcom.Nome, "ANA");
    EXPECT_EQ(p.HrAbertura, DateTime::fromParts(2024, 7, 15, 20, 30));
    ASSERT_EQ(p.Itens.size(), 2u);
    EXPECT_TRUE(p.Itens[0]->Novo);
    ASSERT_EQ(p.Itens[0]->Adicionais.size(), 1u);
    EXPECT_EQ(p.Itens[0]->Adicionais[0]->Descricao, "GELO");
    EXPECT_DOUBLE_EQ(p.ValorTotal(), 17);  // computed, the sent values are ignored
    // Written back and read again: the same document.
    EXPECT_EQ(documentText(read(documentText(p))), documentText(p));
}

TEST(ObjectDocument, WrongKindsAndShortDatesFail) {
    for (const char* bad :
         {R"({"mesa":"12"})", R"({"mesa":1.5})", R"({"mesa":4294967296})", R"({"itens":{}})",
          R"({"itens":[1]})", R"({"garcom":[]})", R"({"responsavel":5})",
          R"({"itens":[{"novo":1}]})", R"({"hrabertura":"2024-07-15"})", R"([1,2])", "null"}) {
        EXPECT_THROW(read(bad), ConversionError) << bad;
    }
}

TEST(ObjectDocument, ClearKeepsWaiterAndOpening) {
    TPedido p = read(R"({"idconta":3,"mesa":4,"responsavel":"X","garcom":{"id":2},
                        "hrabertura":"2024-01-02T03:04:05","itens":[{}]})");
    p.Clear();
    EXPECT_EQ(p.IdConta, 0);
    EXPECT_EQ(p.Mesa, 0);
    EXPECT_EQ(p.Responsavel, "");
    EXPECT_TRUE(p.Itens.empty());
    EXPECT_EQ(p.Garcom.Id, 2);
    EXPECT_EQ(p.HrAbertura, DateTime::fromParts(2024, 1, 2, 3, 4, 5));
}

TEST(ObjectDocument, AJsonStringIsWrittenAsTheLibraryWritesIt) {
    std::string everyAscii;
    for (int c = 1; c < 128; ++c) everyAscii += static_cast<char>(c);
    TPedido order;
    order.Mesa = 12;
    order.Responsavel = "Zé \"Bigode\" \\ 2";
    const std::string texts[] = {"",
                                 "plain",
                                 everyAscii,
                                 std::string("nul\0inside", 10),
                                 "Maçã, pão e café ☕ 𝄞",
                                 "ends with a control\x1f",
                                 documentText(order)};
    for (const auto& text : texts) {
        std::string out = "[";
        ASSERT_TRUE(appendJsonString(out, text)) << text;
        EXPECT_EQ(out, "[" + toJsonText(Json(text))) << text;
    }
    // Not UTF-8: nothing is written (the library's writer replaces such bytes).
    for (const char* bad : {"\xC3", "caf\xE9", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
        std::string out = "[";
        EXPECT_FALSE(appendJsonString(out, bad)) << bad;
        EXPECT_EQ(out, "[");
    }
}

// The writer gives the text the document would: commas between elements and members
// at every depth, empty containers, escapes, extreme integers, values of other kinds.
TEST(ObjectDocument, TheWriterGivesWhatTheDocumentWould) {
    JsonWriter w;
    w.beginArray();
    w.beginObject();
    w.key("Id").number(INT64_MIN);
    w.key("Descricao").text("Maçã \"grande\"\n");
    w.key("Vazia").beginArray().endArray();
    w.key("Objeto").beginObject().endObject();
    w.key("Sim").boolean(true);
    w.key("Nao").boolean(false);
    w.key("Quantidade").value(jsonNumber(1.5));
    w.key("Inteira").value(jsonNumber(2.0));
    w.key("Nada").value(nullptr);
    w.key("Lista").beginArray().number(-1).text("").beginObject().key("a").number(0).endObject();
    w.endArray();
    w.endObject();
    w.beginObject().key("mesa").number(INT64_MAX).endObject();
    w.text("caf\xE9");  // not UTF-8: replaced, as the document's writer does
    w.endArray();

    Json doc = Json::array();
    doc.push_back(Json{{"Id", INT64_MIN},
                       {"Descricao", "Maçã \"grande\"\n"},
                       {"Vazia", Json::array()},
                       {"Objeto", Json::object()},
                       {"Sim", true},
                       {"Nao", false},
                       {"Quantidade", 1.5},
                       {"Inteira", 2},
                       {"Nada", nullptr},
                       {"Lista", Json::array({-1, "", Json{{"a", 0}}})}});
    doc.push_back(Json{{"mesa", INT64_MAX}});
    doc.push_back("caf\xE9");
    EXPECT_EQ(w.take(), toJsonText(doc));
    EXPECT_EQ(JsonWriter().beginArray().endArray().take(), "[]");
}
