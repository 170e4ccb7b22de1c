#pragma once
// The settings whose text must be a number: what a valid text is, and the value each
// takes when its text is not valid. The one table the reader (TConfigFile), the start
// and change reports (log, status page) and the settings dialog follow.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tms {

class ProfileFile;

struct NumberRule {
    enum class Kind {
        Integer,  // decimal digits, or hexadecimal after "0x"
        Boolean,  // an integer; any but 0 is true
        Decimal,  // with the machine's regional decimal separator
    };
    std::string_view section;  // as written in the file's usual spelling
    std::string_view key;
    Kind kind;
    double fallback;  // the value of an absent, empty or invalid text
    double min, max;  // a valid value's range (integers)
    // What a valid text is, in Portuguese, for the reports: "um número inteiro", ...
    std::string_view expected;
};

// Every rule, in the order of the settings file's sections.
const std::vector<const NumberRule*>& numberRules();
// The rule of a key (section and key without regard to case); none: any text goes.
const NumberRule* numberRule(std::string_view section, std::string_view key);

// The value of a text under the rule; nothing when the text is not valid (an empty
// text is not valid either: it takes the fallback, as an absent key does).
std::optional<double> ruleValue(const NumberRule& rule, std::string_view text);
// Whether the text can be read as the key's value: true for a key without a rule, for
// an empty text (the default), and for a valid text.
bool settingReadable(std::string_view section, std::string_view key, std::string_view text);

// The value the file gives under the rule.
int32_t readRule(const ProfileFile& file, const NumberRule& rule);
double readRuleDecimal(const ProfileFile& file, const NumberRule& rule);

// A key of the file whose text is not a valid value.
struct SettingProblem {
    const NumberRule* rule;  // null for a key that is not a number (see below)
    std::string text;        // as written (blanks around it removed)
    std::string used;        // the value used instead, as text
    // Without a rule: the key and what its value must be.
    std::string section, key, expected;
    // One line in Portuguese: the key, the text as written, what it must be, the value used.
    std::string line() const;
    bool operator==(const SettingProblem& o) const {
        return rule == o.rule && text == o.text && key == o.key;
    }
};
// The keys of the file whose text is not valid, in the table's order.
std::vector<SettingProblem> settingProblems(const ProfileFile& file);

// When no settings file is at that place: a sentence in Portuguese saying where it was
// looked for, naming a file of the same name in another letter case in that folder.
std::optional<std::string> missingSettingsText(const std::filesystem::path& file);

namespace setting {
extern const NumberRule ConexaoPorta, Conexoes;
extern const NumberRule MargemLeft, LarguraBobina, QuantidadeMesas, ComandaInicial, ComandaFinal,
    UsarMesas, PesquisaDescricao, AgruparItensPedido, ValidadeTicket, TempoImpressora, TelaAtencao,
    TelaAtraso, TelaExpira, TelaSemConexao;
extern const NumberRule Porta, PortaHTTPS, Empresa, TempoEventos, DiasLog;
}  // namespace setting

}  // namespace tms
