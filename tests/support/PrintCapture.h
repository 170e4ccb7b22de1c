#pragma once
// Jobs that the test print queues keep as files (scripts/cups-start.sh), and the
// words of a PDF with their boxes in millimetres (pdftotext -bbox).
#include <QByteArray>
#include <filesystem>
#include <string>
#include <vector>

namespace tms::test {

struct PrintedJob {
    int id = 0;
    std::string queue, title;
    std::filesystem::path pdf;
};

// Removes the kept jobs of these queues.
void clearJobs(const std::vector<std::string>& queues);
// Waits (up to `seconds`) until the queues together hold `count` jobs; answers the
// jobs they hold then, by job id.
std::vector<PrintedJob> waitJobs(const std::vector<std::string>& queues, size_t count,
                                 int seconds = 15);

struct Word {
    std::string text;
    double xMin, yMin, xMax, yMax;  // millimetres from the top-left corner
};
struct PdfText {
    double width = 0, height = 0;  // millimetres
    std::vector<Word> words;
    std::string text() const;  // the words joined by blanks
    const Word* find(const std::string& word, size_t nth = 0) const;
};
PdfText pdfText(const std::filesystem::path& pdf);
PdfText pdfText(const QByteArray& pdf);

}  // namespace tms::test
