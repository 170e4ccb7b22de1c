/*
 * Finds the jobs that print queues left as files, one folder per queue under TMS_PRINT_DIR, and
 * reads the words of a PDF with their places. waitJobs polls those folders and gives paths, which
 * pdfText turns into a PdfText by running pdftotext and matching its output with regular
 * expressions.
 */
#include "support/PrintCapture.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <thread>

#include "support/TestSupport.h"

namespace tms::test {

namespace {
std::filesystem::path spool() {
    const char* d = std::getenv("TMS_PRINT_DIR");
    if (!d) throw std::runtime_error("TMS_PRINT_DIR is not set (run through ctest)");
    return d;
}

std::string unescape(std::string s) {
    const std::pair<const char*, const char*> entities[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
    for (auto [from, to] : entities)
        for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, strlen(from), to);
    return s;
}
}  // namespace

void clearJobs(const std::vector<std::string>& queues) {
    for (const auto& q : queues) {
        // With an error code, a queue folder that does not exist counts as empty instead of
        // throwing.
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(spool() / q, ec))
            std::filesystem::remove(e.path(), ec);
    }
}

std::vector<PrintedJob> waitJobs(const std::vector<std::string>& queues, size_t count,
                                 int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<PrintedJob> jobs;
    do {
        // Each pass starts afresh, so no job is listed twice. On timeout the caller gets what is
        // there, perhaps fewer than count; it may also be more when several arrive together.
        jobs.clear();
        for (const auto& q : queues) {
            std::error_code ec;
            for (auto& e : std::filesystem::directory_iterator(spool() / q, ec)) {
                if (e.path().extension() != ".pdf") continue;
                PrintedJob j;
                // The file name carries the job id: 12.pdf is job 12, with its title in 12.title
                // beside it.
                j.id = std::stoi(e.path().stem().string());
                j.queue = q;
                j.pdf = e.path();
                j.title = readFile(std::filesystem::path(e.path()).replace_extension(".title"));
                jobs.push_back(j);
            }
        }
        if (jobs.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    std::sort(jobs.begin(), jobs.end(), [](auto& a, auto& b) { return a.id < b.id; });
    return jobs;
}

std::string PdfText::text() const {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w.text;
    return s;
}

const Word* PdfText::find(const std::string& word, size_t nth) const {
    // nth goes down only on a match: with nth 1 and the words A B A, the first A takes it to 0 and
    // the second is returned. The pointer is into words and lasts only as long as they do.
    for (const auto& w : words)
        if (w.text == word && nth-- == 0) return &w;
    return nullptr;
}

PdfText pdfText(const std::filesystem::path& pdf) {
    std::string cmd = "pdftotext -bbox '" + pdf.string() + "' - 2>/dev/null";
    std::string html;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) html.append(buf, n);
        pclose(p);
    }
    // pdftotext gives points of 1/72 inch: a width of 595 becomes about 209.9 mm.
    const double mm = 25.4 / 72;
    PdfText t;
    std::smatch m;
    // The size is that of the first page, while the words below come from all pages, each placed
    // on its own page.
    if (std::regex_search(html, m, std::regex(R"x(<page width="([\d.]+)" height="([\d.]+)">)x"))) {
        t.width = std::stod(m[1]) * mm;
        t.height = std::stod(m[2]) * mm;
    }
    std::regex word(
        R"x(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)x");
    for (std::sregex_iterator it(html.begin(), html.end(), word), end; it != end; ++it)
        t.words.push_back({unescape((*it)[5]), std::stod((*it)[1]) * mm, std::stod((*it)[2]) * mm,
                           std::stod((*it)[3]) * mm, std::stod((*it)[4]) * mm});
    return t;
}

PdfText pdfText(const QByteArray& pdf) {
    TempDir dir;
    auto file = dir.path() / "page.pdf";
    writeFile(file, pdf.toStdString());
    return pdfText(file);
}

}  // namespace tms::test
