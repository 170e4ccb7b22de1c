#include "settings/ConfigIni.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/Errors.h"
#include "base/Platform.h"
#include "base/Regional.h"
#include "base/Text.h"

namespace tms {

namespace {

// The file as lines of UTF-8 text plus what is needed to write it back alike.
struct ProfileText {
    bool exists = false;
    bool bom = false;
    bool latin1 = false;
    bool crlf = false;
    std::vector<std::string> lines;
};

ProfileText load(const std::filesystem::path& file) {
    ProfileText t;
    std::ifstream in(file, std::ios::binary);
    if (!in) return t;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    t.exists = true;
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        t.bom = true;
        bytes.erase(0, 3);
    }
    if (!isValidUtf8(bytes)) {
        t.latin1 = true;
        bytes = latin1ToUtf8(bytes);
    }
    t.crlf = bytes.find("\r\n") != std::string::npos;
    std::string line;
    std::istringstream ss(bytes);
    while (std::getline(ss, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        t.lines.push_back(line);
    }
    return t;
}

// Section name of a "[name]" line, or nothing.
std::optional<std::string> sectionOf(const std::string& line) {
    std::string_view v = trimView(line);
    if (v.empty() || v.front() != '[') return std::nullopt;
    size_t close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return trim(v.substr(1, close - 1));
}

// Key of a "key=value" line, or nothing.
std::optional<std::string> keyOf(const std::string& line) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    return trim(std::string_view(line).substr(0, eq));
}

std::string valueOf(const std::string& line) {
    std::string v = trim(std::string_view(line).substr(line.find('=') + 1));
    // Matching quotes around a value are not part of it.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

// Index of the first line of the named section's header, or -1.
long findSection(const ProfileText& t, const std::string& section) {
    for (size_t i = 0; i < t.lines.size(); ++i) {
        auto s = sectionOf(t.lines[i]);
        if (s && equalsNoCase(*s, section)) return static_cast<long>(i);
    }
    return -1;
}

void save(const std::filesystem::path& file, const ProfileText& t) {
    const char* eol = t.crlf ? "\r\n" : "\n";
    std::string text;
    for (const auto& l : t.lines) text += l + eol;
    bool latin1 = t.latin1;
    if (latin1) {
        auto converted = utf8ToLatin1(text);
        if (converted)
            text = *converted;
        else
            latin1 = false;  // a new value Latin-1 cannot hold: the file becomes UTF-8
    }
    if (t.bom && !latin1) text.insert(0, "\xEF\xBB\xBF");

    if (auto ec = replaceFileContents(file, text))
        throw FileError("Cannot write the settings file \"" + file.string() +
                        "\": " + ec.message());
}

}  // namespace

struct ProfileFile::Cache {
    FileStamp stamp;
    ProfileText text;
};

ProfileFile::ProfileFile(std::filesystem::path file) : file_(std::move(file)) {}
ProfileFile::~ProfileFile() = default;

namespace {
std::optional<std::string> lookUp(const ProfileText& t, const std::string& section,
                                  const std::string& key) {
    long s = findSection(t, section);
    if (s < 0) return std::nullopt;
    for (size_t i = static_cast<size_t>(s) + 1; i < t.lines.size(); ++i) {
        if (sectionOf(t.lines[i])) break;
        auto k = keyOf(t.lines[i]);
        if (k && equalsNoCase(*k, key)) return valueOf(t.lines[i]);
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string> ProfileFile::readString(const std::string& section,
                                                   const std::string& key) const {
    auto now = fileStamp(file_);
    // File times are coarse (a few milliseconds): a file changed in the last second
    // could change again unseen, so it is read afresh until it has settled.
    bool settled = now && std::time(nullptr) - now->modifiedNs / 1'000'000'000 > 1;
    if (settled) {
        std::shared_lock lock(mutex_);
        if (cache_ && cache_->stamp == *now) return lookUp(cache_->text, section, key);
    }
    std::lock_guard lock(mutex_);
    if (!now) {
        cache_.reset();
        return std::nullopt;  // no file: every key is absent
    }
    if (!cache_ || !settled || !(cache_->stamp == *now)) cache_.reset(new Cache{*now, load(file_)});
    return lookUp(cache_->text, section, key);
}

void ProfileFile::writeString(const std::string& section, const std::string& key,
                              const std::string& value) {
    std::lock_guard lock(mutex_);
    cache_.reset();
    ProfileText t = load(file_);
    std::string line = key + "=" + value;
    long s = findSection(t, section);
    if (s < 0) {
        if (!t.lines.empty() && !trimView(t.lines.back()).empty()) t.lines.emplace_back();
        t.lines.push_back("[" + section + "]");
        t.lines.push_back(line);
    } else {
        size_t end = static_cast<size_t>(s) + 1;  // one past the section's last non-blank line
        bool replaced = false;
        for (size_t i = static_cast<size_t>(s) + 1; i < t.lines.size(); ++i) {
            if (sectionOf(t.lines[i])) break;
            auto k = keyOf(t.lines[i]);
            if (k && equalsNoCase(*k, key)) {
                t.lines[i] = line;
                replaced = true;
                break;
            }
            if (!trimView(t.lines[i]).empty()) end = i + 1;
        }
        if (!replaced) t.lines.insert(t.lines.begin() + static_cast<long>(end), line);
    }
    save(file_, t);
}

std::string ProfileFile::readString(const std::string& section, const std::string& key,
                                    const std::string& def) const {
    return readString(section, key).value_or(def);
}

int32_t ProfileFile::readInteger(const std::string& section, const std::string& key,
                                 int32_t def) const {
    auto v = readString(section, key);
    if (!v) return def;
    return parseIntOrHex(*v).value_or(def);
}

bool ProfileFile::readBool(const std::string& section, const std::string& key, bool def) const {
    return readInteger(section, key, def ? 1 : 0) != 0;
}

double ProfileFile::readFloat(const std::string& section, const std::string& key,
                              double def) const {
    auto v = readString(section, key);
    double d;
    if (!v || v->empty() || !parseRegionalDouble(*v, d)) return def;
    return d;
}

void ProfileFile::writeInteger(const std::string& section, const std::string& key, int32_t v) {
    writeString(section, key, std::to_string(v));
}

void ProfileFile::writeBool(const std::string& section, const std::string& key, bool v) {
    writeString(section, key, v ? "1" : "0");
}

void ProfileFile::writeFloat(const std::string& section, const std::string& key, double v) {
    writeString(section, key, generalNumber(v));
}

// ---------------------------------------------------------------------------

ProfileFile& TConfigFile_Base::file() const {
    return FOwner.file();
}

namespace {
const std::string kRestaurante = "RESTAURANTE";
const std::string kServidorMobile = "SERVIDOR_MOBILE";
}  // namespace

std::string TConfigFile_Conexao::Ip() const {
    return file().readString(FSessao, "ip", "localhost");
}
int32_t TConfigFile_Conexao::Porta() const {
    return file().readInteger(FSessao, "porta", 3050);
}
std::string TConfigFile_Conexao::Caminho() const {
    return trim(file().readString(FSessao, "caminho", ""));
}
std::string TConfigFile_Conexao::Usuario() const {
    return file().readString(FSessao, "usuario", "sysdba");
}
std::string TConfigFile_Conexao::Senha() const {
    return file().readString(FSessao, "senha", "vintrozal");
}
void TConfigFile_Conexao::SetIp(const std::string& v) {
    file().writeString(FSessao, "Ip", v);
}
void TConfigFile_Conexao::SetPorta(int32_t v) {
    file().writeInteger(FSessao, "Porta", v);
}
void TConfigFile_Conexao::SetCaminho(const std::string& v) {
    file().writeString(FSessao, "Caminho", v);
}
std::string TConfigFile_Conexao::GetStringConexao() const {
    std::string ip = Ip();
    int32_t porta = Porta();
    return ip + "/" + std::to_string(porta) + ":" + Caminho();
}

#define TMS_TEXT_KEY(Getter, Setter, Key, Def)                   \
    std::string TConfigFile_Restaurante::Getter() const {        \
        return file().readString(kRestaurante, Key, Def);        \
    }                                                            \
    void TConfigFile_Restaurante::Setter(const std::string& v) { \
        file().writeString(kRestaurante, Key, v);                \
    }
#define TMS_INT_KEY(Getter, Setter, Key, Def)              \
    int32_t TConfigFile_Restaurante::Getter() const {      \
        return file().readInteger(kRestaurante, Key, Def); \
    }                                                      \
    void TConfigFile_Restaurante::Setter(int32_t v) {      \
        file().writeInteger(kRestaurante, Key, v);         \
    }
#define TMS_BOOL_KEY(Getter, Setter, Key)                 \
    bool TConfigFile_Restaurante::Getter() const {        \
        return file().readBool(kRestaurante, Key, false); \
    }                                                     \
    void TConfigFile_Restaurante::Setter(bool v) {        \
        file().writeBool(kRestaurante, Key, v);           \
    }

TMS_TEXT_KEY(impressora1, Setimpressora1, "Impressora1", "")
TMS_TEXT_KEY(impressora2, Setimpressora2, "Impressora2", "")
TMS_TEXT_KEY(impressora3, Setimpressora3, "Impressora3", "")
TMS_TEXT_KEY(impressoraPrevia, SetimpressoraPrevia, "ImpressoraPrevia", "")
TMS_TEXT_KEY(ModeloCozinha, SetModeloCozinha, "ModeloCozinha", "1-Padrão")
TMS_INT_KEY(LarguraBobina, SetLarguraBobina, "LarguraBobina", 80)
TMS_INT_KEY(QuantidadeMesas, SetQuantidadeMesas, "QuantidadeMesas", 50)
TMS_INT_KEY(ComandaInicial, SetComandaInicial, "ComandaInicial", 1)
TMS_INT_KEY(ComandaFinal, SetComandaFinal, "ComandaFinal", 100)
TMS_INT_KEY(TempoImpressora, SetTempoImpressora, "TempoImpressora", 15)
TMS_BOOL_KEY(UsarMesas, SetUsarMesas, "UsarMesas")
TMS_BOOL_KEY(PesquisaDescricao, SetPesquisaDescricao, "PesquisaDescricao")
TMS_BOOL_KEY(AgruparItensPedido, SetAgruparItensPedido, "AgruparItensPedido")

int32_t TConfigFile_Restaurante::ValidadeTicket() const {
    auto v = file().readString(kRestaurante, "ValidadeTicket");
    if (!v || trimView(*v).empty()) return 30;
    return parseIntOrHex(*v).value_or(0);
}
void TConfigFile_Restaurante::SetValidadeTicket(int32_t v) {
    file().writeInteger(kRestaurante, "ValidadeTicket", v);
}
std::string TConfigFile_Restaurante::ReservaImpressora(int n) const {
    return trim(file().readString(kRestaurante, "ReservaImpressora" + std::to_string(n), ""));
}
void TConfigFile_Restaurante::SetReservaImpressora(int n, const std::string& v) {
    file().writeString(kRestaurante, "ReservaImpressora" + std::to_string(n), v);
}

double TConfigFile_Restaurante::MargemLeft() const {
    return file().readFloat(kRestaurante, "margemleft", 0);
}
void TConfigFile_Restaurante::SetMargemLeft(double v) {
    file().writeFloat(kRestaurante, "margemleft", v);
}

int32_t TConfiGile_ServidorMobile::Porta() const {
    return file().readInteger(kServidorMobile, "Porta", 8080);
}
int32_t TConfiGile_ServidorMobile::Empresa() const {
    return file().readInteger(kServidorMobile, "empresa", 1);
}
void TConfiGile_ServidorMobile::SetPorta(int32_t v) {
    file().writeInteger(kServidorMobile, "Porta", v);
}
void TConfiGile_ServidorMobile::SetEmpresa(int32_t v) {
    file().writeInteger(kServidorMobile, "empresa", v);
}
std::string TConfiGile_ServidorMobile::Usuario() const {
    return file().readString(kServidorMobile, "Usuario", "TovakMobile");
}
std::string TConfiGile_ServidorMobile::Senha() const {
    return file().readString(kServidorMobile, "Senha", "Rw7pLx2NcZq4VbTs9K");
}
uint16_t TConfiGile_ServidorMobile::ChaveSenha() const {
    return static_cast<uint16_t>(file().readInteger(kServidorMobile, "ChaveSenha", 981));
}
uint16_t TConfiGile_ServidorMobile::MultiplicadorSenha() const {
    return static_cast<uint16_t>(file().readInteger(kServidorMobile, "MultiplicadorSenha", 12674));
}
uint16_t TConfiGile_ServidorMobile::IncrementoSenha() const {
    return static_cast<uint16_t>(file().readInteger(kServidorMobile, "IncrementoSenha", 35891));
}

TConfigFile::TConfigFile(const std::filesystem::path& AFileName)
    : file_(AFileName),
      FRestaurante(*this),
      FServidorMobile(*this),
      FConexaoLocal(*this, "CONEXAO_LOCAL") {}

std::filesystem::path TConfigFile::defaultFileName() {
    auto exe = executablePath();
    return exe.parent_path() / (exe.stem().string() + ".INI");
}

}  // namespace tms
