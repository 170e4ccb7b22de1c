#pragma once
// A running HTTP service on a free port over the shared test database.
#include <gtest/gtest.h>

#include <memory>

#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "service/ServerContainerUnit.h"
#include "support/HttpClient.h"
#include "support/TestSupport.h"

namespace tms::test {

class ServiceFixture : public ::testing::Test {
  protected:
    // Each suite gets its own database, made once.
    static std::string database(const std::string& name) {
        static std::map<std::string, std::string> made;
        auto it = made.find(name);
        if (it == made.end()) it = made.emplace(name, freshDatabase(name)).first;
        return it->second;
    }
    void start(const std::string& dbName = "service_tests", ServiceLimits limits = {},
               const std::string& extraSettings = "") {
        setRegionalSettings({',', "."});
        ini = dir.path() / "TovakMobileServer.INI";
        dbPath = database(dbName);
        writeSettings(ini, dbPath, extraSettings, dbPort);
        config = std::make_unique<TConfigFile>(ini);
        limits_ = limits;
        startModules();
    }
    // A new start of the server on the same settings and database: the modules and
    // the service are made anew (what a restart of the program reads again).
    void restart() {
        client.reset();
        server.reset();
        modules.reset();
        dropPrinting();
        startModules();
    }
    virtual TdtmRelatorio* printing() { return nullptr; }
    // The service's counters; null: the service keeps its own.
    virtual ServiceMonitor* monitor() { return nullptr; }
    // The kitchen screens; null: none.
    virtual KitchenScreens* screens() { return nullptr; }
    // Releases what printing() made (before the database module goes).
    virtual void dropPrinting() {}
    void TearDown() override {
        client.reset();
        server.reset();
    }
    std::string logText() { return readFile(dtm->log().currentFile()); }

    TempDir dir;
    unsigned short dbPort = 3050;  // where the settings find Firebird
    std::filesystem::path ini;
    std::string dbPath;
    std::unique_ptr<TConfigFile> config;
    std::unique_ptr<TdtmConexao> dtm;
    std::unique_ptr<ServiceModules> modules;
    std::unique_ptr<TServerContainer1> server;
    std::unique_ptr<HttpClient> client;

  private:
    void startModules() {
        dtm = std::make_unique<TdtmConexao>(*config, dir.path() / "ServerLogs");
        modules = std::make_unique<ServiceModules>(
            ServiceModules{*dtm, printing(), monitor(), screens()});
        server = std::make_unique<TServerContainer1>(*modules, 0, limits_);
        client = std::make_unique<HttpClient>(server->port());
    }
    ServiceLimits limits_;
};

}  // namespace tms::test
