/*
 * Checks the server's log, kept as one file per day: line format, writes from several threads, the
 * fallback and the echo to standard error, and the removal of old files. Each line is a time, " -
 * " and the message; it ends in "\r\n" in the file but in a bare "\n" on standard error. Every
 * test works in a temporary folder of its own and reads back the file that currentFile() names.
 * StderrCapture swaps descriptor 2 for a file, so tests that use it must end the capture before
 * reading.
 */
#include "data/ServerLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>
#include <thread>

#include "support/TestSupport.h"

using namespace tms;
using tms::test::readFile;
using tms::test::TempDir;

TEST(ServerLog, CreatesFoldersAndAppendsWholeLines) {
    TempDir dir;
    ServerLog log(dir.path() / "deep" / "ServerLogs");
    log.write("primeira linha ção");
    log.write("duas\nlinhas");
    // The break at the end is dropped, while the one inside becomes a space.
    log.write("I/O error during \"open\"\r\n-Error while trying to open file\n");
    std::string text = readFile(log.currentFile());
    // A message of several lines is one line: no line without its time.
    EXPECT_TRUE(std::regex_match(
        text, std::regex("\\d\\d:\\d\\d:\\d\\d - primeira linha ção\r\n"
                         "\\d\\d:\\d\\d:\\d\\d - duas linhas\r\n"
                         "\\d\\d:\\d\\d:\\d\\d - I/O error during \"open\" -Error while trying to "
                         "open file\r\n")))
        << text;
    EXPECT_TRUE(
        std::regex_match(log.currentFile().filename().string(), std::regex("20\\d{6}\\.log")));
}

TEST(ServerLog, ThreadsNeverInterleave) {
    TempDir dir;
    ServerLog log(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                log.write("thread " + std::to_string(t) + " line " +
                          std::string(200, char('a' + t)));
        });
    for (auto& th : threads) th.join();
    std::string text = readFile(log.currentFile());
    // The backreference asks for the first letter 199 times more, so a line holding letters of two
    // threads does not match.
    std::regex line("\\d\\d:\\d\\d:\\d\\d - thread (\\d) line ([a-d])\\2{199}\r\n");
    size_t count = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) ++count;
    EXPECT_EQ(count, 200u);
    // The iterator skips text that does not match, so the count alone would miss stray bytes. The
    // size settles it: 200 lines of 27 fixed characters and 200 letters make 45400 bytes.
    EXPECT_EQ(text.size(),
              200u * std::string("00:00:00 - thread 0 line \r\n").size() + 200u * 200u);
}

// Standard error goes to a file for the life of the object.
class StderrCapture {
  public:
    explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
        // Text buffered earlier must leave for the real standard error before the descriptor is
        // swapped.
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture and answers what was written.
    std::string text() {
        // Restoring first flushes what is still buffered into the file about to be read.
        restore();
        return readFile(file_);
    }

  private:
    void restore() {
        // A negative value marks the capture as ended, so the destructor does nothing after text()
        // has already restored.
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::filesystem::path file_;
    int saved_ = -1;
};

TEST(ServerLog, ALineThatCannotBeWrittenGoesToStandardError) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& folder, ServerLog& log)> breakIt;
    } cases[] = {
        {"folder cannot be made",
         [](const std::filesystem::path& folder, ServerLog&) {
             tms::test::writeFile(folder.parent_path(), "x");  // a file where a folder must be
         }},
        {"disk full",
         [](const std::filesystem::path& folder, ServerLog& log) {
             std::filesystem::create_directories(folder);
             // /dev/full can be opened, but writes to it fail for lack of space, so the failure
             // comes at the write and not at the open.
             std::filesystem::create_symlink("/dev/full", log.currentFile());
         }},
    };
    for (auto& c : cases) {
        TempDir dir;
        auto folder = dir.path() / "parent" / "ServerLogs";
        // Constructing the log must not create its folder or file: breakIt runs afterwards and
        // needs those names free.
        ServerLog log(folder);
        c.breakIt(folder, log);
        StderrCapture capture(dir.path() / "stderr");
        // Starts as true so that the check below proves write() returned false.
        bool written = true;
        EXPECT_NO_THROW(written = log.write("pedido da mesa 7"));
        EXPECT_NO_THROW(log.write("segunda linha"));
        std::string err = capture.text();
        EXPECT_FALSE(written) << c.what;
        EXPECT_NE(err.find(log.currentFile().string()), std::string::npos) << c.what << ": " << err;
        // The leading "\n" requires the lost line to start on a line of its own, after other text.
        // Anything may stand between the two messages, but both must be there, in order.
        EXPECT_TRUE(
            std::regex_search(err, std::regex("\n\\d\\d:\\d\\d:\\d\\d - pedido da mesa 7\n"
                                              "(.|\n)*\\d\\d:\\d\\d:\\d\\d - segunda linha\n")))
            << c.what << ": " << err;
    }
}

TEST(ServerLog, EchoCopiesEachLineToStandardError) {
    TempDir dir;
    ServerLog log(dir.path());
    log.write("antes");
    log.setEchoToStderr(true);
    std::string err;
    {
        StderrCapture capture(dir.path() / "stderr");
        EXPECT_TRUE(log.write("mesa 5 aberta"));
        err = capture.text();
    }
    EXPECT_TRUE(std::regex_match(err, std::regex("\\d\\d:\\d\\d:\\d\\d - mesa 5 aberta\n"))) << err;
    std::string text = readFile(log.currentFile());
    EXPECT_TRUE(std::regex_match(text, std::regex("\\d\\d:\\d\\d:\\d\\d - antes\r\n"
                                                  "\\d\\d:\\d\\d:\\d\\d - mesa 5 aberta\r\n")))
        << text;
}

// Day files older than the days kept go; today's, the last kept day's and files of
// other names stay.
TEST(ServerLog, RemovesDayFilesOlderThanTheDaysKept) {
    TempDir dir;
    ServerLog log(dir.path());
    log.write("hoje");
    std::time_t now = std::time(nullptr);
    std::tm today = *std::localtime(&now);
    auto dayFile = [&](int daysAgo) {
        std::tm day = today;  // noon, so that no change of the clock moves it a day
        // The day may drop below 1 and mktime brings it back into range: 15 July less 90 is day
        // -75, which becomes 16 April.
        day.tm_mday -= daysAgo;
        day.tm_hour = 12;
        // Lets mktime work out whether daylight saving applies on that day instead of keeping
        // today's flag.
        day.tm_isdst = -1;
        std::mktime(&day);
        char name[32];
        std::strftime(name, sizeof name, "%Y%m%d.log", &day);
        tms::test::writeFile(dir.path() / name, "x\r\n");
        return std::string(name);
    };
    // The limit lies between the first two: 90 days old stays, 91 goes.
    std::string kept = dayFile(90), old1 = dayFile(91), old2 = dayFile(400);
    tms::test::writeFile(dir.path() / "notas.txt", "x");
    // Ends like a day file but has four digits instead of eight, so it must be left alone.
    tms::test::writeFile(dir.path() / "2020.log", "x");
    // The names removed come back oldest first, 400 days before 91.
    EXPECT_EQ(log.removeOlderThan(90), (std::vector<std::string>{old2, old1}));
    for (const char* name : {"notas.txt", "2020.log"})
        EXPECT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / kept));
    EXPECT_TRUE(std::filesystem::exists(log.currentFile()));
    EXPECT_TRUE(log.removeOlderThan(90).empty());
}
