#pragma once
// What a database failure means for the person at the PC: a Portuguese sentence that
// says what failed and which setting to check, followed by Firebird's own text.
#include <string>

namespace tms {

// One line: the sentence for the kind of failure the text shows (server not reached:
// `[CONEXAO_LOCAL] ip` and `porta`; database file missing or not a database:
// `caminho`; login refused: `usuario` and `senha`; anything else: a general sentence),
// then "Firebird: " and the text with its lines joined by spaces. A text that
// already starts with one of these sentences is answered as it is.
std::string databaseProblemText(const std::string& firebirdText);

}  // namespace tms
