/*
 * Puts a Portuguese explanation in front of a Firebird error by searching the text for known
 * English phrases. The text is first joined to one line and returned as it is if it already opens
 * with one of the explanations, so a second pass adds nothing. Otherwise the first matching kind,
 * or failing that the general sentence, goes in front.
 */
#include "data/DatabaseProblem.h"

#include <array>
#include <string_view>

#include "base/Text.h"

namespace tms {

namespace {

struct Kind {
    std::string_view sentence;
    // Firebird's phrases for this kind of failure (its texts are English whatever the
    // machine's language).
    std::array<std::string_view, 8> phrases;
};

// Order matters: the kinds are searched from the top, so a text with phrases of two kinds gets the
// earlier sentence.
constexpr std::array<Kind, 3> kKinds{{
    {"Não foi possível falar com o servidor do banco de dados: confira [CONEXAO_LOCAL] ip e "
     "porta, e se o Firebird está em execução.",
     {"Unable to complete network request", "Failed to establish a connection",
      "connection rejected by remote interface", "Error reading data from the connection",
      "Error writing data to the connection", "connection lost to database", "connection shutdown",
      "Connection lost"}},
    {"O arquivo do banco de dados não foi encontrado ou não é um banco de dados: confira "
     "[CONEXAO_LOCAL] caminho.",
     {"is not a valid database", "I/O error during", "unavailable database"}},
    {"O servidor do banco de dados recusou o usuário e a senha: confira [CONEXAO_LOCAL] usuario "
     "e senha.",
     {"user name and password are not defined", "Ask your database administrator to set up"}},
}};

constexpr std::string_view kGeneral =
    "Falha no banco de dados: confira [CONEXAO_LOCAL] e o servidor Firebird.";

bool startsWith(const std::string& s, std::string_view p) {
    return s.compare(0, p.size(), p) == 0;
}

std::string_view sentenceFor(const std::string& text) {
    // Unfilled places in phrases are empty views, which find would report in every text, so they
    // are skipped.
    for (const Kind& k : kKinds)
        for (std::string_view p : k.phrases)
            if (!p.empty() && text.find(p) != std::string::npos) return k.sentence;
    return kGeneral;
}

}  // namespace

std::string databaseProblemText(const std::string& firebirdText) {
    std::string line = joinLines(firebirdText);
    for (const Kind& k : kKinds)
        if (startsWith(line, k.sentence)) return line;
    if (startsWith(line, kGeneral)) return line;
    std::string out(sentenceFor(line));
    // An empty text yields the general sentence alone.
    if (!line.empty()) out += " Firebird: " + line;
    return out;
}

}  // namespace tms
