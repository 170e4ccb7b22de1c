// Thermal printers on driverless queues: the ESC/POS job that reaches a network
// printer (a listener behind a real CUPS socket queue) decodes to the page that the
// layouts render, and queues not listed in [ESCPOS] keep getting PDF.
#include <gtest/gtest.h>

#include <cups/cups.h>

#include "EscPosDecode.h"
#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "printing/EscPos.h"
#include "printing/datamodule_relatorio.h"
#include "support/FakePrinter.h"
#include "support/PrintCapture.h"
#include "support/PrintingFixture.h"
#include "support/TestSupport.h"

using namespace tms;
using namespace tms::test;

namespace {
const char* kQueue = "EscPosTeste";

// Dots that differ between two 1-bit images of equal size (index 1 black).
long differingDots(const QImage& a, const QImage& b) {
    long n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) n += a.pixelIndex(x, y) != b.pixelIndex(x, y);
    return n;
}

long blackDots(const QImage& bits) {
    long n = 0;
    for (int y = 0; y < bits.height(); ++y)
        for (int x = 0; x < bits.width(); ++x) n += bits.pixelIndex(x, y);
    return n;
}

// An order of `lines` lines for printer 1, descriptions already in sorted order;
// every third line has two add-ons and every other one a note.
TPedido order(int lines) {
    TPedido p;
    p.Mesa = 12;
    p.Responsavel = "MARIA";
    p.Garcom.IdFuncionario = 10;
    p.Garcom.Nome = "ANA";
    for (int i = 1; i <= lines; ++i) {
        auto& item = p.AddItem();
        item.Novo = true;
        item.Impressora = 1;
        item.IdProduto = 100 + i;
        item.NomeProduto = (i < 10 ? "PRATO 0" : "PRATO ") + std::to_string(i) + " À MODA";
        item.Quantidade = i;
        item.Unidade = "UN";
        item.Observacao = i % 2 ? "" : "SEM CEBOLA";
        if (i % 3 == 1)
            for (const char* a : {"BACON", "QUEIJO"}) {
                auto& add = item.AddAdicional();
                add.Descricao = a;
                add.Tipo = "+";
            }
    }
    return p;
}

// The work tables that grouped printing fills for that order on `queue`.
std::pair<report::DataSet, report::DataSet> tablesOf(const TPedido& p, const std::string& queue) {
    auto rows = TdtmRelatorio::newTmpPedido(), adds = TdtmRelatorio::newTmpAdicionais();
    int id = 0;
    for (const auto& item : p.Itens) {
        ++id;
        rows.rows.push_back(
            {db::Field::ofInt(id, 0), db::Field::ofText(queue), db::Field::ofInt(p.Mesa, 0),
             db::Field::ofText(p.Responsavel), db::Field::ofText(std::to_string(item->IdProduto)),
             db::Field::ofText(item->NomeProduto), db::Field::ofDouble(item->Quantidade),
             db::Field::ofText(item->Unidade), db::Field::ofInt(p.Garcom.IdFuncionario, 0),
             db::Field::ofText(p.Garcom.Nome), db::Field::ofText(item->Observacao)});
        for (const auto& a : item->Adicionais)
            adds.rows.push_back({db::Field::ofInt(id, 0), db::Field::ofText(a->Descricao),
                                 db::Field::ofText(a->Tipo)});
    }
    return {rows, adds};
}
}  // namespace

class EscPosTest : public PrintingFixture {
  protected:
    static void SetUpTestSuite() {
        dbPath = freshDatabase("escpos_tests");
        printer = std::make_unique<FakePrinter>();
    }
    static void TearDownTestSuite() { printer.reset(); }
    void SetUp() override {
        // The section and key in other letter case than the queue: matched all the same.
        openModules(dbPath,
                    "[RESTAURANTE]\nImpressora1=EscPosTeste\nImpressora2=Bar\n"
                    "ImpressoraPrevia=EscPosTeste\nAgruparItensPedido=1\n"
                    "[escpos]\nESCPOSTESTE=80\n");
        clearJobs({"Bar"});
    }

    // Decodes the job and expects exactly the page as rendered directly for the paper.
    void expectPrintsAs(const QByteArray& job, const report::Prepared& page, int paper) {
        auto d = escpos::decode(job);
        ASSERT_EQ(d.error, "");
        EXPECT_TRUE(d.initialised);
        EXPECT_GT(d.feedLines, 0);
        EXPECT_TRUE(d.cut);
        QImage direct = report::escpos::raster(page, paper);
        ASSERT_EQ(direct.width(), report::escpos::printableDots(paper));
        EXPECT_EQ(d.blocks,
                  (direct.height() + report::escpos::kBlockRows - 1) / report::escpos::kBlockRows);
        ASSERT_EQ(d.image.size(), direct.size());
        EXPECT_EQ(differingDots(d.image, direct), 0);
    }

    static inline std::string dbPath;
    static inline std::unique_ptr<FakePrinter> printer;
};

TEST_F(EscPosTest, TicketsPrintAsTheirLayoutInRaster) {
    RawQueue queue(kQueue, printer->uri());
    struct Case {
        const char* model;
        int paper, lines;
        double margin;       // margemleft, centimetres
        int barFrom, barTo;  // dots of the title's black bar on a row through it
    } cases[] = {
        {"1-Padrão", 80, 1, 0, 0, 560},         // 70 mm bands at 8 dots/mm
        {"3-Padrão 56 Col", 58, 2, 0, 0, 384},  // 58 mm layout fitted to 48 mm
        {"4-Padrão 2", 80, 14, 0.5, 40, 560},   // long; margin 5 mm, cut at the 70 mm page
        {"2-Simplificado", 58, 3, 0, -1, -1},   // 70 mm on 48 mm; no bar
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        config->Restaurante().SetModeloCozinha(c.model);
        config->Restaurante().SetMargemLeft(c.margin);
        config->file().writeInteger("ESCPOS", kQueue, c.paper);
        TPedido pedido = order(c.lines);
        auto [rows, adds] = tablesOf(pedido, kQueue);
        // The ticket shows the time to the second: keep a run whose page did not change.
        std::optional<QByteArray> job;
        report::Prepared page;
        for (int attempt = 0; attempt < 3; ++attempt) {
            printer->clear();
            page = printing->prepareTicket(rows, adds, true);
            printing->ImprimirAgrupado(pedido);
            job = printer->takeJob();
            ASSERT_TRUE(job);
            auto after = printing->prepareTicket(rows, adds, true);
            if (differingDots(report::escpos::raster(page, c.paper),
                              report::escpos::raster(after, c.paper)) == 0)
                break;
        }
        expectPrintsAs(*job, page, c.paper);

        auto image = escpos::decode(*job).image;
        if (c.lines > 10) {
            EXPECT_GT(escpos::decode(*job).blocks, 10);
        }
        if (c.barFrom >= 0) {
            int y = 40;  // 5 mm down at 8 dots/mm, 6.6 at 384/58: inside the bar
            EXPECT_EQ(c.barFrom > 0 ? image.pixelIndex(c.barFrom - 1, y) : 0, 0);
            EXPECT_EQ(image.pixelIndex(c.barFrom, y), 1);
            EXPECT_EQ(image.pixelIndex(c.barTo - 1, y), 1);
            EXPECT_EQ(c.barTo < image.width() ? image.pixelIndex(c.barTo, y) : 0, 0);
        }
        // The crisp dots draw what the anti-aliased rendering shows, at the same places:
        // a dot plainly black there has a black dot within one dot here, and a black dot
        // here has some ink within one dot there (glyph edges may move by a dot).
        double dpm = report::escpos::dotsPerMmFor(page, image.width());
        QImage grey = report::toImage(page, dpm * 25.4).convertToFormat(QImage::Format_Grayscale8);
        ASSERT_LE(std::abs(grey.height() - image.height()), 1);  // rounded, not raised
        const int h = std::min(grey.height(), image.height());
        const int w = std::min(grey.width(), image.width());  // the page may be wider
        auto near = [&](int x, int y, auto&& is) {
            for (int v = std::max(0, y - 1); v <= std::min(h - 1, y + 1); ++v)
                for (int u = std::max(0, x - 1); u <= std::min(w - 1, x + 1); ++u)
                    if (is(u, v)) return true;
            return false;
        };
        auto crispBlack = [&](int u, int v) { return image.pixelIndex(u, v) == 1; };
        auto softInk = [&](int u, int v) { return grey.constScanLine(v)[u] <= 192; };
        long black = blackDots(image), wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int g = grey.constScanLine(y)[x];
                if (g < 64) wrong += !near(x, y, crispBlack);
                if (crispBlack(x, y)) wrong += !near(x, y, softInk);
            }
        EXPECT_GT(black, image.width() * 10);
        EXPECT_LT(wrong, black / 100) << black;
    }
}

TEST_F(EscPosTest, BillPrintsAsItsLayoutInRaster) {
    RawQueue queue(kQueue, printer->uri());
    dtm->FDConnection1().execute("delete from lanca_mesa");
    int sequ = 0;
    for (int prod : {22, 10, 20})
        dtm->FDConnection1().execute(
            "insert into lanca_mesa (codi_mes, sequ_mes, prod_mes, quan_mes, unit_mes, resp_mes, "
            "aber_mes) values (5, ?, ?, 2, 10.5, '7', ?)",
            db::positional({++sequ, prod, DateTime::fromParts(2024, 7, 15, 20, 30)}));
    printer->clear();
    printing->ImprimirConferenciaMesa(5);
    auto job = printer->takeJob();
    ASSERT_TRUE(job);
    expectPrintsAs(*job, printing->prepareBill(5), 80);

    // The job keeps its title on the raw path.
    cups_job_t* jobs = nullptr;
    int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kQueue, 0, CUPS_WHICHJOBS_ALL);
    std::string title = n > 0 ? jobs[n - 1].title : "";
    cupsFreeJobs(n, jobs);
    EXPECT_EQ(title, "Impressão de Conta Cliente mesa: 5");
}

TEST_F(EscPosTest, QueuesNotListedGetPdfAndARawPrinterQueueIsWarnedOnce) {
    // Impressora1 on a driverless queue of a network printer that is not listed.
    RawQueue queue("SemEscPos", printer->uri());
    config->Restaurante().Setimpressora1("SemEscPos");
    TPedido pedido = order(2);
    pedido.Itens[1]->Impressora = 2;  // Bar: a capture queue, not listed either
    printer->clear();
    for (int run = 0; run < 2; ++run) {
        printing->ImprimirAgrupado(pedido);
        auto job = printer->takeJob();
        ASSERT_TRUE(job);
        EXPECT_TRUE(job->startsWith("%PDF-")) << job->left(16).toHex().toStdString();
    }
    auto bar = waitJobs({"Bar"}, 2);
    ASSERT_EQ(bar.size(), 2u);
    EXPECT_NE(pdfText(bar[0].pdf).text().find("PRATO 02"), std::string::npos);

    std::string log;
    for (auto& f : std::filesystem::directory_iterator(dir.path() / "logs")) log += readFile(f);
    size_t at = log.find("\"SemEscPos\"");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("[ESCPOS]"), std::string::npos) << log;
    EXPECT_NE(log.find("SemEscPos=80"), std::string::npos) << log;
    EXPECT_EQ(log.find("\"SemEscPos\"", at + 1), std::string::npos) << "warned twice:\n" << log;
    EXPECT_EQ(log.find("Bar"), std::string::npos) << log;  // its device is not a printer
}

TEST_F(EscPosTest, AQueueTakenOutOfEscPosIsWarnedAboutAlthoughAlreadyLookedUp) {
    RawQueue queue(kQueue, printer->uri());
    TPedido pedido = order(1);
    printer->clear();
    printing->ImprimirAgrupado(pedido);  // listed: raw, and the queue is looked up now
    auto raw = printer->takeJob();
    ASSERT_TRUE(raw);
    EXPECT_FALSE(raw->startsWith("%PDF-"));
    // Its [ESCPOS] line goes (an empty value reads as none): PDF from now on, and the
    // warning, although the queue's look-up is still the one made above.
    config->file().writeString("escpos", "ESCPOSTESTE", "");
    printing->ImprimirAgrupado(pedido);
    auto pdf = printer->takeJob();
    ASSERT_TRUE(pdf);
    EXPECT_TRUE(pdf->startsWith("%PDF-")) << pdf->left(16).toHex().toStdString();
    std::string log;
    for (auto& f : std::filesystem::directory_iterator(dir.path() / "logs")) log += readFile(f);
    EXPECT_NE(log.find("Aviso: a impressora \"EscPosTeste\""), std::string::npos) << log;
}

TEST_F(EscPosTest, FailuresAreClearErrors) {
    struct Case {
        const char* queue;
        int paper;
        const char* message;
    } cases[] = {
        {"Nada", 80, "Impressora \"Nada\" não está instalada."},
        {"Rejeita", 58, "not accepting jobs"},
        {"EscPosTeste", 76, "[ESCPOS] EscPosTeste=76: a largura do papel deve ser 80 ou 58 (mm)."},
    };
    for (const auto& c : cases) {
        config->Restaurante().Setimpressora1(c.queue);
        config->file().writeInteger("ESCPOS", c.queue, c.paper);
        try {
            printing->ImprimirAgrupado(order(1));
            ADD_FAILURE() << c.queue << " printed";
        } catch (const AppError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}
