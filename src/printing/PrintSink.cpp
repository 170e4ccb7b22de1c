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

std::string option(const cups_dest_t& dest, const char* name) {
    const char* v = cupsGetOption(name, dest.num_options, dest.options);
    return v ? v : "";
}

// The device kind ("socket", "usb", ...) of a queue without a driver in front of a
// real printer, which hands a PDF to the printer as it is (a thermal printer prints
// it as garbage); empty for any other queue.
std::string rawPrinterDevice(const cups_dest_t& dest) {
    if (option(dest, "printer-make-and-model") != "Local Raw Printer") return "";
    std::string uri = option(dest, "device-uri");
    std::string scheme = uri.substr(0, uri.find(':'));  // the rest may hold credentials
    for (const char* s : {"socket", "usb", "serial", "parallel", "lpd"})
        if (scheme == s) return scheme;
    return "";
}

// Throws when no scheduler answers at all.
void checkScheduler() {
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                2000, nullptr);
    if (!http)
        throw AppError(
            std::string("Serviço de impressão indisponível: não foi possível conectar a ") +
            cupsServer());
    httpClose(http);
}

// Why no queue answered: no scheduler at all, or no such queue.
[[noreturn]] void throwNotFound(const std::string& printer) {
    // libcups answers "does not exist" also when no scheduler answers at all.
    checkScheduler();
    if (printer.empty()) throw AppError("Nenhuma impressora padrão instalada.");
    throw AppError("Impressora \"" + printer + "\" não está instalada.");
}

// The job in one Print-Job request to the queue: one round trip to the scheduler,
// which also tells whether the queue exists and accepts jobs.
void printJob(const PrintJob& job, const std::string& queue, const char* format,
              const std::string& media) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", queue.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, job.title.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
    if (!media.empty())
        ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, media.c_str());
    std::unique_ptr<ipp_t, void (*)(ipp_t*)> owned(request, ippDelete);
    const std::string resource = "/printers/" + queue;
    // A fixed length here makes libcups lose the answer; chunks do not.
    http_status_t sent =
        cupsSendRequest(CUPS_HTTP_DEFAULT, request, resource.c_str(), CUPS_LENGTH_VARIABLE);
    if (sent == HTTP_STATUS_CONTINUE)
        sent = cupsWriteRequestData(CUPS_HTTP_DEFAULT, job.data.constData(),
                                    static_cast<size_t>(job.data.size()));
    std::unique_ptr<ipp_t, void (*)(ipp_t*)> response(
        sent == HTTP_STATUS_CONTINUE ? cupsGetResponse(CUPS_HTTP_DEFAULT, resource.c_str())
                                     : nullptr,
        ippDelete);
    ipp_status_t status = cupsLastError();
    if (response && status <= IPP_STATUS_OK_CONFLICTING) return;
    if (status == IPP_STATUS_ERROR_NOT_FOUND) throwNotFound(job.printer);
    std::string message = lastError();
    if (!response) checkScheduler();  // no answer: the scheduler gone, or the upload cut
    throw AppError("Impressora \"" + job.printer + "\": " + message);
}
}  // namespace

std::optional<CupsPrintSink::Looked> CupsPrintSink::knownQueue(const std::string& printer) {
    constexpr auto kLookAgainAfter = std::chrono::minutes(5);
    std::lock_guard lock(mutex_);
    auto it = looked_.find(printer);
    if (it == looked_.end() || std::chrono::steady_clock::now() - it->second.at >= kLookAgainAfter)
        return std::nullopt;
    return it->second;
}

void CupsPrintSink::submit(const PrintJob& job, const PrintWarning& warn) {
    const std::string& printer = job.printer;
    bool pdf = job.format == PrintJob::Format::Pdf;
    const char* format = pdf ? CUPS_FORMAT_PDF : CUPS_FORMAT_RAW;
    std::string media =
        pdf ? "Custom." + mm(job.widthMm) + "x" + mm(job.heightMm) + "mm" : std::string();
    // A named queue takes the job directly, under the name the scheduler gave it: it
    // refuses the job when the queue does not exist, so nothing prints elsewhere. The
    // default queue is looked up every time, a named one now and then (a PDF going to
    // a thermal printer without a driver is warned about).
    std::optional<Looked> known = printer.empty() ? std::nullopt : knownQueue(printer);
    if (!known) {
        std::unique_ptr<cups_dest_t, void (*)(cups_dest_t*)> dest(
            cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.empty() ? nullptr : printer.c_str(),
                             nullptr),
            [](cups_dest_t* d) { cupsFreeDests(1, d); });
        if (!dest) throwNotFound(printer);
        known = Looked{dest->name, rawPrinterDevice(*dest), std::chrono::steady_clock::now()};
        if (!printer.empty()) {
            std::lock_guard lock(mutex_);
            looked_[printer] = *known;
        }
    }
    const std::string& queue = known->name;
    // Also for a queue looked up while it took raw jobs: its [ESCPOS] line may be gone.
    if (pdf && warn && !known->device.empty()) {
        std::unique_lock lock(mutex_);
        if (warned_.insert(queue).second) {
            lock.unlock();
            warn("Aviso: a impressora \"" + queue + "\" (" + known->device +
                 ") é uma fila sem driver e recebe os pedidos em PDF. Se for uma impressora "
                 "térmica ESC/POS, acrescente ao arquivo de configuração a seção [ESCPOS] com "
                 "a linha " +
                 queue + "=80 (ou " + queue + "=58 para papel de 58 mm).");
        }
    }
    printJob(job, queue, format, media);
}

}  // namespace tms::report
