#include "service/ServerMethodsUnit.h"

#include "base/Errors.h"
#include "base/Text.h"
#include "data/datamodule_conexao.h"

namespace tms {

TTovakMobileServer::TTovakMobileServer(ServiceModules& modules, CallContext& call)
    : modules_(modules), call_(call) {}

TConfigFile& TTovakMobileServer::config() {
    return modules_.dtmConexao.config();
}

void TTovakMobileServer::ResponderErro(const std::string& M, const char* logPrefix) {
    if (logPrefix) modules_.dtmConexao.GravarLog(logPrefix + M);
    call_.reasonText = M;
    call_.contentType = "application/json; charset=utf-8";
    throw AppError(M);
}

int32_t TTovakMobileServer::GetMaximoComandas() {
    return config().Restaurante().QuantidadeMesas();
}
int32_t TTovakMobileServer::GetComandaInicial() {
    return config().Restaurante().ComandaInicial();
}
int32_t TTovakMobileServer::GetComandaFinal() {
    return config().Restaurante().ComandaFinal();
}
bool TTovakMobileServer::GetUsarPaginaMesas() {
    return config().Restaurante().UsarMesas();
}
bool TTovakMobileServer::GetPesquisaDescricao() {
    return config().Restaurante().PesquisaDescricao();
}

const std::vector<Operation>& operationTable() {
    using P = ParamType;
    using R = ResultType;
    using S = TTovakMobileServer;
    using A = const std::vector<Json>&;
    static const std::vector<Operation> table = {
        {"GetMaximoComandas",
         {},
         R::Integer,
         [](S& s, A) -> Json { return s.GetMaximoComandas(); }},
        {"GetComandaInicial",
         {},
         R::Integer,
         [](S& s, A) -> Json { return s.GetComandaInicial(); }},
        {"GetComandaFinal", {}, R::Integer, [](S& s, A) -> Json { return s.GetComandaFinal(); }},
        {"GetUsarPaginaMesas",
         {},
         R::Boolean,
         [](S& s, A) -> Json { return s.GetUsarPaginaMesas(); }},
        {"GetPesquisaDescricao",
         {},
         R::Boolean,
         [](S& s, A) -> Json { return s.GetPesquisaDescricao(); }},
    };
    (void)sizeof(P);
    return table;
}

const Operation* findOperation(std::string_view name, bool exactCase) {
    for (const auto& op : operationTable())
        if (exactCase ? op.name == name : equalsNoCase(op.name, name)) return &op;
    return nullptr;
}

}  // namespace tms
