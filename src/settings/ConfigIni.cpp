#include "settings/ConfigIni.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Errors.h"
#include "base/Platform.h"
#include "base/Regional.h"
#include "base/Text.h"
#include "settings/SettingRules.h"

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

// Key of a "key=value" line, or nothing. A line that begins with ';' or '#' is a
// comment in every section (the package's template shows its examples so).
std::optional<std::string> keyOf(const std::string& line) {
    std::string_view v = trimView(line);
    if (!v.empty() && (v.front() == ';' || v.front() == '#')) return std::nullopt;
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
        throw FileError("Não foi possível gravar o arquivo de configurações \"" + file.string() +
                        "\": " + ec.message());
}

uint64_t nextGeneration() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

}  // namespace

// The file as parsed once: its lines (kept to write it back alike) and each key's
// value by upper-case "SECTION\nKEY". As the profile rules say, the first section of a
// name and the first key of a name within it count.
struct ProfileFile::Snapshot {
    std::optional<FileStamp> stamp;  // nothing: no file
    const uint64_t generation = nextGeneration();
    std::unordered_map<std::string, std::string> values;
    // The keys as spelled, in the file's order: (section upper-cased, key, value).
    std::vector<std::tuple<std::string, std::string, std::string>> ordered;

    Snapshot(std::optional<FileStamp> s, const ProfileText& t) : stamp(s) {
        std::unordered_set<std::string> sections;
        std::optional<std::string> section;  // nothing: before the first or a repeated one
        for (const auto& line : t.lines) {
            if (auto name = sectionOf(line)) {
                std::string upper = upperAscii(*name);
                section.reset();
                if (sections.insert(upper).second) section = upper + '\n';
            } else if (section) {
                if (auto k = keyOf(line))
                    if (values.emplace(*section + upperAscii(*k), valueOf(line)).second)
                        ordered.emplace_back(section->substr(0, section->size() - 1), *k,
                                             valueOf(line));
            }
        }
    }
    std::optional<std::string> find(const std::string& section, const std::string& key) const {
        auto it = values.find(upperAscii(section) + '\n' + upperAscii(key));
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

// Tells whether another program is writing the settings file: from its first change
// until it closes the file (inotify on the file itself, moved to the new file when it
// is replaced). A watch just set on a file knows nothing of a write already under
// way: until the file has been read once under it, the file's age decides instead.
class ProfileFile::WriteWatch {
  public:
    WriteWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~WriteWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    // Watches the file whose inode is given; false when it cannot be watched.
    bool follow(const std::filesystem::path& file, uint64_t inode) {
        if (fd_ < 0) return false;
        if (wd_ >= 0 && inode_ == inode) return true;
        if (wd_ >= 0) ::inotify_rm_watch(fd_, wd_);
        wd_ = ::inotify_add_watch(fd_, file.c_str(),
                                  IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF);
        drain();  // what is left is of the file before
        inode_ = inode;
        writing_ = false;
        known_ = false;
        return wd_ >= 0;
    }
    // Takes in what happened since the last look; true when the file was written.
    bool drain() {
        bool written = false;
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + e->len;
                if (e->wd != wd_) continue;  // a watch dropped before
                if (e->mask & IN_MODIFY) writing_ = written = true;
                if (e->mask & IN_CLOSE_WRITE) writing_ = false, written = true;
                if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) wd_ = -1;
            }
        }
        return written;
    }
    // Whether the watch can tell, and if so whether a writer has the file open.
    bool knows() const { return wd_ >= 0 && known_; }
    bool writing() const { return writing_; }
    void learned() { known_ = wd_ >= 0; }

  private:
    int fd_;
    int wd_ = -1;
    uint64_t inode_ = 0;
    bool writing_ = false;
    bool known_ = false;
};

ProfileFile::ProfileFile(std::filesystem::path file)
    : file_(std::move(file)), watch_(std::make_unique<WriteWatch>()) {}
ProfileFile::~ProfileFile() = default;

thread_local ProfileFile::Pinned ProfileFile::pinned_;

ProfileFile::Pin::Pin(const ProfileFile& file)
    : outerFile_(pinned_.file), outerSnapshot_(pinned_.snapshot) {
    auto snapshot = file.current();
    pinned_ = {&file, std::move(snapshot)};
}

ProfileFile::Pin::~Pin() {
    pinned_ = {outerFile_, std::move(outerSnapshot_)};
}

std::shared_ptr<const ProfileFile::Snapshot> ProfileFile::current() const {
    if (pinned_.file == this) return pinned_.snapshot;
    auto now = fileStamp(file_);
    {
        std::shared_lock lock(mutex_);
        if (snapshot_ && snapshot_->stamp == now && settled_) return snapshot_;
    }
    std::lock_guard lock(mutex_);
    return reload();
}

std::shared_ptr<const ProfileFile::Snapshot> ProfileFile::reload() const {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + kMaxWait;
    for (;;) {
        auto stamp = fileStamp(file_);
        if (!stamp) {
            unsettledSince_.reset();
            settled_ = true;
            if (!snapshot_ || snapshot_->stamp)
                snapshot_ = std::make_shared<const Snapshot>(std::nullopt, ProfileText{});
            return snapshot_;  // no file: every key is absent
        }
        bool watched = watch_->follow(file_, stamp->inode);
        bool written = watched && watch_->drain();
        // File times are coarse (a few milliseconds): a file changed in the last second
        // could change again with the same stamp, so until then a snapshot is checked
        // against the watch, or (unwatched) read again once the second has passed.
        // (A time in the future is a clock that moved, not a writer at work.)
        auto age = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()) -
                   nanoseconds(stamp->modifiedNs);
        bool future = age < -seconds(1);
        bool young = age < seconds(1) && !future;
        if (snapshot_ && snapshot_->stamp == stamp && !written && (!young || watch_->knows())) {
            settled_ = !young;
            return snapshot_;
        }
        // A changed file is taken when no one is writing it (or, unwatched, once it has
        // stood unchanged for kSettle), and only if it did not change while read. A
        // truncation shows its new size before its time and its notice: a file found
        // empty where it was not is taken only once it stayed so for kSettle.
        auto steadyNow = steady_clock::now();
        bool emptied = stamp->size == 0 && snapshot_ && snapshot_->stamp &&
                       snapshot_->stamp->size > 0 &&
                       (!unsettledSince_ || steadyNow - *unsettledSince_ < kSettle);
        bool busy = emptied || (watch_->knows() ? watch_->writing() : age < kSettle && !future);
        if (!busy) {
            ProfileText text = load(file_);
            if (fileStamp(file_) == stamp && !(watched && watch_->drain() && watch_->writing())) {
                unsettledSince_.reset();
                watch_->learned();
                settled_ = !young;
                snapshot_ = std::make_shared<const Snapshot>(stamp, text);
                ++loads_;
                return snapshot_;
            }
        }
        if (!unsettledSince_) unsettledSince_ = steadyNow;
        // A file that stays open for writing (or a read that waited its share) keeps
        // the last complete snapshot; with none yet, the file is taken as it is.
        if (steadyNow >= deadline || steadyNow - *unsettledSince_ >= kMaxWait) {
            if (snapshot_) return snapshot_;
            snapshot_ = std::make_shared<const Snapshot>(stamp, load(file_));
            ++loads_;
            return snapshot_;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

uint64_t ProfileFile::generation() const {
    return current()->generation;
}

uint64_t ProfileFile::loads() const {
    std::shared_lock lock(mutex_);
    return loads_;
}

std::optional<std::string> ProfileFile::readString(const std::string& section,
                                                   const std::string& key) const {
    return current()->find(section, key);
}

std::vector<std::pair<std::string, std::string>> ProfileFile::readSection(
    const std::string& section) const {
    auto snap = current();
    std::string upper = upperAscii(section);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [s, k, v] : snap->ordered)
        if (s == upper) out.emplace_back(k, v);
    return out;
}

void ProfileFile::writeString(const std::string& section, const std::string& key,
                              const std::string& value) {
    std::lock_guard lock(mutex_);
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
    // What was just written is complete: it is the snapshot, and the watch moves to it.
    auto stamp = fileStamp(file_);
    snapshot_ = std::make_shared<const Snapshot>(stamp, t);
    settled_ = false;
    if (stamp && watch_->follow(file_, stamp->inode)) watch_->learned();
    if (pinned_.file == this) pinned_.snapshot = snapshot_;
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
    NumberRule rule = setting::ConexaoPorta;
    rule.section = FSessao;
    return readRule(file(), rule);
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
int32_t TConfigFile_Conexao::Conexoes() const {
    NumberRule rule = setting::Conexoes;
    rule.section = FSessao;
    return readRule(file(), rule);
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
#define TMS_INT_KEY(Getter, Setter)                                             \
    int32_t TConfigFile_Restaurante::Getter() const {                           \
        return readRule(file(), setting::Getter);                               \
    }                                                                           \
    void TConfigFile_Restaurante::Setter(int32_t v) {                           \
        file().writeInteger(kRestaurante, std::string(setting::Getter.key), v); \
    }
#define TMS_BOOL_KEY(Getter, Setter)                                         \
    bool TConfigFile_Restaurante::Getter() const {                           \
        return readRule(file(), setting::Getter) != 0;                       \
    }                                                                        \
    void TConfigFile_Restaurante::Setter(bool v) {                           \
        file().writeBool(kRestaurante, std::string(setting::Getter.key), v); \
    }

TMS_TEXT_KEY(impressora1, Setimpressora1, "Impressora1", "")
TMS_TEXT_KEY(impressora2, Setimpressora2, "Impressora2", "")
TMS_TEXT_KEY(impressora3, Setimpressora3, "Impressora3", "")
TMS_TEXT_KEY(impressoraPrevia, SetimpressoraPrevia, "ImpressoraPrevia", "")
TMS_TEXT_KEY(ModeloCozinha, SetModeloCozinha, "ModeloCozinha", "1-Padrão")
TMS_INT_KEY(LarguraBobina, SetLarguraBobina)
TMS_INT_KEY(QuantidadeMesas, SetQuantidadeMesas)
TMS_INT_KEY(ComandaInicial, SetComandaInicial)
TMS_INT_KEY(ComandaFinal, SetComandaFinal)
TMS_INT_KEY(TempoImpressora, SetTempoImpressora)
TMS_INT_KEY(ValidadeTicket, SetValidadeTicket)
TMS_BOOL_KEY(UsarMesas, SetUsarMesas)
TMS_BOOL_KEY(PesquisaDescricao, SetPesquisaDescricao)
TMS_BOOL_KEY(AgruparItensPedido, SetAgruparItensPedido)
std::string TConfigFile_Restaurante::ReservaImpressora(int n) const {
    return trim(file().readString(kRestaurante, "ReservaImpressora" + std::to_string(n), ""));
}
void TConfigFile_Restaurante::SetReservaImpressora(int n, const std::string& v) {
    file().writeString(kRestaurante, "ReservaImpressora" + std::to_string(n), v);
}

int32_t TConfigFile_Restaurante::TelaAtencao() const {
    return readRule(file(), setting::TelaAtencao);
}
int32_t TConfigFile_Restaurante::TelaAtraso() const {
    return readRule(file(), setting::TelaAtraso);
}
int32_t TConfigFile_Restaurante::TelaExpira() const {
    return readRule(file(), setting::TelaExpira);
}
int32_t TConfigFile_Restaurante::TelaSemConexao() const {
    return readRule(file(), setting::TelaSemConexao);
}

double TConfigFile_Restaurante::MargemLeft() const {
    return readRuleDecimal(file(), setting::MargemLeft);
}
void TConfigFile_Restaurante::SetMargemLeft(double v) {
    file().writeFloat(kRestaurante, "margemleft", v);
}

int32_t TConfiGile_ServidorMobile::Porta() const {
    return readRule(file(), setting::Porta);
}
int32_t TConfiGile_ServidorMobile::Empresa() const {
    return readRule(file(), setting::Empresa);
}
int32_t TConfiGile_ServidorMobile::DiasLog() const {
    return readRule(file(), setting::DiasLog);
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

std::string TConfiGile_ServidorMobile::RedesPermitidas() const {
    return file().readString(kServidorMobile, "RedesPermitidas", "");
}
std::string TConfiGile_ServidorMobile::ChaveTelas() const {
    return file().readString(kServidorMobile, "ChaveTelas", "");
}
void TConfiGile_ServidorMobile::SetChaveTelas(const std::string& v) {
    file().writeString(kServidorMobile, "ChaveTelas", v);
}
int32_t TConfiGile_ServidorMobile::TempoEventos() const {
    return readRule(file(), setting::TempoEventos);
}

int32_t TConfiGile_ServidorMobile::PortaHTTPS() const {
    return readRule(file(), setting::PortaHTTPS);
}

namespace {
// A file named by a setting, found from the folder that really holds the settings file
// (a packaged install links the settings file into /etc).
std::filesystem::path besideSettings(const std::filesystem::path& settings,
                                     const std::string& value, const std::string& fallback) {
    std::filesystem::path p = value.empty() ? fallback : value;
    if (p.is_absolute()) return p;
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(settings, ec);
    return (ec ? settings : real).parent_path() / p;
}
}  // namespace

std::filesystem::path TConfiGile_ServidorMobile::Certificado() const {
    return besideSettings(file().fileName(), file().readString(kServidorMobile, "Certificado", ""),
                          "TovakMobileServer.crt");
}
std::filesystem::path TConfiGile_ServidorMobile::ChavePrivada() const {
    return besideSettings(file().fileName(), file().readString(kServidorMobile, "ChavePrivada", ""),
                          "TovakMobileServer.key");
}

TConfigFile::TConfigFile(const std::filesystem::path& AFileName)
    : file_(AFileName),
      FRestaurante(*this),
      FServidorMobile(*this),
      FConexaoLocal(*this, "CONEXAO_LOCAL") {}

std::vector<Station> TConfigFile::Telas() {
    return stations("TELAS");
}

std::vector<Station> TConfigFile::stations(const std::string& section) {
    std::vector<Station> out;
    // Only a station of [TELAS] has a paper fallback, never a pass.
    std::vector<std::pair<std::string, std::string>> fallbacks;
    if (section == "TELAS") fallbacks = file_.readSection("TELAS_RESERVA");
    for (auto& [key, value] : file_.readSection(section)) {
        Station st;
        st.name = trim(key);
        std::string_view rest = value;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string one = trim(rest.substr(0, comma));
            if (!one.empty()) st.sources.push_back(std::move(one));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
        for (const auto& [station, queue] : fallbacks)
            if (equalsNoCase(trim(station), st.name)) st.fallback = trim(queue);
        if (!st.name.empty() && !st.sources.empty()) out.push_back(std::move(st));
    }
    return out;
}

std::vector<std::string> TConfigFile::stationSettingLines() {
    ProfileFile::Pin pin(file_);
    const std::vector<Station> stations = Telas();
    auto known = [&stations](const std::string& name) {
        return std::any_of(stations.begin(), stations.end(),
                           [&](const Station& s) { return equalsNoCase(s.name, name); });
    };
    std::vector<std::string> out;
    for (const auto& [key, value] : file_.readSection("TELAS_RESERVA")) {
        std::string station = trim(key), queue = trim(value);
        if (station.empty() || queue.empty() || known(station)) continue;
        out.push_back("[TELAS_RESERVA] " + station + "=" + queue + ": \"" + station +
                      "\" não é estação de [TELAS]; nada é impresso em \"" + queue +
                      "\" por ela. Confira o nome da estação.");
    }
    for (const auto& pass : TelasPasse()) {
        if (known(pass.name)) continue;  // a station of [TELAS] is that station, no pass
        std::string list;
        for (const auto& f : pass.sources) list += (list.empty() ? "" : ",") + f;
        for (const auto& f : pass.sources)
            if (!known(f))
                out.push_back("[TELAS_PASSE] " + pass.name + "=" + list + ": \"" + f +
                              "\" não é estação de [TELAS]; o passe \"" + pass.name +
                              "\" não mostra pedidos dela. Confira o nome da estação.");
    }
    return out;
}

std::filesystem::path TConfigFile::defaultFileName() {
    auto exe = executablePath();
    return exe.parent_path() / (exe.stem().string() + ".INI");
}

}  // namespace tms
