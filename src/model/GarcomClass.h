#pragma once
// The waiter record: one user of the management program (table USUARIO).
// A plain value; not shared between threads.
#include <cstdint>
#include <string>

#include "model/ObjectDocument.h"

namespace tms {

class TdtmConexao;
class TConfigFile;

// The three constants with which the management program scrambles passwords.
struct SenhaKeys {
    uint16_t start = 981, multiplier = 12674, addend = 35891;
    // The constants of the settings (SERVIDOR_MOBILE), read now.
    static SenhaKeys fromSettings(TConfigFile& config);
};

// Unscrambles a stored password: pairs of hexadecimal digits (case ignored, a last
// odd digit ignored), each byte XOR the high byte of a running 16-bit key. Any pair
// that is not hexadecimal gives the empty text. Bytes are Latin-1 characters.
std::string DecodificarSenha(const std::string& stored, const SenhaKeys& keys);
// The inverse (what the management program stores), for tests and demo data.
std::string EncodificarSenha(const std::string& plain, const SenhaKeys& keys);

class TGarcom {
  public:
    int32_t Id = 0;
    std::string Nome;
    std::string Senha;
    int32_t IdFuncionario = 0;
    bool PodeCancelar = false;
    bool PodeReimprimir = false;
    bool PodeTransferir = false;

    // Id and IdFuncionario -1, texts empty, flags false.
    void Clear();
    // Fills the record from the user with code AId; true when it exists. NULL in
    // CODI_USU, USUA_USU, SENH_USU or FUNC_USU is a ConversionError. An error is
    // logged as "TGarcom.GetGarcom: " + message and passed on.
    bool GetGarcom(TdtmConexao& dtm, int32_t AId);

    void writeDocument(JsonWriter& w) const;
    void readDocument(const DocReader& r);
};

}  // namespace tms
