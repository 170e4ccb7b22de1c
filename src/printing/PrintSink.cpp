#include "printing/PrintSink.h"

#include <cups/cups.h>

#include <charconv>
#include <memory>

#include "base/Errors.h"

namespace tms::report {

namespace {
std::string mm(double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
}

std::string lastError() {
    const char* s = cupsLastErrorString();
    return s ? s : "unknown error";
}
}  // namespace

void CupsPrintSink::submit(const std::string& printer, const std::string& title,
                           const QByteArray& pdf, double widthMm, double heightMm) {
    // The queue must exist: printing elsewhere (a kitchen ticket at the bar) is worse
    // than not printing.
    std::unique_ptr<cups_dest_t, void (*)(cups_dest_t*)> dest(
        cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.empty() ? nullptr : printer.c_str(), nullptr),
        [](cups_dest_t* d) { cupsFreeDests(1, d); });
    if (!dest) {
        // libcups answers "does not exist" also when no scheduler answers at all.
        http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(),
                                    1, 2000, nullptr);
        if (!http)
            throw AppError(
                std::string("Serviço de impressão indisponível: não foi possível conectar a ") +
                cupsServer());
        httpClose(http);
        if (printer.empty()) throw AppError("Nenhuma impressora padrão instalada.");
        throw AppError("Impressora \"" + printer + "\" não está instalada.");
    }
    const char* queue = dest->name;

    cups_option_t* options = nullptr;
    int count = cupsAddOption(
        "media", ("Custom." + mm(widthMm) + "x" + mm(heightMm) + "mm").c_str(), 0, &options);
    int job = cupsCreateJob(CUPS_HTTP_DEFAULT, queue, title.c_str(), count, options);
    cupsFreeOptions(count, options);
    if (job == 0) throw AppError("Impressora \"" + printer + "\": " + lastError());

    bool ok = cupsStartDocument(CUPS_HTTP_DEFAULT, queue, job, "ticket.pdf", CUPS_FORMAT_PDF, 1) ==
                  HTTP_STATUS_CONTINUE &&
              cupsWriteRequestData(CUPS_HTTP_DEFAULT, pdf.constData(),
                                   static_cast<size_t>(pdf.size())) == HTTP_STATUS_CONTINUE;
    ipp_status_t finished = cupsFinishDocument(CUPS_HTTP_DEFAULT, queue);
    if (!ok || finished > IPP_STATUS_OK_CONFLICTING) {
        std::string message = lastError();
        cupsCancelJob2(CUPS_HTTP_DEFAULT, queue, job, 0);
        throw AppError("Impressora \"" + printer + "\": " + message);
    }
}

}  // namespace tms::report
