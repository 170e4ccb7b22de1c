#include "data/datamodule_conexao.h"

#include "base/Platform.h"

namespace tms {

TdtmConexao::TdtmConexao(TConfigFile& config, std::filesystem::path logFolder)
    : config_(config),
      log_(std::move(logFolder)),
      FDConnection1_([this] { return FDConnection1BeforeConnect(); },
                     [this] { return static_cast<size_t>(config_.ConexaoLocal().Conexoes()); }) {}

TdtmConexao::~TdtmConexao() {
    FDConnection1_.close();
}

db::ConnectTarget TdtmConexao::FDConnection1BeforeConnect() {
    auto& c = config_.ConexaoLocal();
    db::ConnectTarget t;
    t.host = c.Ip();
    t.port = c.Porta();
    t.path = c.Caminho();
    t.user = c.Usuario();
    t.password = c.Senha();
    return t;
}

std::filesystem::path TdtmConexao::defaultLogFolder() {
    return executablePath().parent_path() / "ServerLogs";
}

int32_t TdtmConexao::CODI_TBA() {
    std::lock_guard lock(countMutex_);
    if (FCODI_TBA <= 0)
        FCODI_TBA = FDConnection1_.query("select coalesce(max(codi_tba), 0) + 1 from tab_balanco")
                        .rows.at(0)
                        .at(0)
                        .asInt();
    return FCODI_TBA;
}

int32_t TdtmConexao::EMPR_TBA() {
    int32_t e = config_.ServidorMobile().Empresa();
    return e > 0 ? e : 1;
}

int32_t TdtmConexao::GetNextSEQU_TBA() {
    int32_t count = CODI_TBA();
    std::lock_guard lock(countMutex_);
    int32_t stored = FDConnection1_
                         .query(
                             "SELECT coalesce(max(sequ_tba), 0) + 1 FROM tab_balanco where "
                             "CODI_TBA=?",
                             db::positional({count}))
                         .rows.at(0)
                         .at(0)
                         .asInt();
    // Two scans at the same moment would read the same maximum: never hand a number out twice.
    lastSEQU_TBA_ = std::max(stored, lastSEQU_TBA_ + 1);
    return lastSEQU_TBA_;
}

}  // namespace tms
