#include "printing/PrintSink.h"

#include <cups/cups.h>

#include <atomic>
#include <charconv>
#include <map>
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

std::string text(ipp_t* response, const char* name) {
    ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ZERO);
    const char* v = a ? ippGetString(a, 0, nullptr) : nullptr;
    return v ? v : "";
}

// The device kind ("socket", "usb", ...) of a queue without a driver in front of a
// real printer, which hands a PDF to the printer as it is (a thermal printer prints
// it as garbage); empty for any other queue.
std::string rawPrinterDevice(ipp_t* printer) {
    if (text(printer, "printer-make-and-model") != "Local Raw Printer") return "";
    std::string uri = text(printer, "device-uri");
    std::string scheme = uri.substr(0, uri.find(':'));  // the rest may hold credentials
    for (const char* s : {"socket", "usb", "serial", "parallel", "lpd"})
        if (scheme == s) return scheme;
    return "";
}

using Steady = std::chrono::steady_clock;
using EndAt = std::atomic<Steady::rep>;  // a time of Steady, 0 for none

bool past(const EndAt& endAt) {
    Steady::rep end = endAt.load();
    return end != 0 && Steady::now().time_since_epoch().count() >= end;
}

// A connection to the scheduler for one request, which ends kRequestSeconds after it
// began (the default connection of libcups waits a minute, again and again, on a
// hung scheduler), or at once once `endAt` is past (a stop).
struct Scheduler {
    http_t* http = nullptr;
    Steady::time_point start = Steady::now();
    const EndAt* endAt = nullptr;
    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    ~Scheduler() {
        if (http) httpClose(http);
    }
};
using Http = std::unique_ptr<Scheduler>;
using Ipp = std::unique_ptr<ipp_t, void (*)(ipp_t*)>;

// Throws when no scheduler answers at all, or the requests' end is past.
Http connectScheduler(const EndAt& endAt) {
    if (past(endAt)) throw AppError("Serviço de impressão: servidor em encerramento.");
    auto c = std::make_unique<Scheduler>();
    c->endAt = &endAt;
    c->http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 2000,
                           nullptr);
    if (!c->http)
        throw AppError(
            std::string("Serviço de impressão indisponível: não foi possível conectar a ") +
            cupsServer());
    // Waits are cut in short steps, each asking whether to go on.
    httpSetTimeout(
        c->http, 0.25,
        [](http_t*, void* data) {
            auto* c = static_cast<Scheduler*>(data);
            return Steady::now() - c->start <
                               std::chrono::seconds(CupsPrintSink::kRequestSeconds) &&
                           !past(*c->endAt)
                       ? 1
                       : 0;
        },
        c.get());
    return c;
}

void checkScheduler(const EndAt& endAt) {
    connectScheduler(endAt);
}

std::string jobUri(int32_t id) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/jobs/%d", id);
    return uri;
}

// One request and its answer on a connection with a time limit.
Ipp doRequest(ipp_t* request, const char* resource, const EndAt& endAt) {
    Http http = connectScheduler(endAt);
    Ipp response(cupsDoRequest(http->http, request, resource), ippDelete);
    if (!response) throw AppError(std::string("Serviço de impressão sem resposta: ") + lastError());
    return response;
}

// Why no queue answered: no scheduler at all, or no such queue.
[[noreturn]] void throwNotFound(const std::string& printer, const EndAt& endAt) {
    // libcups answers "does not exist" also when no scheduler answers at all.
    checkScheduler(endAt);
    if (printer.empty()) throw AppError("Nenhuma impressora padrão instalada.");
    throw AppError("Impressora \"" + printer + "\" não está instalada.");
}

// The job in one Print-Job request to the queue: one round trip to the scheduler,
// which also tells whether the queue exists and accepts jobs.
int32_t printJob(const PrintJob& job, const std::string& queue, const char* format,
                 const std::string& media, const EndAt& endAt) {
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
    // The scheduler keeps an attribute it does not know with the job, and lists it.
    if (!job.mark.empty())
        ippAddString(request, IPP_TAG_JOB, IPP_TAG_NAME, CupsPrintSink::kMarkAttribute, nullptr,
                     job.mark.c_str());
    Ipp owned(request, ippDelete);
    const std::string resource = "/printers/" + queue;
    Http http = connectScheduler(endAt);
    // A fixed length here makes libcups lose the answer; chunks do not.
    http_status_t sent =
        cupsSendRequest(http->http, request, resource.c_str(), CUPS_LENGTH_VARIABLE);
    if (sent == HTTP_STATUS_CONTINUE)
        sent = cupsWriteRequestData(http->http, job.data.constData(),
                                    static_cast<size_t>(job.data.size()));
    Ipp response(
        sent == HTTP_STATUS_CONTINUE ? cupsGetResponse(http->http, resource.c_str()) : nullptr,
        ippDelete);
    ipp_status_t status = cupsLastError();
    if (response && status <= IPP_STATUS_OK_CONFLICTING) {
        ipp_attribute_t* id = ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER);
        return id ? ippGetInteger(id, 0) : 0;
    }
    if (status == IPP_STATUS_ERROR_NOT_FOUND) throwNotFound(job.printer, endAt);
    // An answer lost on the way leaves libcups's last status as it was.
    std::string message = response || status > IPP_STATUS_OK_CONFLICTING
                              ? lastError()
                              : std::string("sem resposta do serviço de impressão");
    if (!response) checkScheduler(endAt);  // no answer: the scheduler gone, or the upload cut
    throw AppError("Impressora \"" + job.printer + "\": " + message);
}
}  // namespace

void CupsPrintSink::endRequestsAt(std::chrono::steady_clock::time_point at) {
    endAt_ = at.time_since_epoch().count();
}

std::optional<CupsPrintSink::Looked> CupsPrintSink::knownQueue(const std::string& printer) {
    constexpr auto kLookAgainAfter = std::chrono::minutes(5);
    std::lock_guard lock(mutex_);
    auto it = looked_.find(printer);
    if (it == looked_.end() || std::chrono::steady_clock::now() - it->second.at >= kLookAgainAfter)
        return std::nullopt;
    return it->second;
}

int32_t CupsPrintSink::submit(const PrintJob& job, const PrintWarning& warn) {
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
        // One request with a time limit (libcups's own look-ups fall back to its
        // default connection, which waits a minute and more on a hung scheduler).
        ipp_t* request;
        if (printer.empty()) {
            request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
        } else {
            char uri[HTTP_MAX_URI];
            httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost",
                             ippPort(), "/printers/%s", printer.c_str());
            request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
            ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
        }
        static const char* const wanted[] = {"printer-name", "printer-make-and-model",
                                             "device-uri"};
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3,
                      nullptr, wanted);
        Ipp response = doRequest(request, "/", endAt_);
        std::string name = text(response.get(), "printer-name");
        if (cupsLastError() > IPP_STATUS_OK_CONFLICTING || name.empty())
            throwNotFound(printer, endAt_);
        known = Looked{name, rawPrinterDevice(response.get()), std::chrono::steady_clock::now()};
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
    return printJob(job, queue, format, media, endAt_);
}

namespace {
JobState jobStateOf(int value) {
    switch (value) {
        case IPP_JSTATE_COMPLETED:
            return JobState::Completed;
        case IPP_JSTATE_CANCELED:
            return JobState::Canceled;
        case IPP_JSTATE_ABORTED:
            return JobState::Aborted;
        default:
            return JobState::Waiting;
    }
}
}  // namespace

std::vector<MarkedJob> CupsPrintSink::markedJobs() {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/");
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    static const char* const wanted[] = {"job-id", "job-state", "job-printer-uri", kMarkAttribute};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr,
                  wanted);
    Ipp response = doRequest(request, "/", endAt_);
    if (cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        throw AppError(std::string("Serviço de impressão: ") + lastError());
    // One group of attributes per job, parted by a separator.
    std::vector<MarkedJob> out;
    MarkedJob job;
    auto flush = [&] {
        if (!job.mark.empty() && job.id > 0) out.push_back(job);
        job = MarkedJob{};
    };
    for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a;
         a = ippNextAttribute(response.get())) {
        const char* name = ippGetName(a);
        if (!name || ippGetGroupTag(a) != IPP_TAG_JOB) {
            flush();
            continue;
        }
        std::string_view n(name);
        if (n == "job-id") {
            job.id = ippGetInteger(a, 0);
        } else if (n == "job-state") {
            job.state = jobStateOf(ippGetInteger(a, 0));
        } else if (n == "job-printer-uri") {
            std::string printer = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
            job.queue = printer.substr(printer.rfind('/') + 1);
        } else if (n == kMarkAttribute) {
            job.mark = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
        }
    }
    flush();
    return out;
}

JobState CupsPrintSink::jobState(int32_t id) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri(id).c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "job-state");
    Ipp response = doRequest(request, "/", endAt_);
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return JobState::Gone;
    ipp_attribute_t* state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
    if (!state) return JobState::Gone;
    return jobStateOf(ippGetInteger(state, 0));
}

std::vector<JobState> CupsPrintSink::jobStates(const std::vector<int32_t>& ids) {
    if (ids.size() < 2) return PrintSink::jobStates(ids);
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/");
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddIntegers(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-ids",
                   static_cast<int>(ids.size()), ids.data());
    static const char* const wanted[] = {"job-id", "job-state"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                  wanted);
    Ipp response = doRequest(request, "/", endAt_);
    ipp_status_t status = cupsLastError();
    // One job the scheduler no longer knows fails the whole request: each on its own.
    if (status == IPP_STATUS_ERROR_NOT_FOUND) return PrintSink::jobStates(ids);
    if (status > IPP_STATUS_OK_CONFLICTING)
        throw AppError(std::string("Serviço de impressão: ") + lastError());
    std::map<int32_t, JobState> found;  // a job left out of the answer is gone
    int32_t id = 0;
    for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a;
         a = ippNextAttribute(response.get())) {
        const char* name = ippGetName(a);
        if (!name || ippGetGroupTag(a) != IPP_TAG_JOB) {
            id = 0;
        } else if (std::string_view(name) == "job-id") {
            id = ippGetInteger(a, 0);
        } else if (std::string_view(name) == "job-state" && id > 0) {
            found[id] = jobStateOf(ippGetInteger(a, 0));
        }
    }
    std::vector<JobState> out;
    for (int32_t job : ids) {
        auto it = found.find(job);
        out.push_back(it == found.end() ? JobState::Gone : it->second);
    }
    return out;
}

QueueState CupsPrintSink::queueState(const std::string& queue) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", queue.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    static const char* const wanted[] = {"printer-state", "printer-is-accepting-jobs",
                                         "printer-state-reasons", "printer-state-message"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr,
                  wanted);
    Ipp response = doRequest(request, "/", endAt_);
    QueueState q;
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
        q.exists = false;
        q.reason = "fila inexistente";
        return q;
    }
    if (auto a = ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM))
        q.stopped = ippGetInteger(a, 0) == IPP_PSTATE_STOPPED;
    if (auto a = ippFindAttribute(response.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN))
        q.accepting = ippGetBoolean(a, 0);
    if (auto a = ippFindAttribute(response.get(), "printer-state-message", IPP_TAG_TEXT))
        q.message = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
    // The printer's own reasons first: they say what a person can mend.
    static const std::pair<const char*, const char*> kReasons[] = {
        {"media-empty", "sem papel"},
        {"media-needed", "sem papel"},
        {"media-jam", "papel enroscado"},
        {"door-open", "tampa aberta"},
        {"cover-open", "tampa aberta"},
        {"offline", "desligada ou sem resposta"},
        {"connecting-to-device", "desligada ou sem resposta"},
        {"timed-out", "desligada ou sem resposta"},
        {"shutdown", "desligada ou sem resposta"},
    };
    if (auto a = ippFindAttribute(response.get(), "printer-state-reasons", IPP_TAG_KEYWORD)) {
        for (int i = 0; i < ippGetCount(a) && q.reason.empty(); ++i) {
            std::string r = ippGetString(a, i, nullptr) ? ippGetString(a, i, nullptr) : "";
            for (const auto& [prefix, words] : kReasons)
                if (r.rfind(prefix, 0) == 0 && r.find("-warning") == std::string::npos) {
                    q.reason = words;
                    break;
                }
        }
    }
    if (q.stopped || !q.accepting) q.reason = "fila parada no CUPS";
    return q;
}

void CupsPrintSink::cancel(int32_t id) {
    ipp_t* request = ippNewRequest(IPP_OP_CANCEL_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri(id).c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    Ipp response = doRequest(request, "/jobs/", endAt_);
    ipp_status_t status = cupsLastError();
    // A job that is done already cannot print twice either.
    if (status > IPP_STATUS_OK_CONFLICTING && status != IPP_STATUS_ERROR_NOT_FOUND &&
        status != IPP_STATUS_ERROR_NOT_POSSIBLE)
        throw AppError("Não foi possível cancelar o trabalho " + std::to_string(id) + ": " +
                       lastError());
}

std::optional<size_t> CupsPrintSink::activeJobs(const std::string& queue) {
    // A connection of its own with a short limit: the status page must answer even
    // while the scheduler hangs.
    std::unique_ptr<http_t, void (*)(http_t*)> http(
        httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 1000,
                     nullptr),
        httpClose);
    if (!http) return std::nullopt;
    httpSetTimeout(
        http.get(), 2.0, [](http_t*, void*) { return 0; }, nullptr);
    cups_job_t* jobs = nullptr;
    int n = cupsGetJobs2(http.get(), &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
    if (jobs) cupsFreeJobs(n, jobs);
    if (n < 0) return std::nullopt;
    // An unknown queue answers no jobs and an error.
    if (n == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) return std::nullopt;
    return static_cast<size_t>(n);
}

}  // namespace tms::report
