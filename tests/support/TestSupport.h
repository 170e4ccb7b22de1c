#pragma once
// Helpers shared by the tests: temporary folders, fresh test databases made
// from the fixtures by the project's own scripts, settings files.
#include <filesystem>
#include <string>

namespace tms::test {

// A new empty folder, removed with its content at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Creates (again) the database <name>.fdb from the schema and the shared seed data
// and answers its absolute path. The Firebird server must be running.
std::string freshDatabase(const std::string& name);
// Runs a shell command; throws when it fails.
void run(const std::string& command);
// Runs a shell command; answers its exit status (-1 when it did not exit) and puts
// what it wrote to both streams in `output`.
int runCapturing(const std::string& command, std::string& output);
std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& text);
// The "usuario=...\nsenha=..." lines of the test databases' Firebird user (from ctest's
// environment).
std::string databaseLogin();
// A settings file pointing CONEXAO_LOCAL at the database (through Firebird's port or
// another), with that user.
void writeSettings(const std::filesystem::path& ini, const std::string& dbPath,
                   const std::string& extra = "", unsigned short dbPort = 3050);

}  // namespace tms::test
