// Renders each ticket model and the bill of a table to PNG, from a database:
// render_samples SETTINGS.INI OUTPUT_FOLDER TABLE [PDF_FOLDER]
// The ticket shows the table's lines (with sample add-ons and a note); the bill is
// the table's bill. Model 1 is also encoded as an 80 mm ESC/POS job and decoded back
// into the picture a thermal printer prints. Nothing is printed or stored. With
// PDF_FOLDER, the same pages also as the PDF the spooler gets, and the ESC/POS job's
// bytes, to compare renderings of two builds.
#include <QFile>
#include <QGuiApplication>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "EscPosDecode.h"
#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "printing/EscPos.h"
#include "printing/datamodule_relatorio.h"

using namespace tms;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SETTINGS.INI OUTPUT_FOLDER TABLE\n", argv[0]);
        return 2;
    }
    captureRegionalSettings();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TConfigFile config(argv[1]);
    std::filesystem::path out = argv[2];
    int table = std::atoi(argv[3]);
    std::filesystem::create_directories(out);
    std::optional<std::filesystem::path> pdfOut;
    if (argc > 4) std::filesystem::create_directories(*(pdfOut = argv[4]));
    auto keep = [&](const std::string& name, const QByteArray& bytes) {
        if (!pdfOut) return;
        QFile f(QString::fromStdString((*pdfOut / name).string()));
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            std::fprintf(stderr, "cannot write %s\n", name.c_str());
    };
    TdtmConexao dtm(config, out / "ServerLogs");
    TdtmRelatorio printing(dtm, std::make_shared<report::CupsPrintSink>());

    // The table's lines as the ticket rows, the first with add-ons, the last with a note.
    auto lines = dtm.FDConnection1().query(
        "select l.sequ_mes, l.prod_mes, p.desc_pro, l.quan_mes, p.unid_pro, l.resp_mes from "
        "lanca_mesa l join produtos p on p.codi_pro = l.prod_mes where l.codi_mes = ? order by 1",
        db::positional({table}));
    std::vector<TicketLine> rows;
    for (size_t i = 0; i < lines.size(); ++i) {
        rows.push_back({.id = static_cast<int32_t>(i) + 1,
                        .impressora = "Cozinha",
                        .mesa = table,
                        .responsavel = lines.at(i, "RESP_MES").asString(),
                        .codProduto = lines.at(i, "PROD_MES").asString(),
                        .descrProduto = lines.at(i, "DESC_PRO").asString(),
                        .quantidade = lines.at(i, "QUAN_MES").asDouble(),
                        .unidade = lines.at(i, "UNID_PRO").asString(),
                        .idGarcom = 101,
                        .garcom = "ANA",
                        .obs = i + 1 == lines.size() ? "Sem cebola, por favor" : ""});
    }
    auto tmpPedido = tmpPedidoOf(rows);
    auto tmpAdicionais = tmpAdicionaisOf({{1, "BACON EXTRA", "+"}, {1, "QUEIJO EXTRA", "+"}});

    auto& r = config.Restaurante();
    const char* models[] = {"1-Padrão", "2-Simplificado", "3-Padrão 56 Col", "4-Padrão 2"};
    for (int m = 0; m < 4; ++m) {
        r.SetModeloCozinha(models[m]);
        auto page = printing.prepareTicket(tmpPedido, tmpAdicionais, r.AgruparItensPedido());
        auto file = out / ("ticket-model-" + std::to_string(m + 1) + ".png");
        report::toImage(page, 203).save(QString::fromStdString(file.string()));
        keep("ticket-model-" + std::to_string(m + 1) + ".pdf", report::toPdf(page, "ticket"));
        std::printf("%s\n", file.c_str());
    }
    r.SetModeloCozinha(models[0]);
    auto page = printing.prepareTicket(tmpPedido, tmpAdicionais, r.AgruparItensPedido());
    auto job = report::escpos::encode(report::escpos::raster(page, 80));
    keep("ticket-escpos-80mm.bin", job);
    auto decoded = escpos::decode(job);
    if (!decoded.error.empty()) {
        std::fprintf(stderr, "the ESC/POS job does not decode: %s\n", decoded.error.c_str());
        return 1;
    }
    auto escposFile = out / "ticket-escpos-80mm.png";
    decoded.image.save(QString::fromStdString(escposFile.string()));
    std::printf("%s\n", escposFile.c_str());

    auto file = out / "bill.png";
    auto bill = printing.prepareBill(table);
    report::toImage(bill, 203).save(QString::fromStdString(file.string()));
    keep("bill.pdf", report::toPdf(bill, "bill"));
    std::printf("%s\n", file.c_str());
    return 0;
}
