#pragma once
// The settings file, the database module and the printing module of a printing
// test, made anew for each test on the suite's database.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "printing/datamodule_relatorio.h"
#include "support/TestSupport.h"

namespace tms::test {

class PrintingFixture : public ::testing::Test {
  protected:
    // Writes the settings file (the database, then `settings`) and opens the modules
    // on it, with the server log in `logFolder`.
    void openModules(const std::string& dbPath, const std::string& settings,
                     const char* logFolder = "logs") {
        setRegionalSettings({',', "."});
        writeSettings(dir.path() / "T.INI", dbPath, settings);
        config = std::make_unique<TConfigFile>(dir.path() / "T.INI");
        dtm = std::make_unique<TdtmConexao>(*config, dir.path() / logFolder);
        printing = std::make_unique<TdtmRelatorio>(*dtm, std::make_shared<report::CupsPrintSink>());
    }

    TempDir dir;
    std::unique_ptr<TConfigFile> config;
    std::unique_ptr<TdtmConexao> dtm;
    std::unique_ptr<TdtmRelatorio> printing;
};

}  // namespace tms::test
