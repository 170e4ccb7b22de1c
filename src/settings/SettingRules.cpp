/*
 * Holds the table of numeric settings and applies it to reading values, checking texts and wording
 * reports. Readers and reports both pass a text through ruleValue, so a setting is reported as
 * invalid exactly when a non-blank text of it was replaced by the fallback. settingProblems walks
 * the table and then appends the direct printer problems, all from one pinned view of the file.
 * The rules are constants, and problems point to them instead of copying them.
 */
#include "settings/SettingRules.h"

#include <cmath>

#include "base/Regional.h"
#include "base/Text.h"
#include "settings/ConfigIni.h"
#include "settings/DirectPrinters.h"

namespace tms {

namespace setting {
namespace {
using K = NumberRule::Kind;
// The int32_t limits, which a double holds exactly; they keep the cast in readRule within range.
constexpr double kMaxInt = 2147483647, kMinInt = -2147483648.0;
// These phrases finish the sentence "não é ..." in SettingProblem::line, so they start with an
// article or a value and have no full stop.
constexpr std::string_view kInteger = "um número inteiro";
constexpr std::string_view kPositive = "um número inteiro maior que zero";
constexpr std::string_view kPort = "uma porta de 1 a 65535";
constexpr std::string_view kBoolean = "0 (não) ou 1 (sim)";
constexpr std::string_view kDecimal = "um número (ex.: 0,5)";
}  // namespace

const NumberRule ConexaoPorta{"CONEXAO_LOCAL", "porta", K::Integer, 3050, 1, 65535, kPort};
const NumberRule Conexoes{"CONEXAO_LOCAL", "Conexoes", K::Integer, 4, 1, kMaxInt, kPositive};
// The two zeros after the fallback are not a range: ruleValue returns a Decimal before it looks at
// min and max.
const NumberRule MargemLeft{"RESTAURANTE", "margemleft", K::Decimal, 0, 0, 0, kDecimal};
const NumberRule LarguraBobina{"RESTAURANTE", "LarguraBobina", K::Integer, 80,
                               kMinInt,       kMaxInt,         kInteger};
const NumberRule QuantidadeMesas{"RESTAURANTE", "QuantidadeMesas", K::Integer, 50,
                                 kMinInt,       kMaxInt,           kInteger};
const NumberRule ComandaInicial{"RESTAURANTE", "ComandaInicial", K::Integer, 1,
                                kMinInt,       kMaxInt,          kInteger};
const NumberRule ComandaFinal{"RESTAURANTE", "ComandaFinal", K::Integer, 100,
                              kMinInt,       kMaxInt,        kInteger};
// The full integer range is allowed because any value but 0 counts as true; a text of "2" is
// therefore valid and not reported.
const NumberRule UsarMesas{"RESTAURANTE", "UsarMesas", K::Boolean, 0, kMinInt, kMaxInt, kBoolean};
const NumberRule PesquisaDescricao{
    "RESTAURANTE", "PesquisaDescricao", K::Boolean, 0, kMinInt, kMaxInt, kBoolean};
const NumberRule AgruparItensPedido{
    "RESTAURANTE", "AgruparItensPedido", K::Boolean, 0, kMinInt, kMaxInt, kBoolean};
const NumberRule ValidadeTicket{"RESTAURANTE", "ValidadeTicket", K::Integer, 30, 1,
                                kMaxInt,       kPositive};
const NumberRule TempoImpressora{"RESTAURANTE", "TempoImpressora", K::Integer, 15, 1,
                                 kMaxInt,       kPositive};
const NumberRule TelaAtencao{"RESTAURANTE", "TelaAtencao", K::Integer, 10, 1, kMaxInt, kPositive};
const NumberRule TelaAtraso{"RESTAURANTE", "TelaAtraso", K::Integer, 20, 1, kMaxInt, kPositive};
const NumberRule TelaExpira{"RESTAURANTE", "TelaExpira", K::Integer, 12, 1, kMaxInt, kPositive};
// The minimum is 0 here, not 1, because 0 is a setting of its own (off) and must not be replaced
// by the fallback of 60.
const NumberRule TelaSemConexao{"RESTAURANTE",
                                "TelaSemConexao",
                                K::Integer,
                                60,
                                0,
                                kMaxInt,
                                "0 (desligado) ou um número de segundos"};
const NumberRule Porta{"SERVIDOR_MOBILE", "Porta", K::Integer, 8080, 1, 65535, kPort};
const NumberRule PortaHTTPS{"SERVIDOR_MOBILE",
                            "PortaHTTPS",
                            K::Integer,
                            0,
                            0,
                            65535,
                            "0 (sem HTTPS) ou uma porta de 1 a 65535"};
const NumberRule Empresa{"SERVIDOR_MOBILE", "empresa", K::Integer, 1, kMinInt, kMaxInt, kInteger};
const NumberRule TempoEventos{"SERVIDOR_MOBILE", "TempoEventos", K::Integer, 3600, 1,
                              kMaxInt,           kPositive};
const NumberRule DiasLog{"SERVIDOR_MOBILE", "DiasLog", K::Integer, 90, 1, kMaxInt, kPositive};
}  // namespace setting

// A new rule must be added to this list as well as defined above. Left out, readRule would still
// apply it, but numberRule would not find it, settingReadable would accept any text for its key,
// and settingProblems would never report it. The order here is the order of the reports.
const std::vector<const NumberRule*>& numberRules() {
    using namespace setting;
    static const std::vector<const NumberRule*> all{
        &ConexaoPorta,   &Conexoes,        &MargemLeft,  &LarguraBobina,     &QuantidadeMesas,
        &ComandaInicial, &ComandaFinal,    &UsarMesas,   &PesquisaDescricao, &AgruparItensPedido,
        &ValidadeTicket, &TempoImpressora, &TelaAtencao, &TelaAtraso,        &TelaExpira,
        &TelaSemConexao, &Porta,           &PortaHTTPS,  &Empresa,           &TempoEventos,
        &DiasLog};
    return all;
}

// Searches the table in order and returns a pointer to the constant itself, which the caller must
// not free.
const NumberRule* numberRule(std::string_view section, std::string_view key) {
    for (const NumberRule* r : numberRules())
        if (equalsNoCase(r->section, section) && equalsNoCase(r->key, key)) return r;
    return nullptr;
}

// A blank text gives nothing, just like an invalid one; callers that treat blank as acceptable
// must test for it themselves, as settingReadable and settingProblems do.
std::optional<double> ruleValue(const NumberRule& rule, std::string_view text) {
    text = trimView(text);
    if (text.empty()) return std::nullopt;
    if (rule.kind == NumberRule::Kind::Decimal) {
        double d;
        // A parsed infinity or NaN is refused as well, since no range check follows for decimals.
        if (!parseRegionalDouble(std::string(text), d) || !std::isfinite(d)) return std::nullopt;
        return d;
    }
    auto v = parseIntOrHex(text);
    // Out-of-range numbers are refused, not clamped: "70000" for Porta gives nothing, so the
    // reader uses 8080 and not 65535.
    if (!v || *v < rule.min || *v > rule.max) return std::nullopt;
    return *v;
}

bool settingReadable(std::string_view section, std::string_view key, std::string_view text) {
    const NumberRule* rule = numberRule(section, key);
    return !rule || trimView(text).empty() || ruleValue(*rule, text).has_value();
}

namespace {
// Absent, blank and invalid texts all come back as nothing, so the two readers below need a single
// fallback step.
std::optional<double> fileValue(const ProfileFile& file, const NumberRule& rule) {
    auto text = file.readString(std::string(rule.section), std::string(rule.key));
    if (!text) return std::nullopt;
    return ruleValue(rule, *text);
}

std::string usedText(const NumberRule& rule) {
    // The cast to an integer makes to_string write "8080" where the double would give
    // "8080.000000".
    return rule.kind == NumberRule::Kind::Decimal
               ? generalNumber(rule.fallback)
               : std::to_string(static_cast<int64_t>(rule.fallback));
}
}  // namespace

// Meant for Integer and Boolean rules, whose range and fallback fit int32_t. A Decimal rule has no
// range check and would lose its fraction here (0.5 becomes 0); use readRuleDecimal for it.
int32_t readRule(const ProfileFile& file, const NumberRule& rule) {
    return static_cast<int32_t>(fileValue(file, rule).value_or(rule.fallback));
}

double readRuleDecimal(const ProfileFile& file, const NumberRule& rule) {
    return fileValue(file, rule).value_or(rule.fallback);
}

// With a rule, the section, key and expected text come from it; without one, from the problem's
// own fields. Porta set to 70000 gives: Configuração [SERVIDOR_MOBILE] Porta="70000" não é uma
// porta de 1 a 65535; usado: 8080.
std::string SettingProblem::line() const {
    return "Configuração [" + (rule ? std::string(rule->section) : section) + "] " +
           (rule ? std::string(rule->key) : key) + "=\"" + text + "\" não é " +
           (rule ? std::string(rule->expected) : expected) + "; usado: " + used + ".";
}

std::vector<SettingProblem> settingProblems(const ProfileFile& file) {
    ProfileFile::Pin pin(file);  // one view of the file for the whole list
    std::vector<SettingProblem> out;
    for (const NumberRule* rule : numberRules()) {
        auto text = file.readString(std::string(rule->section), std::string(rule->key));
        // Absent and blank texts take the fallback silently; only a text that someone wrote and
        // that cannot be used is reported.
        if (!text || trimView(*text).empty() || ruleValue(*rule, *text)) continue;
        // The last three fields stay empty because line() takes them from the rule.
        out.push_back({rule, trim(*text), usedText(*rule), {}, {}, {}});
    }
    // Runs while the pin still lives, so the printer section is read from the same snapshot as the
    // numbers.
    auto direct = directPrinterProblems(file);
    out.insert(out.end(), direct.begin(), direct.end());
    return out;
}

// Returns nothing when the file exists. An error while checking counts as not found and gives the
// message instead of an exception.
std::optional<std::string> missingSettingsText(const std::filesystem::path& file) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return std::nullopt;
    std::string text =
        "Arquivo de configurações não encontrado: " + file.string() + "; valem os valores padrão.";
    std::string other;
    // If the folder cannot be opened, the error code makes the iterator start at its end, so the
    // message simply goes out without the hint.
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path(), ec))
        if (equalsNoCase(e.path().filename().string(), file.filename().string())) {
            other = e.path().filename().string();
            break;
        }
    // The exact name was not found above, so a match here differs in letter case, such as
    // "Config.ini" beside an expected "Config.INI" on a case-sensitive file system.
    if (!other.empty())
        text += " Há \"" + other + "\" na mesma pasta: o nome deve ser exatamente \"" +
                file.filename().string() + "\".";
    return text;
}

}  // namespace tms
