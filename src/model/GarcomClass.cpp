/*
 * Loads a waiter from the USUARIO table, unscrambles the stored password and carries the record to
 * and from JSON. GetGarcom reads the row, takes the keys from the settings and passes both to
 * DecodificarSenha. EncodificarSenha mirrors that function step for step, so a text comes back
 * only under the same three keys. The two document methods share their member names, which must
 * change together.
 */
#include "model/GarcomClass.h"

#include "base/Text.h"
#include "data/datamodule_conexao.h"

namespace tms {

SenhaKeys SenhaKeys::fromSettings(TConfigFile& config) {
    auto& s = config.ServidorMobile();
    return {s.ChaveSenha(), s.MultiplicadorSenha(), s.IncrementoSenha()};
}

std::string DecodificarSenha(const std::string& hex, const SenhaKeys& keys) {
    size_t n = hex.size() / 2;
    std::string bytes;
    uint16_t key = keys.start;
    for (size_t k = 0; k < n; ++k) {
        int hi = hexDigit(hex[2 * k]), lo = hexDigit(hex[2 * k + 1]);
        if (hi < 0 || lo < 0) return {};
        auto c = static_cast<uint8_t>(hi * 16 + lo);
        bytes.push_back(static_cast<char>(c ^ (key >> 8)));
        // The key moves on with the scrambled byte, which both directions know: here it is the
        // input, in EncodificarSenha the output. Feeding it the plain byte on one side would
        // garble everything after the first character.
        key = static_cast<uint16_t>((key + c) * keys.multiplier + keys.addend);
    }
    return latin1ToUtf8(bytes);
}

std::string EncodificarSenha(const std::string& plain, const SenhaKeys& keys) {
    static const char* digits = "0123456789ABCDEF";
    std::string bytes = utf8ToLatin1(plain).value_or(plain), out;
    uint16_t key = keys.start;
    for (char ch : bytes) {
        // With the default keys "AA" gives "4247": 981 has high byte 3, so 0x41 becomes 0x42; the
        // key is then (981 + 66) * 12674 + 35891, cut to 16 bits 1761, high byte 6, so the second
        // 0x41 becomes 0x47.
        auto c = static_cast<uint8_t>(static_cast<uint8_t>(ch) ^ (key >> 8));
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
        key = static_cast<uint16_t>((key + c) * keys.multiplier + keys.addend);
    }
    return out;
}

void TGarcom::Clear() {
    Id = -1;
    Nome.clear();
    Senha.clear();
    IdFuncionario = -1;
    PodeCancelar = PodeReimprimir = PodeTransferir = false;
}

bool TGarcom::GetGarcom(TdtmConexao& dtm, int32_t AId) {
    // Cleared before the query, so a code without a user leaves Id -1 and not the previous
    // waiter's data.
    Clear();
    try {
        auto rs = dtm.FDConnection1().query("SELECT * FROM USUARIO WHERE CODI_USU = ?",
                                            db::positional({AId}));
        if (rs.empty()) return false;
        SenhaKeys keys = SenhaKeys::fromSettings(dtm.config());
        Id = rs.at(0, "CODI_USU").asIntStrict("CODI_USU");
        Nome = rs.at(0, "USUA_USU").asStringStrict("USUA_USU");
        Senha = DecodificarSenha(rs.at(0, "SENH_USU").asStringStrict("SENH_USU"), keys);
        IdFuncionario = rs.at(0, "FUNC_USU").asIntStrict("FUNC_USU");
        PodeCancelar = PodeReimprimir = PodeTransferir = false;
        return true;
    } catch (const std::exception& e) {
        dtm.GravarLog(std::string("TGarcom.GetGarcom: ") + e.what());
        throw;
    }
}

void TGarcom::writeDocument(JsonWriter& w) const {
    w.beginObject();
    w.key("id").number(Id);
    w.key("nome").text(Nome);
    w.key("senha").text(Senha);
    w.key("idfuncionario").number(IdFuncionario);
    w.key("podecancelar").boolean(PodeCancelar);
    w.key("podereimprimir").boolean(PodeReimprimir);
    w.key("podetransferir").boolean(PodeTransferir);
    w.endObject();
}

void TGarcom::readDocument(const DocReader& r) {
    r.integer("id", Id);
    r.text("nome", Nome);
    r.text("senha", Senha);
    r.integer("idfuncionario", IdFuncionario);
    r.boolean("podecancelar", PodeCancelar);
    r.boolean("podereimprimir", PodeReimprimir);
    r.boolean("podetransferir", PodeTransferir);
}

}  // namespace tms
