#pragma once
// The settings file: a profile (INI) file next to the executable, read and written
// one key at a time. No value outlives a change of the file: every read sees the file
// as it is now (under a `Pin`: as it was when the pin was made). The file is parsed
// once into an immutable snapshot, which every read uses while the file's identity,
// size and modification time are unchanged (one `stat` a read, or a pin). A changed
// file is parsed again only when no one is writing it: a file caught in the middle of
// a rewrite in place (an editor that truncates, then writes) is never taken, the read
// waits until the writer has closed it (inotify tells; where it cannot, until the
// file has stood unchanged for `kSettle`).
// All classes here are safe to share between threads.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace tms {

// The profile-file rules: section and key names match without regard to case, a line
// that begins with ';' or '#' is a comment (kept when the file is rewritten), a
// write replaces an existing key in place or adds it (creating section and file),
// a missing file, section or key reads as absent. The file is read as UTF-8, or as
// Latin-1 when it is not valid UTF-8, and keeps its encoding, BOM and line ends.
class ProfileFile {
  public:
    explicit ProfileFile(std::filesystem::path file);
    ~ProfileFile();

    // Unwatched, a changed file is parsed once it has been unchanged this long. A read
    // waits for a writer at most `kMaxWait`, then keeps the last complete snapshot.
    static constexpr std::chrono::milliseconds kSettle{200};
    static constexpr std::chrono::milliseconds kMaxWait{1000};
    ProfileFile(const ProfileFile&) = delete;
    ProfileFile& operator=(const ProfileFile&) = delete;

    const std::filesystem::path& fileName() const { return file_; }
    // The stored value (blanks around it removed), or nothing when absent.
    std::optional<std::string> readString(const std::string& section, const std::string& key) const;
    // Every key of a section with its value (blanks removed), in the file's order, each
    // name as the file spells it; a repeated key counts once, as readString sees it.
    std::vector<std::pair<std::string, std::string>> readSection(const std::string& section) const;
    // Throws FileError naming the file when it cannot be written; the file is then
    // unchanged. A symlinked file stays a link (its target is written) and keeps its
    // mode and owner; a half-written file is never left behind.
    void writeString(const std::string& section, const std::string& key, const std::string& value);

    std::string readString(const std::string& section, const std::string& key,
                           const std::string& def) const;
    int32_t readInteger(const std::string& section, const std::string& key, int32_t def) const;
    bool readBool(const std::string& section, const std::string& key, bool def) const;
    double readFloat(const std::string& section, const std::string& key, double def) const;
    void writeInteger(const std::string& section, const std::string& key, int32_t v);
    void writeBool(const std::string& section, const std::string& key, bool v);
    void writeFloat(const std::string& section, const std::string& key, double v);

    // How many times the file has been read and parsed (a changed file once).
    uint64_t loads() const;
    // Changes whenever what the reads see may have changed: a value derived from the
    // file stays true while this stays the same (under a pin it costs no look).
    uint64_t generation() const;

  private:
    struct Snapshot;

  public:
    // While a pin lives, its thread reads the file as it was when the pin was made: a
    // call pinned at its start sees one consistent file throughout, for one look at the
    // file in place of one a key. A write on the pinning thread moves the pin to what
    // it wrote. Pins nest (an inner pin of the same file keeps the outer one's view).
    class Pin {
      public:
        explicit Pin(const ProfileFile& file);
        ~Pin();
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;

      private:
        const ProfileFile* outerFile_;  // the pin this one stands in for while it lives
        std::shared_ptr<const Snapshot> outerSnapshot_;
    };

  private:
    class WriteWatch;
    struct Pinned {
        const ProfileFile* file = nullptr;
        std::shared_ptr<const Snapshot> snapshot;
    };
    static thread_local Pinned pinned_;  // this thread's pin, if any
    // The snapshot of the file as it is now, parsing it again when it changed.
    std::shared_ptr<const Snapshot> current() const;
    std::shared_ptr<const Snapshot> reload() const;  // with mutex_ held alone

    std::filesystem::path file_;
    mutable std::shared_mutex mutex_;  // readers share it; a reload or a write has it alone
    mutable std::shared_ptr<const Snapshot> snapshot_;
    // The snapshot's stamp is a sure sign of its content (its file time is over a
    // second old; before that a second change could leave the same stamp).
    mutable bool settled_ = false;
    std::unique_ptr<WriteWatch> watch_;
    // Since when a changed file has not settled: past `kMaxWait` reads stop waiting.
    mutable std::optional<std::chrono::steady_clock::time_point> unsettledSince_;
    mutable uint64_t loads_ = 0;
};

class TConfigFile;

class TConfigFile_Base {
  public:
    explicit TConfigFile_Base(TConfigFile& AOwner) : FOwner(AOwner) {}

  protected:
    ProfileFile& file() const;
    TConfigFile& FOwner;  // not owned
};

// A database connection section (CONEXAO_LOCAL).
class TConfigFile_Conexao : public TConfigFile_Base {
  public:
    TConfigFile_Conexao(TConfigFile& AOwner, std::string ASessao)
        : TConfigFile_Base(AOwner), FSessao(std::move(ASessao)) {}
    std::string Ip() const;
    int32_t Porta() const;
    std::string Caminho() const;  // trimmed
    // Database login (built into earlier versions; never logged or shown).
    std::string Usuario() const;
    std::string Senha() const;
    // Database connections the calls and the printing share (4; at least 1).
    int32_t Conexoes() const;
    void SetIp(const std::string& v);
    void SetPorta(int32_t v);
    void SetCaminho(const std::string& v);
    // "host/port:path", each read in that order.
    std::string GetStringConexao() const;

  private:
    std::string FSessao;
};

class TConfigFile_Restaurante : public TConfigFile_Base {
  public:
    using TConfigFile_Base::TConfigFile_Base;
    std::string impressora1() const;
    std::string impressora2() const;
    std::string impressora3() const;
    std::string impressoraPrevia() const;
    double MargemLeft() const;
    std::string ModeloCozinha() const;
    int32_t LarguraBobina() const;
    int32_t QuantidadeMesas() const;
    int32_t ComandaInicial() const;
    int32_t ComandaFinal() const;
    bool UsarMesas() const;
    bool PesquisaDescricao() const;
    bool AgruparItensPedido() const;
    // Minutes a kitchen ticket may wait for its printer before it is dropped (30; also
    // when the text is not a positive number).
    int32_t ValidadeTicket() const;
    // Seconds a ticket's job may take to print before its printer counts as down (15).
    int32_t TempoImpressora() const;
    void SetTempoImpressora(int32_t v);
    // The backup queue of printer number `n` (1 to 3), "" for none.
    std::string ReservaImpressora(int n) const;
    // Minutes after which a ticket's card on a kitchen screen turns amber, then red
    // (10 and 20; a value that is not a positive number reads as the default).
    int32_t TelaAtencao() const;
    int32_t TelaAtraso() const;
    // Hours after which a ticket left open on a kitchen screen is closed by itself (12;
    // a value that is not a positive number reads as the default).
    int32_t TelaExpira() const;
    // Seconds a station with a paper fallback ([TELAS_RESERVA]) may go without a
    // connected screen before its new tickets also print there (60; 0: never).
    int32_t TelaSemConexao() const;
    void SetReservaImpressora(int n, const std::string& v);
    void SetValidadeTicket(int32_t v);
    void Setimpressora1(const std::string& v);
    void Setimpressora2(const std::string& v);
    void Setimpressora3(const std::string& v);
    void SetimpressoraPrevia(const std::string& v);
    void SetMargemLeft(double v);
    void SetModeloCozinha(const std::string& v);
    void SetLarguraBobina(int32_t v);
    void SetQuantidadeMesas(int32_t v);
    void SetComandaInicial(int32_t v);
    void SetComandaFinal(int32_t v);
    void SetUsarMesas(bool v);
    void SetPesquisaDescricao(bool v);
    void SetAgruparItensPedido(bool v);
};

class TConfiGile_ServidorMobile : public TConfigFile_Base {
  public:
    using TConfigFile_Base::TConfigFile_Base;
    int32_t Porta() const;
    int32_t Empresa() const;
    void SetPorta(int32_t v);
    void SetEmpresa(int32_t v);
    // Days the daily logs are kept (90; a value that is not a positive number reads
    // as the default).
    int32_t DiasLog() const;
    // HTTP credentials of the app and the password unscrambling constants
    // (built into earlier versions; never logged or shown).
    std::string Usuario() const;
    std::string Senha() const;
    uint16_t ChaveSenha() const;
    uint16_t MultiplicadorSenha() const;
    uint16_t IncrementoSenha() const;

    // Who may connect: comma-separated addresses and CIDR ranges; empty: loopback and
    // the private ranges (see service/NetworkGuard.h).
    std::string RedesPermitidas() const;
    // The HTTPS port; 0 (empty or absent): no HTTPS.
    int32_t PortaHTTPS() const;
    // The PEM files of the HTTPS certificate (with its chain) and of its private key.
    // Empty: TovakMobileServer.crt and TovakMobileServer.key in the folder of the
    // settings file (links followed); a relative path is taken from that folder too.
    std::filesystem::path Certificado() const;
    std::filesystem::path ChavePrivada() const;
    // The key a kitchen screen presents (never logged or shown but in the settings
    // dialog); empty: the screens are off.
    std::string ChaveTelas() const;
    void SetChaveTelas(const std::string& v);
    // Seconds a screen's event stream stays open before the server closes it and the
    // screen reconnects, resuming where it was (3600; at least 1): a changed key
    // shuts out the old links within that time, and no proxy holds a stream forever.
    int32_t TempoEventos() const;
};

// One kitchen station of [TELAS]: its name (the key) and the print queues whose
// tickets it shows (the value, separated by commas, blanks removed).
struct Station {
    std::string name;
    std::vector<std::string> sources;
    // [TELAS_RESERVA]: the print queue its tickets also go to while no screen of it is
    // connected ("" none).
    std::string fallback = {};
};

// The settings object. Safe to share between threads.
class TConfigFile {
  public:
    explicit TConfigFile(const std::filesystem::path& AFileName);
    TConfigFile(const TConfigFile&) = delete;
    TConfigFile& operator=(const TConfigFile&) = delete;

    TConfigFile_Conexao& ConexaoLocal() { return FConexaoLocal; }
    TConfigFile_Restaurante& Restaurante() { return FRestaurante; }
    TConfiGile_ServidorMobile& ServidorMobile() { return FServidorMobile; }
    ProfileFile& file() { return file_; }
    // [ESCPOS]: the paper width in millimetres set for a thermal printer's queue (the
    // queue name matches the key without regard to case); 0 when the queue is not listed.
    int32_t EscPosLargura(const std::string& queue) {
        return queue.empty() ? 0 : file_.readInteger("ESCPOS", queue, 0);
    }

    // [TELAS]: the kitchen stations in the file's order (keys without a queue left out).
    std::vector<Station> Telas();
    // [TELAS_PASSE]: the pass screens, each with the stations it follows (the value,
    // separated by commas, blanks removed), in the file's order.
    std::vector<Station> TelasPasse() { return stations("TELAS_PASSE"); }
    // What the person setting up is told of those sections, one line each: a paper
    // fallback ([TELAS_RESERVA]) for a name that is no station of [TELAS], and a pass
    // that follows one.
    std::vector<std::string> stationSettingLines();

    // The executable's folder and name with ".INI" in place of its extension.
    static std::filesystem::path defaultFileName();

  private:
    std::vector<Station> stations(const std::string& section);
    ProfileFile file_;
    TConfigFile_Restaurante FRestaurante;
    TConfiGile_ServidorMobile FServidorMobile;
    TConfigFile_Conexao FConexaoLocal;
};

}  // namespace tms
