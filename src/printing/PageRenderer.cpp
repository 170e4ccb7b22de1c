#include "printing/PageRenderer.h"

#include "settings/DirectPrinters.h"

#include "base/Errors.h"
#include "printing/EscPos.h"
#include "printing/TicketLine.h"
#include "printing/layouts/Layouts.h"
#include "settings/ConfigIni.h"

namespace tms {

namespace {
// A line across the top in inverse print, above what is there: the kitchen sees at once
// that this ticket belongs to another printer, or stands for a screen nobody watches.
void addBanner(report::Prepared& page, const std::string& text) {
    constexpr double kLine = 7;  // millimetres
    for (auto& item : page.items) item.y += kLine;
    report::Style style;
    style.pt = 12;
    style.bold = true;
    style.inverse = true;
    page.items.insert(page.items.begin(), report::Placed{report::Box::Kind::Text, 1, 1,
                                                         page.width - 2, kLine - 2, text, style});
    page.height += kLine;
}
}  // namespace

report::Prepared PageRenderer::ticketPage(const report::DataSet& tmpPedido,
                                          const report::DataSet& tmpAdicionais, bool grouped) {
    auto& r = config_.Restaurante();
    const report::TicketModel& model = report::ticketModel(r.ModeloCozinha());
    report::RunOptions options;
    if (model.rollWidth) options.pageWidth = r.LarguraBobina();
    // The separator follows the mode the ticket was made in, not today's setting.
    if (!grouped) options.hiddenBands.push_back(report::kSeparatorBand);
    options.leftMargin = r.MargemLeft() * 10;
    report::ReportData data{&tmpPedido, &tmpAdicionais, nullptr};
    return report::prepare(model.layout(), data, options);
}

report::PrintJob PageRenderer::ticketJob(const KitchenTicket& ticket, const std::string& queue,
                                         const std::string& divertedFrom) {
    report::Prepared page =
        ticketPage(tmpPedidoOf(ticket.lines), tmpAdicionaisOf(ticket.addOns), ticket.grouped);
    // An earlier copy may have printed: said on the same line as a diversion.
    std::string top = divertedFrom.empty() ? "" : "DESVIADO DE " + divertedFrom;
    if (ticket.reprint) top = top.empty() ? "REIMPRESSÃO" : "REIMPRESSÃO - " + top;
    if (!top.empty()) addBanner(page, top);
    if (!ticket.unwatched.empty()) addBanner(page, "TELA SEM CONEXÃO");
    return job(page, queue, ticket.title());
}

report::PrintJob PageRenderer::job(const report::Prepared& page, const std::string& queue,
                                   const std::string& title) {
    using Job = report::PrintJob;
    // Thermal printers listed in [ESCPOS] get the page as their own raster commands.
    int32_t largura = config_.EscPosLargura(queue);
    // A printer spoken to directly takes nothing but its own commands.
    if (largura == 0 && directPrinter(config_.file(), queue)) largura = 80;
    if (largura == 0)
        return Job{queue,      title,      Job::Format::Pdf, report::toPdf(page, title),
                   page.width, page.height};
    if (report::escpos::printableDots(largura) == 0)
        throw AppError("[ESCPOS] " + queue + "=" + std::to_string(largura) +
                       ": a largura do papel deve ser 80 ou 58 (mm).");
    return Job{queue,
               title,
               Job::Format::EscPos,
               report::escpos::encode(report::escpos::raster(page, largura)),
               page.width,
               page.height};
}

}  // namespace tms
