// Tickets and bills: the layouts as laid out and as rendered to PDF, and real jobs
// through the CUPS test queues.
#include <gtest/gtest.h>

#include <limits>

#include "base/Errors.h"
#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "printing/datamodule_relatorio.h"
#include "printing/layouts/Layouts.h"
#include "support/PrintCapture.h"
#include "support/PrintingFixture.h"
#include "support/TestSupport.h"

using namespace tms;
using namespace tms::test;

namespace {
// Passed whole to clearJobs and waitJobs, so a ticket that lands on the wrong one of these queues
// still shows up in a test's job count.
const std::vector<std::string> kQueues = {"Cozinha", "Bar", "Grelha", "Caixa"};

// The product code is derived from the id: row 2 gets code "102", which is what a test looks for
// as "Produto: 102". Only the fields the layout tests vary are parameters.
TicketLine row(int id, int mesa, std::string descr, double qty, std::string obs) {
    return {.id = id,
            .impressora = "Cozinha",
            .mesa = mesa,
            .responsavel = "MARIA",
            .codProduto = std::to_string(100 + id),
            .descrProduto = std::move(descr),
            .quantidade = qty,
            .unidade = "UN",
            .idGarcom = 10,
            .garcom = "ANA",
            .obs = std::move(obs)};
}

// The laid-out item whose text starts so (the n-th one). A missing item fails the
// test and answers an item at NaN, so every comparison with it fails too.
const report::Placed& item(const report::Prepared& p, const std::string& start, size_t nth = 0) {
    // nth is only counted down on a match, because && skips it otherwise. With nth = 1 the first
    // match takes it to 0 and the second is returned. The result refers into p.items, so p has to
    // outlive it; don't pass a temporary.
    for (const auto& it : p.items)
        if (it.text.rfind(start, 0) == 0 && nth-- == 0) return it;
    // ADD_FAILURE lets the function go on, which it must, as it has to return a reference; the
    // fatal FAIL only works in functions returning void.
    ADD_FAILURE() << "no laid-out item starts with \"" << start << "\" (#" << nth << ")";
    // Static because a reference to it leaves the function.
    static const report::Placed none = [] {
        report::Placed n{};
        n.x = n.y = n.w = n.h = std::numeric_limits<double>::quiet_NaN();
        return n;
    }();
    return none;
}
}  // namespace

// The tests share one database file, made once for the suite, while SetUp opens the modules anew
// and clears what an earlier test left in the order table and the queues.
class PrintingTest : public PrintingFixture {
  protected:
    static void SetUpTestSuite() { dbPath = freshDatabase("printing_tests"); }
    void SetUp() override {
        // The printer numbers the tests rely on: 1 is Cozinha, 2 is "bar" in another letter case
        // than the queue Bar, 3 is blank and 4 is not set at all. Bills go to Caixa.
        openModules(dbPath,
                    "[RESTAURANTE]\nImpressora1=Cozinha\nImpressora2=bar\nImpressora3=  \n"
                    "ImpressoraPrevia=Caixa\nAgruparItensPedido=1\n");
        // Rows that TableBill inserts would otherwise stay in the shared database and join a later
        // bill.
        dtm->FDConnection1().execute("delete from lanca_mesa");
        clearJobs(kQueues);
    }
    // Lays out a ticket without printing it. Each add-on is a pair of line id and description, and
    // the id ties it to the row() with the same id. The lines go through the same kind of work
    // tables that prepareTicket reads.
    report::Prepared ticket(const std::vector<TicketLine>& lines,
                            const std::vector<std::tuple<int, std::string>>& addOns = {},
                            bool grouped = true) {
        std::vector<TicketAddOn> adds;
        for (auto& [id, d] : addOns) adds.push_back({id, d, "+"});
        return printing->prepareTicket(tmpPedidoOf(lines), tmpAdicionaisOf(adds), grouped);
    }
    void line(int mesa, int sequ, int prod, double qty, double unit, db::Value resp) {
        dtm->FDConnection1().execute(
            "insert into lanca_mesa (codi_mes, sequ_mes, prod_mes, quan_mes, unit_mes, resp_mes, "
            "aber_mes) values (?, ?, ?, ?, ?, ?, ?)",
            db::positional({mesa, sequ, prod, qty, unit, resp,
                            DateTime::fromParts(2024, 7, 15, 20, 30 + sequ)}));
    }

    static inline std::string dbPath;
};

// The wrapped heights depend on the widths of the letters. Liberation Sans has the same widths as
// Arial; another substitute could break lines elsewhere and move everything below them.
TEST_F(PrintingTest, ArialResolvesToLiberationSans) {
    EXPECT_EQ(report::resolvedFontFamily(), "Liberation Sans");
}

TEST_F(PrintingTest, GrowingDescriptionPushesAddOnsAndNoteDown) {
    std::string longText(4 * 30, 'W');  // far wider than one line of 70 mm
    // Blanks at 10, 21, 32 and so on up to 109 leave eleven words of ten letters, so the text can
    // wrap between words.
    for (size_t i = 10; i < longText.size(); i += 11) longText[i] = ' ';
    auto p = ticket({row(1, 12, longText, 2, "SEM GELO")}, {{1, "GELO"}, {1, "LIMAO"}, {1, "SAL"}});
    const auto& product = item(p, "Produto: ");
    // The first line's band starts at 36 mm and the description 8 mm into it, at 44 mm.
    EXPECT_NEAR(product.y, 36 + 8, 0.01);
    // A box that did not grow is 16 mm high: add-ons under a short line start at 25 mm, which is 8
    // + 16 + 1.
    EXPECT_GT(product.h, 16 + 4);  // grown for the wrapped lines
    const auto& gelo = item(p, "GELO");
    EXPECT_NEAR(gelo.y, product.y + product.h + 1, 0.01);  // 1 mm below the grown box
    EXPECT_NEAR(item(p, "LIMAO").y, gelo.y + 6, 0.01);
    EXPECT_NEAR(item(p, "SAL").y, gelo.y + 12, 0.01);
    // Three add-on rows of 6 mm make 18, and the note text sits 1 mm inside its own band.
    EXPECT_NEAR(item(p, "SEM GELO").y, gelo.y + 18 + 1, 0.01);  // note band below the last row

    // The PDF puts the words where the layout says.
    auto pdf = pdfText(report::toPdf(p, "t"));
    // ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(pdf.find("LIMAO"));
    EXPECT_NEAR(pdf.find("LIMAO")->xMin, 7, 0.5);
    // Together with the next check this keeps the printed word inside its own 6 mm row.
    EXPECT_GT(pdf.find("LIMAO")->yMin, item(p, "LIMAO").y);
    EXPECT_LT(pdf.find("LIMAO")->yMax, item(p, "LIMAO").y + 6);
    EXPECT_NEAR(pdf.width, 80, 0.4);  // LarguraBobina by default
    EXPECT_NEAR(pdf.height, p.height, 0.4);
}

TEST_F(PrintingTest, ShortLineAddOnsStartAt25mmAndOnlyTheirOwn) {
    auto p = ticket({row(1, 12, "SUCO", 1, ""), row(2, 12, "AGUA", 1, "")},
                    {{1, "GELO"}, {2, "LIMAO"}, {1, "ACUCAR"}});
    EXPECT_NEAR(item(p, "GELO").y, 36 + 25, 0.01);
    EXPECT_NEAR(item(p, "ACUCAR").y, 36 + 31, 0.01);  // stored order of line 1's add-ons
    // Line 2 starts after line 1's note (8) and separator (2); its add-on at 25 mm below.
    double line2 = 36 + 25 + 12 + 8 + 2;
    // line2 comes to 83 mm: 61, plus two add-on rows (12), plus 8 and 2. The description is then
    // expected at 91 and LIMAO at 108.
    EXPECT_NEAR(item(p, "Produto: 102").y, line2 + 8, 0.01);
    EXPECT_NEAR(item(p, "LIMAO").y, line2 + 25, 0.01);
}

TEST_F(PrintingTest, ModelsWidthsSeparatorsAndNotes) {
    struct Case {
        const char* model;
        // The configured paper width, against the expected page width in the next field. Models 3
        // and 4 keep their own 58 and 70 mm though 80 is configured; the others follow the
        // setting.
        int largura;
        double width;
        bool emptyNoteBand;
    } cases[] = {{"1-Padrão", 80, 80, true},
                 {"2-Simplificado", 76, 76, true},
                 {"3-Padrão 56 Col", 80, 58, true},
                 {"4-Padrão 2", 80, 70, false},
                 {"1-padrão", 75, 75, true}};  // other letter case: the default layout
    for (const auto& c : cases) {
        // The setters take effect on the next prepareTicket, so the loop can switch models without
        // reopening the modules.
        config->Restaurante().SetModeloCozinha(c.model);
        config->Restaurante().SetLarguraBobina(c.largura);
        auto p = ticket({row(1, 12, "SUCO", 1, "  ")});
        EXPECT_DOUBLE_EQ(p.width, c.width) << c.model;
        // The blank note prints as an empty note band, except in model 4.
        bool noteBox = std::any_of(p.items.begin(), p.items.end(), [](auto& i) {
            return i.kind == report::Box::Kind::Text && i.text == "  ";
        });
        EXPECT_EQ(noteBox, c.emptyNoteBand) << c.model;
    }
    auto dotted = [](const report::Prepared& p) {
        return std::count_if(p.items.begin(), p.items.end(),
                             [](auto& i) { return i.kind == report::Box::Kind::DottedLine; });
    };
    // The separator belongs to whole-order tickets, whatever the setting is now.
    config->Restaurante().SetModeloCozinha("2-Simplificado");
    // Only the last argument differs between this call and the next: it decides whether the
    // separator is laid out.
    EXPECT_EQ(dotted(ticket({row(1, 12, "SUCO", 1, "")}, {}, false)), 0);
    EXPECT_EQ(dotted(ticket({row(1, 12, "SUCO", 1, "")}, {}, true)), 1);
    // The setting now says ungrouped while the argument still says grouped, and the argument wins.
    config->Restaurante().SetAgruparItensPedido(false);
    EXPECT_EQ(dotted(ticket({row(1, 12, "SUCO", 1, "")}, {}, true)), 1);
}

TEST_F(PrintingTest, Model4ChainsAddOnStripAndOptionalNote) {
    config->Restaurante().SetModeloCozinha("4-Padrão 2");
    auto p = ticket({row(1, 12, "SUCO", 1, ""), row(2, 12, "AGUA", 1, "BEM GELADA")},
                    {{1, "GELO"}, {1, "LIMAO"}});
    // Model 4 starts its first line at 37.5 mm, not at 36 as the default layout does.
    double line1 = 37.5;
    EXPECT_NEAR(item(p, "GELO").y, line1 + 20, 0.01);
    EXPECT_NEAR(item(p, "LIMAO").y, line1 + 26, 0.01);
    double line2 = line1 + 20 + 12 + 2;  // master, two add-on rows, separator; no note band
    EXPECT_NEAR(item(p, "Quantidade:", 1).y, line2 + 1, 0.01);
    EXPECT_NEAR(item(p, "BEM GELADA").y, line2 + 20 + 6 + 1, 0.01);  // after an empty 6 mm strip
}

TEST_F(PrintingTest, MarginAndCutTexts) {
    // The setting is in centimetres and the layout in millimetres, hence 3 below.
    config->Restaurante().SetMargemLeft(0.3);
    auto p = ticket({row(1, 12, std::string(250, 'X'), 1, "")});
    EXPECT_DOUBLE_EQ(p.leftMargin, 3);
    EXPECT_DOUBLE_EQ(p.width, 80);  // the page keeps its width
    auto pdf = pdfText(report::toPdf(p, "t"));
    ASSERT_TRUE(pdf.find("Quantidade:"));
    EXPECT_NEAR(pdf.find("Quantidade:")->xMin, 3, 0.4);

    // The work table holds 200 characters of a description.
    TPedido pedido;
    pedido.Mesa = 12;
    auto& i = pedido.AddItem();
    // Grouped printing leaves out items that are not new, so without this no job would arrive.
    i.Novo = true;
    i.Impressora = 1;
    for (int w = 0; w < 50; ++w) i.NomeProduto += "YYYY ";  // 250 characters
    printing->ImprimirAgrupado(pedido);
    auto jobs = waitJobs(kQueues, 1);
    ASSERT_EQ(jobs.size(), 1u);
    std::string text = pdfText(jobs[0].pdf).text();
    // 200 characters hold 40 groups of "YYYY ", which is 160 letters. Counting letters instead of
    // comparing text keeps line wrapping out of the result, as long as no other text on the ticket
    // has a capital Y.
    EXPECT_EQ(std::count(text.begin(), text.end(), 'Y'), 160);  // 40 words of the 50
}

TEST_F(PrintingTest, GroupedPrintingOneTicketPerPrinterInNameOrder) {
    TPedido pedido;
    pedido.Mesa = 12;
    pedido.Responsavel = "JOÃO";
    pedido.Garcom.IdFuncionario = 10;
    pedido.Garcom.Nome = "ANA";
    // PICANHA, CHOPP and ARROZ are the items that should print. VELHO is not new, BRANCO has the
    // blank printer, QUATRO an unset one, and 0 and -1 are no printer numbers.
    struct L {
        int printer;
        const char* name;
        bool novo;
    } lines[] = {{1, "PICANHA", true}, {2, "CHOPP", true},  {1, "ARROZ", true},
                 {2, "VELHO", false},  {3, "BRANCO", true}, {4, "QUATRO", true},
                 {0, "ZERO", true},    {-1, "MENOS", true}};
    for (auto& l : lines) {
        auto& i = pedido.AddItem();
        i.Impressora = l.printer;
        i.NomeProduto = l.name;
        i.Novo = l.novo;
        i.Quantidade = 1;
        // The add-on carries its product's name, so the checks can tell whose ticket it ended up
        // on.
        i.AddAdicional().Descricao = std::string("ADD") + l.name;
    }
    printing->ImprimirAgrupado(pedido);
    auto jobs = waitJobs(kQueues, 2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].queue, "Bar");  // "bar" sorts before "Cozinha" without regard to case
    EXPECT_EQ(jobs[1].queue, "Cozinha");
    EXPECT_EQ(jobs[0].title, "Impressão pedido mesa 12");
    std::string bar = pdfText(jobs[0].pdf).text(), kitchen = pdfText(jobs[1].pdf).text();
    EXPECT_NE(bar.find("CHOPP"), std::string::npos);
    EXPECT_EQ(bar.find("VELHO"), std::string::npos);
    EXPECT_EQ(bar.find("PICANHA"), std::string::npos);
    // ARROZ was added after PICANHA, so this order can't come from the order of entry.
    EXPECT_LT(kitchen.find("ARROZ"), kitchen.find("PICANHA"));  // by description
    // The add-on is printed under its own product, before the next product begins.
    EXPECT_LT(kitchen.find("ADDARROZ"), kitchen.find("PICANHA"));
    EXPECT_EQ(kitchen.find("ADDCHOPP"), std::string::npos);
    EXPECT_NE(kitchen.find("JOÃO"), std::string::npos);
    for (const char* never : {"BRANCO", "QUATRO", "ZERO", "MENOS"})
        EXPECT_EQ((bar + kitchen).find(never), std::string::npos) << never;
    EXPECT_NEAR(pdfText(jobs[1].pdf).width, 80, 0.4);

    // Two printer numbers with the same queue: one ticket with both lines.
    clearJobs(kQueues);
    // Differs from printer 1's "Cozinha" only in letter case. Were the names compared exactly,
    // CHOPP would get a second ticket.
    config->Restaurante().Setimpressora2("COZINHA");
    printing->ImprimirAgrupado(pedido);
    jobs = waitJobs(kQueues, 1);
    ASSERT_EQ(jobs.size(), 1u);
}

TEST_F(PrintingTest, OneTicketPerLineWithTheLookedUpWaiter) {
    std::vector<std::unique_ptr<TPedidoAdicional>> adds;
    adds.push_back(std::make_unique<TPedidoAdicional>());
    adds.back()->Descricao = "GELO";
    // The first argument is the printer number, and the 1 after the unit is the user whose waiter
    // code and name are looked up. The add-ons go in as a pointer, null when there are none.
    printing->ImprimirProduto(1, 5, 12, 20, "FILÉ", 1.5, "UN", 1, "SEM SAL", "MARIA", &adds);
    printing->ImprimirProduto(2, 5, 12, 10, "COCA", 2, "UN", 99, "", "MARIA", nullptr);
    printing->ImprimirProduto(3, 5, 12, 10, "NADA", 2, "UN", 1, "", "MARIA", nullptr);  // blank
    auto jobs = waitJobs(kQueues, 2);
    // Three calls but two jobs: printer 3 is blank in the settings, and that line is skipped
    // without an error.
    ASSERT_EQ(jobs.size(), 2u);
    std::string first = pdfText(jobs[0].pdf).text(), second = pdfText(jobs[1].pdf).text();
    EXPECT_NE(first.find("10 - JOÃO"), std::string::npos);  // FUNC_USU and name of user 1
    EXPECT_NE(first.find("1,5 UN"), std::string::npos);
    EXPECT_NE(first.find("GELO"), std::string::npos);
    EXPECT_NE(second.find("-1 -"), std::string::npos);  // unknown waiter
}

TEST_F(PrintingTest, QueueFailuresAreClearErrors) {
    TPedido pedido;
    pedido.Mesa = 3;
    auto& i = pedido.AddItem();
    i.Novo = true;
    i.Impressora = 1;
    struct Case {
        // Nada is not an installed queue, while Rejeita is known but refuses jobs, so the two
        // cases fail at different points.
        const char* queue;
        const char* message;
    } cases[] = {{"Nada", "Impressora \"Nada\" não está instalada."},
                 {"Rejeita", "not accepting jobs"}};
    for (auto& c : cases) {
        config->Restaurante().Setimpressora1(c.queue);
        try {
            printing->ImprimirAgrupado(pedido);
            // Not FAIL, which would return from the test and leave the second queue untried.
            ADD_FAILURE() << c.queue;
        } catch (const AppError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(PrintingTest, TableBill) {
    // The three amounts are 1.5 x 10 = 15, 2 x 5.5 = 11 and 1 x 1222.5, which add up to the
    // 1.248,50 expected in the footer.
    line(5, 1, 22, 1.5, 10, "7");
    line(5, 2, 10, 2, 5.5, "7");
    line(5, 3, 20, 1, 1222.5, "7");
    auto p = printing->prepareBill(5);
    std::string all;
    // Joining the texts with a bar lets one search check a whole row: the values, their format and
    // the order of the columns.
    for (auto& it : p.items) all += it.text + "|";
    // Sorted by description: BUFFET, COCA-COLA, FILÉ.
    EXPECT_NE(all.find("0001|00022  BUFFET POR QUILO|1,5|KG|10,00|15,00|"), std::string::npos)
        << all;
    EXPECT_NE(all.find("0003|00020  FILÉ À PARMEGIANA|1|UN|1.222,50|1.222,50|"), std::string::npos);
    EXPECT_NE(all.find("|007|"), std::string::npos);               // "%3.3d" of "7"
    EXPECT_NE(all.find("(11)98765-4321"), std::string::npos);      // the phone mask
    EXPECT_NE(all.find("|15/07/2024 20:31|"), std::string::npos);  // the first listed line
    EXPECT_NE(all.find("Itens :|3|Valor Total :|1.248,50|"), std::string::npos);

    printing->ImprimirConferenciaMesa(5);
    auto jobs = waitJobs(kQueues, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].queue, "Caixa");
    EXPECT_EQ(jobs[0].title, "Impressão de Conta Cliente mesa: 5");
    EXPECT_NEAR(pdfText(jobs[0].pdf).width, 73, 0.4);

    try {
        // Table 6 has no order lines, since SetUp emptied the table and this test only fills table
        // 5.
        printing->ImprimirConferenciaMesa(6);
        FAIL();
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "Conta não encontrada!");
    }
    // Table 5 still has its lines and the bill's own queue is still set; a blank printer 1 alone
    // is enough to stop the bill.
    config->Restaurante().Setimpressora1("  ");
    try {
        printing->ImprimirConferenciaMesa(5);
        FAIL();
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "Impressora não configurada!");
    }
}

TEST(Formats, LayoutFormats) {
    // The decimal separator comes first, then the thousands separator.
    setRegionalSettings({',', "."});
    struct Case {
        // ofInt takes the digits and the number of decimals: (15, 1) is 1.5 and (12345, 1) is
        // 1234.5. So "%3.3d" pads the whole number 7 to 007 but leaves 1.5 and plain text as they
        // are, and a phone number that is too short keeps the mask with blanks for the missing
        // digits.
        db::Field v;
        const char* format;
        const char* text;
    } cases[] = {
        {db::Field::ofInt(7, 0), "%3.3d", "007"},
        {db::Field::ofText("JOANA"), "%3.3d", "JOANA"},
        {db::Field::ofInt(15, 1), "%3.3d", "1,5"},
        {db::Field::ofInt(12345, 1), "%2.2n", "1.234,50"},
        {db::Field::ofInt(3, 0), "0000", "0003"},
        {db::Field::ofInt(406, 0), "00000", "00406"},
        {db::Field::ofText("11987654321"), "phone", "(11)98765-4321"},
        {db::Field::ofText("1198765"), "phone", "(11)98765-    "},
        {db::Field::ofDateTime(DateTime::fromParts(2024, 7, 5, 9, 3)), "dd/mm/yyyy hh:mm",
         "05/07/2024 09:03"},
        {db::Field::ofInt(5, 1), "", "0,5"},
        {db::Field::ofDouble(2), "", "2"},
    };
    for (auto& c : cases) EXPECT_EQ(report::formatValue(c.v, c.format), c.text) << c.text;
    // formatValue is not given the separators, so the same value must come out differently once
    // the global setting changes.
    setRegionalSettings({'.', ","});
    EXPECT_EQ(report::formatValue(db::Field::ofInt(12345, 1), "%2.2n"), "1,234,50");
}

// The first lines a kitchen reads before the ticket: a station's paper copy says so,
// a diverted ticket names its own printer, and a copy that is also diverted says both,
// one line each, the ticket itself pushed down below them.
TEST(TicketBanners, APaperCopyAndADivertedTicketSayWhatTheyAre) {
    // Declared first so that it is destroyed last, after the modules that use its settings file
    // and log directory.
    TempDir dir;
    writeSettings(dir.path() / "T.INI", "", "");
    TConfigFile config(dir.path() / "T.INI");
    TdtmConexao dtm(config, dir.path() / "logs");
    // The test only looks at the job that ticketJob returns, so it waits on no queue.
    TdtmRelatorio printing(dtm, std::make_shared<report::CupsPrintSink>());
    KitchenTicket t;
    t.printer = "TelaGrelha";
    t.mesa = 9;
    t.grouped = true;
    t.lines.push_back({1, "TelaGrelha", 9, "MARIA", "10", "PICANHA", 1, "UN", 10, "ANA", ""});
    struct Case {
        // unwatched and divertedFrom are set independently, so the four cases cover each banner
        // alone, both together and neither. starts is the text the PDF has to begin with, up to
        // the table number 9.
        std::string unwatched, divertedFrom, starts;
        int banners;
    } cases[] = {{"", "", "9 MARIA", 0},
                 {"Grelha", "", "TELA SEM CONEXÃO 9", 1},
                 {"", "Forno", "DESVIADO DE Forno 9", 1},
                 {"Grelha", "Forno", "TELA SEM CONEXÃO DESVIADO DE Forno 9", 2}};
    // Filled by the case without banners, which therefore has to stay first in the table.
    double plainHeight = 0;
    for (const auto& c : cases) {
        t.unwatched = c.unwatched;
        auto job = printing.ticketJob(t, "Cozinha", c.divertedFrom);
        std::string text = pdfText(job.data).text();
        // rfind with position 0 only tests the beginning, so a banner printed further down does
        // not pass.
        EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
        if (!c.banners) plainHeight = job.heightMm;
        // Each banner adds 7 mm to the paper, 14 for both. A banner drawn over the ticket would
        // leave the height unchanged and fail here.
        EXPECT_NEAR(job.heightMm, plainHeight + 7 * c.banners, 0.01) << c.starts;
    }
}
