#include "data/ServerLog.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/Errors.h"
#include "support/TestSupport.h"

using namespace tms;
using tms::test::readFile;
using tms::test::TempDir;

TEST(ServerLog, CreatesFoldersAndAppendsWholeLines) {
    TempDir dir;
    ServerLog log(dir.path() / "deep" / "ServerLogs");
    log.write("primeira linha ção");
    log.write("duas\nlinhas");
    std::string text = readFile(log.currentFile());
    EXPECT_TRUE(std::regex_match(text, std::regex("\\d\\d:\\d\\d:\\d\\d - primeira linha ção\r\n"
                                                  "\\d\\d:\\d\\d:\\d\\d - duas\nlinhas\r\n")))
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
    std::regex line("\\d\\d:\\d\\d:\\d\\d - thread (\\d) line ([a-d])\\2{199}\r\n");
    size_t count = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) ++count;
    EXPECT_EQ(count, 200u);
    EXPECT_EQ(text.size(),
              200u * std::string("00:00:00 - thread 0 line \r\n").size() + 200u * 200u);
}

TEST(ServerLog, UnwritableFolderNamesTheFile) {
    TempDir dir;
    tms::test::writeFile(dir.path() / "file", "x");
    ServerLog log(dir.path() / "file" / "ServerLogs");  // a folder cannot be made below a file
    try {
        log.write("x");
        FAIL();
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(log.currentFile().string()), std::string::npos);
    }
}
