#pragma once
// The modules of the service over a settings file whose database cannot be reached:
// enough for the protocol and the host, whose tests need no database.
#include <filesystem>
#include <memory>

#include "data/datamodule_conexao.h"
#include "service/RestProtocol.h"
#include "support/TestSupport.h"

namespace tms::test {

struct NoDatabase {
    // extra: more settings after the unreachable connection section.
    explicit NoDatabase(const std::string& extra = "") {
        writeSettings(extra);
        config = std::make_unique<TConfigFile>(ini);
        dtm = std::make_unique<TdtmConexao>(*config, dir.path() / "ServerLogs");
        modules = std::make_unique<ServiceModules>(ServiceModules{*dtm, nullptr});
    }
    void writeSettings(const std::string& extra) {
        writeFile(ini, "[CONEXAO_LOCAL]\nip=127.0.0.1\nporta=1\ncaminho=/none.fdb\n" + extra);
    }
    Credentials credentials() {
        auto& s = config->ServidorMobile();
        return Credentials{s.Usuario(), s.Senha()};
    }

    TempDir dir;
    std::filesystem::path ini = dir.path() / "TovakMobileServer.INI";
    std::unique_ptr<TConfigFile> config;
    std::unique_ptr<TdtmConexao> dtm;
    std::unique_ptr<ServiceModules> modules;
};

}  // namespace tms::test
