#include "printing/PrintSink.h"

#include <cups/cups.h>

#include <charconv>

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
    std::string queue = printer;
    if (queue.empty()) {
        // No name: the machine's default queue, if it has one.
        const char* def = cupsGetDefault2(CUPS_HTTP_DEFAULT);
        if (!def) throw AppError("Nenhuma impressora padrão instalada.");
        queue = def;
    }
    cups_option_t* options = nullptr;
    int count = cupsAddOption("media", ("Custom." + mm(widthMm) + "x" + mm(heightMm) + "mm").c_str(),
                              0, &options);
    int job = cupsCreateJob(CUPS_HTTP_DEFAULT, queue.c_str(), title.c_str(), count, options);
    cupsFreeOptions(count, options);
    if (job == 0) {
        // The queue must exist: printing elsewhere (a kitchen ticket at the bar) is
        // worse than not printing.
        ipp_status_t st = cupsLastError();
        if (st == IPP_STATUS_ERROR_NOT_FOUND)
            throw AppError("Impressora \"" + queue + "\" não está instalada.");
        if (st == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || st == IPP_STATUS_ERROR_INTERNAL)
            throw AppError("Serviço de impressão indisponível: " + lastError());
        throw AppError("Impressora \"" + queue + "\": " + lastError());
    }

    bool ok = cupsStartDocument(CUPS_HTTP_DEFAULT, queue.c_str(), job, "ticket.pdf", CUPS_FORMAT_PDF,
                                1) == HTTP_STATUS_CONTINUE &&
              cupsWriteRequestData(CUPS_HTTP_DEFAULT, pdf.constData(),
                                   static_cast<size_t>(pdf.size())) == HTTP_STATUS_CONTINUE;
    ipp_status_t finished = cupsFinishDocument(CUPS_HTTP_DEFAULT, queue.c_str());
    if (!ok || finished > IPP_STATUS_OK_CONFLICTING) {
        std::string message = lastError();
        cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.c_str(), job, 0);
        throw AppError("Impressora \"" + queue + "\": " + message);
    }
}

}  // namespace tms::report
