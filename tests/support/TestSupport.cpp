/*
 * Gives tests their folders, shell commands, databases and settings files. freshDatabase builds a
 * script call and hands it to run, so a script that fails surfaces as an exception; writeSettings
 * joins the connection keys with the lines of databaseLogin and passes the text to writeFile. The
 * login is read from the environment at each call.
 */
#include "support/TestSupport.h"

#include <unistd.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tms::test {

TempDir::TempDir() {
    std::random_device rd;
    // The process id keeps apart test programs running in parallel, the random number the folders
    // of one process.
    path_ = std::filesystem::temp_directory_path() /
            ("tms-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // With an error code remove_all reports instead of throwing, which a destructor must not do; a
    // folder that can't be removed just stays.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

int runCapturing(const std::string& command, std::string& output) {
    output.clear();
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) output.append(buf.data(), n);
    int status = ::pclose(p);
    // A shell that exits with 3 gives 3; one ended by a signal gives -1, as a failed popen does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string freshDatabase(const std::string& name) {
    std::string path = std::string(TMS_TEST_DB_DIR) + "/" + name + ".fdb";
    std::string src = TMS_SOURCE_DIR;
    run(src + "/scripts/create-db.sh " + path + " " + src + "/tests/fixtures/schema.sql " + src +
        "/tests/fixtures/seed-test.sql");
    return path;
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string databaseLogin() {
    const char* user = std::getenv("TMS_DB_USER");
    const char* password = std::getenv("TMS_DB_PASSWORD");
    // Checked before the text is built, as a null pointer can't be joined to a string.
    if (!user || !password)
        throw std::runtime_error("TMS_DB_USER and TMS_DB_PASSWORD are not set (run through ctest)");
    return std::string("usuario=") + user + "\nsenha=" + password + "\n";
}

void writeSettings(const std::filesystem::path& ini, const std::string& dbPath,
                   const std::string& extra, unsigned short dbPort) {
    // `extra` comes last, so it may add keys to this section or open one of its own.
    writeFile(ini, "[CONEXAO_LOCAL]\nip=127.0.0.1\nporta=" + std::to_string(dbPort) +
                       "\ncaminho=" + dbPath + "\n" + databaseLogin() + extra);
}

}  // namespace tms::test
