#include "settings/ConfigIni.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/Errors.h"
#include "base/Regional.h"
#include "settings/DirectPrinters.h"
#include "settings/SettingRules.h"
#include "support/TestSupport.h"

using namespace tms;
using tms::test::readFile;
using tms::test::TempDir;
using tms::test::writeFile;

class ConfigIniTest : public ::testing::Test {
  protected:
    void SetUp() override { setRegionalSettings({',', "."}); }
    TempDir dir;
    std::filesystem::path ini = dir.path() / "TovakMobileServer.INI";
};

TEST_F(ConfigIniTest, NoFileGivesEveryDefault) {
    TConfigFile cfg(ini);
    EXPECT_EQ(cfg.ConexaoLocal().GetStringConexao(), "localhost/3050:");
    EXPECT_EQ(cfg.ServidorMobile().Porta(), 8080);
    EXPECT_EQ(cfg.ServidorMobile().Empresa(), 1);
    auto& r = cfg.Restaurante();
    EXPECT_EQ(r.ModeloCozinha(), "1-Padrão");
    EXPECT_EQ(r.LarguraBobina(), 80);
    EXPECT_EQ(r.QuantidadeMesas(), 50);
    EXPECT_EQ(r.ComandaInicial(), 1);
    EXPECT_EQ(r.ComandaFinal(), 100);
    EXPECT_FALSE(r.UsarMesas());
    EXPECT_FALSE(r.PesquisaDescricao());
    EXPECT_FALSE(r.AgruparItensPedido());
    EXPECT_EQ(r.MargemLeft(), 0);
    EXPECT_EQ(r.impressora1() + r.impressora2() + r.impressora3() + r.impressoraPrevia(), "");
    EXPECT_EQ(cfg.ConexaoLocal().Usuario(), "sysdba");
    EXPECT_EQ(cfg.ConexaoLocal().Senha(), "vintrozal");
    EXPECT_EQ(cfg.ServidorMobile().Usuario(), "TovakMobile");
    EXPECT_EQ(cfg.ServidorMobile().Senha(), "Rw7pLx2NcZq4VbTs9K");
    EXPECT_EQ(cfg.ServidorMobile().ChaveSenha(), 981);
    EXPECT_EQ(cfg.ServidorMobile().MultiplicadorSenha(), 12674);
    EXPECT_EQ(cfg.ServidorMobile().IncrementoSenha(), 35891);
    EXPECT_EQ(cfg.ServidorMobile().RedesPermitidas(), "");
    EXPECT_EQ(cfg.ServidorMobile().PortaHTTPS(), 0);
    EXPECT_EQ(cfg.ServidorMobile().ChaveTelas(), "");
    EXPECT_EQ(cfg.ServidorMobile().TempoEventos(), 3600);
    EXPECT_EQ(r.TelaAtencao(), 10);
    EXPECT_EQ(r.TelaAtraso(), 20);
    EXPECT_TRUE(cfg.Telas().empty());
    EXPECT_FALSE(std::filesystem::exists(ini));  // reading never creates the file
}

// The HTTPS files: empty names the files beside the settings file, in the folder that
// really holds it when the settings file is a link (as a packaged install has it).
TEST_F(ConfigIniTest, CertificateFilesAreFoundFromTheRealSettingsFolder) {
    std::filesystem::create_directory(dir.path() / "etc");
    std::filesystem::create_directory(dir.path() / "opt");
    auto real = std::filesystem::canonical(dir.path()) / "etc";
    struct Case {
        const char* lines;
        std::filesystem::path certificate, key;
    };
    const Case cases[] = {
        {"", real / "TovakMobileServer.crt", real / "TovakMobileServer.key"},
        {"PortaHTTPS=\nCertificado=\nChavePrivada=\n", real / "TovakMobileServer.crt",
         real / "TovakMobileServer.key"},
        {"Certificado=tls/a.pem\nChavePrivada=tls/a.key\n", real / "tls/a.pem", real / "tls/a.key"},
        {"Certificado=/srv/a.pem\nChavePrivada=/srv/a.key\n", "/srv/a.pem", "/srv/a.key"},
    };
    auto link = dir.path() / "opt" / "TovakMobileServer.INI";
    std::filesystem::create_symlink(real / "TovakMobileServer.INI", link);
    for (const auto& c : cases) {
        writeFile(real / "TovakMobileServer.INI", std::string("[SERVIDOR_MOBILE]\n") + c.lines);
        TConfigFile cfg(link);
        EXPECT_EQ(cfg.ServidorMobile().Certificado(), c.certificate) << c.lines;
        EXPECT_EQ(cfg.ServidorMobile().ChavePrivada(), c.key) << c.lines;
        EXPECT_EQ(cfg.ServidorMobile().PortaHTTPS(), 0);
    }
}

// [TELAS]: one station per key in the file's order, its queues split at commas and
// trimmed; a key without a queue, or repeated, is no second station.
TEST_F(ConfigIniTest, StationsOfTheKitchenScreens) {
    writeFile(ini,
              "[telas]\nCozinha = Cozinha\nGrelha=TelaGrelha, Churrasco ,\nVazia=\n"
              "cozinha=Outra\n[RESTAURANTE]\nTelaAtencao=7\nTelaAtraso=x\n"
              "[SERVIDOR_MOBILE]\nChaveTelas= s3gr3do \nTempoEventos=0\n");
    TConfigFile cfg(ini);
    auto st = cfg.Telas();
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].name, "Cozinha");
    EXPECT_EQ(st[0].sources, std::vector<std::string>{"Cozinha"});
    EXPECT_EQ(st[1].name, "Grelha");
    EXPECT_EQ(st[1].sources, (std::vector<std::string>{"TelaGrelha", "Churrasco"}));
    EXPECT_EQ(cfg.Restaurante().TelaAtencao(), 7);
    EXPECT_EQ(cfg.Restaurante().TelaAtraso(), 20);  // not a number: the default
    EXPECT_EQ(cfg.ServidorMobile().ChaveTelas(), "s3gr3do");
    EXPECT_EQ(cfg.ServidorMobile().TempoEventos(), 3600);  // not positive: the default
    cfg.ServidorMobile().SetChaveTelas("nova");
    EXPECT_EQ(cfg.ServidorMobile().ChaveTelas(), "nova");
}

TEST_F(ConfigIniTest, ConversionsAndCaseRules) {
    writeFile(ini,
              "\xEF\xBB\xBF; a comment\r\ngarbage line without equals\r\n"
              "[conexao_local]\r\nIP=10.0.0.5\r\nPORTA=0x0BEA\r\ncaminho= \t/dados/rest.fdb  \r\n"
              "[Restaurante]\r\nusarmesas=2\r\nPesquisaDescricao=sim\r\nModeloCozinha=\r\n"
              "QuantidadeMesas=abc\r\nComandaInicial=500\r\nmargemleft=0,5\r\n"
              "LarguraBobina=58\r\nLarguraBobina=99\r\nImpressora1=\"Cozinha Quente\"\r\n"
              "[SERVIDOR_MOBILE]\r\nporta=9090\r\n");
    TConfigFile cfg(ini);
    EXPECT_EQ(cfg.ConexaoLocal().GetStringConexao(), "10.0.0.5/3050:/dados/rest.fdb");
    auto& r = cfg.Restaurante();
    EXPECT_TRUE(r.UsarMesas());           // any non-zero integer
    EXPECT_FALSE(r.PesquisaDescricao());  // not an integer: the default
    EXPECT_EQ(r.ModeloCozinha(), "");     // present and empty is not absent
    EXPECT_EQ(r.QuantidadeMesas(), 50);
    EXPECT_EQ(r.ComandaInicial(), 500);
    EXPECT_DOUBLE_EQ(r.MargemLeft(), 0.5);
    EXPECT_EQ(r.LarguraBobina(), 58);  // the first of duplicate keys
    EXPECT_EQ(r.impressora1(), "Cozinha Quente");
    EXPECT_EQ(cfg.ServidorMobile().Porta(), 9090);
    setRegionalSettings({'.', ","});
    EXPECT_DOUBLE_EQ(r.MargemLeft(), 0);  // "0,5" is no number with "." decimals
}

// Lines that begin with ';' or '#' are comments in every section: the package's
// template shows commented stations under [TELAS], and none of them is a station. A
// rewrite keeps them where they are.
TEST_F(ConfigIniTest, CommentsInEverySectionAreNoKeysAndAreKept) {
    const std::string text =
        "[TELAS]\n; Cozinha=Cozinha\n  # Grelha=TelaGrelha\nBar=Bar\n"
        "[RESTAURANTE]\n;Impressora1=Errada\n#ValidadeTicket=x\nImpressora2=Bar\n";
    writeFile(ini, text);
    TConfigFile cfg(ini);
    auto st = cfg.Telas();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].name, "Bar");
    EXPECT_EQ(cfg.file().readSection("TELAS").size(), 1u);
    EXPECT_EQ(cfg.Restaurante().impressora1(), "");
    EXPECT_EQ(cfg.Restaurante().ValidadeTicket(), 30);
    EXPECT_TRUE(settingProblems(cfg.file()).empty());
    cfg.Restaurante().Setimpressora1("Cozinha");
    cfg.Restaurante().Setimpressora2("Caixa");
    EXPECT_EQ(readFile(ini),
              "[TELAS]\n; Cozinha=Cozinha\n  # Grelha=TelaGrelha\nBar=Bar\n"
              "[RESTAURANTE]\n;Impressora1=Errada\n#ValidadeTicket=x\nImpressora2=Caixa\n"
              "Impressora1=Cozinha\n");
}

// Each key whose text is no valid value: what the reader uses, and the line that says
// so (key, text as written, value used). Empty texts take the default silently.
TEST_F(ConfigIniTest, InvalidNumbersAreReportedWithTheTextAndTheValueUsed) {
    writeFile(ini,
              "[CONEXAO_LOCAL]\nporta=3O50\n"
              "[RESTAURANTE]\nQuantidadeMesas=cinquenta\nLarguraBobina=8O\nTempoImpressora=-5\n"
              "TelaAtencao=dez\nValidadeTicket= meia hora \nmargemleft=abc\nUsarMesas=sim\n"
              "ComandaFinal=\nTelaExpira=0x10\nTelaSemConexao=-1\n"
              "[SERVIDOR_MOBILE]\nPorta=18O80\nempresa=x\nPortaHTTPS=70000\nDiasLog=0\n");
    TConfigFile cfg(ini);
    auto& r = cfg.Restaurante();
    auto& m = cfg.ServidorMobile();
    struct Case {
        int32_t read, used;
    } values[] = {{cfg.ConexaoLocal().Porta(), 3050},
                  {r.QuantidadeMesas(), 50},
                  {r.LarguraBobina(), 80},
                  {r.TempoImpressora(), 15},
                  {r.TelaAtencao(), 10},
                  {r.ValidadeTicket(), 30},
                  {r.UsarMesas(), 0},
                  {r.ComandaFinal(), 100},
                  {r.TelaExpira(), 16},
                  {r.TelaSemConexao(), 60},
                  {m.Porta(), 8080},
                  {m.Empresa(), 1},
                  {m.PortaHTTPS(), 0},
                  {m.DiasLog(), 90}};
    for (size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(values[i].read, values[i].used) << i;
    EXPECT_EQ(r.MargemLeft(), 0);

    std::vector<std::string> lines;
    for (const auto& p : settingProblems(cfg.file())) lines.push_back(p.line());
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "Configuração [CONEXAO_LOCAL] porta=\"3O50\" não é uma porta de 1 a 65535; "
                  "usado: 3050.",
                  "Configuração [RESTAURANTE] margemleft=\"abc\" não é um número (ex.: 0,5); "
                  "usado: 0.",
                  "Configuração [RESTAURANTE] LarguraBobina=\"8O\" não é um número inteiro; "
                  "usado: 80.",
                  "Configuração [RESTAURANTE] QuantidadeMesas=\"cinquenta\" não é um número "
                  "inteiro; usado: 50.",
                  "Configuração [RESTAURANTE] UsarMesas=\"sim\" não é 0 (não) ou 1 (sim); usado: "
                  "0.",
                  "Configuração [RESTAURANTE] ValidadeTicket=\"meia hora\" não é um número "
                  "inteiro maior que zero; usado: 30.",
                  "Configuração [RESTAURANTE] TempoImpressora=\"-5\" não é um número inteiro "
                  "maior que zero; usado: 15.",
                  "Configuração [RESTAURANTE] TelaAtencao=\"dez\" não é um número inteiro maior "
                  "que zero; usado: 10.",
                  "Configuração [RESTAURANTE] TelaSemConexao=\"-1\" não é 0 (desligado) ou um "
                  "número de segundos; usado: 60.",
                  "Configuração [SERVIDOR_MOBILE] Porta=\"18O80\" não é uma porta de 1 a 65535; "
                  "usado: 8080.",
                  "Configuração [SERVIDOR_MOBILE] PortaHTTPS=\"70000\" não é 0 (sem HTTPS) ou "
                  "uma porta de 1 a 65535; usado: 0.",
                  "Configuração [SERVIDOR_MOBILE] empresa=\"x\" não é um número inteiro; usado: "
                  "1.",
                  "Configuração [SERVIDOR_MOBILE] DiasLog=\"0\" não é um número inteiro maior que "
                  "zero; usado: 90.",
              }));

    // What the settings dialog asks before it shows a value.
    struct Readable {
        const char *section, *key, *text;
        bool readable;
    } readable[] = {
        {"servidor_mobile", "porta", "18O80", false},
        {"SERVIDOR_MOBILE", "Porta", "8081", true},
        {"RESTAURANTE", "margemleft", "0,5", true},
        {"RESTAURANTE", "margemleft", "0.5", false},
        {"RESTAURANTE", "ValidadeTicket", "", true},
        {"RESTAURANTE", "Impressora1", "x", true},
        {"RESTAURANTE", "TelaSemConexao", "0", true},
        {"RESTAURANTE", "telasemconexao", "1,5", false},
        {"RESTAURANTE", "UsarMesas", "2", true},
        {"CONEXAO_LOCAL", "porta", "0x0BEA", true},
    };
    for (const auto& c : readable)
        EXPECT_EQ(settingReadable(c.section, c.key, c.text), c.readable)
            << c.section << " " << c.key << "=" << c.text;
}

// A missing settings file is said, with where it was looked for and a file of the same
// name in another letter case beside it.
TEST_F(ConfigIniTest, MissingFileIsSaidWithAFileOfAnotherCase) {
    EXPECT_EQ(missingSettingsText(ini), "Arquivo de configurações não encontrado: " + ini.string() +
                                            "; valem os valores padrão.");
    writeFile(dir.path() / "TovakMobileServer.ini", "[SERVIDOR_MOBILE]\nPorta=9000\n");
    EXPECT_EQ(missingSettingsText(ini),
              "Arquivo de configurações não encontrado: " + ini.string() +
                  "; valem os valores padrão. Há \"TovakMobileServer.ini\" na mesma pasta: o nome "
                  "deve ser exatamente \"TovakMobileServer.INI\".");
    writeFile(ini, "");
    EXPECT_EQ(missingSettingsText(ini), std::nullopt);
}

TEST_F(ConfigIniTest, WritesReplaceInPlaceAndKeepTheFileAlike) {
    writeFile(ini, "\xEF\xBB\xBF[RESTAURANTE]\r\nIMPRESSORA1=old\r\nOther=x\r\n\r\n[B]\r\nk=v\r\n");
    TConfigFile cfg(ini);
    cfg.Restaurante().Setimpressora1("Caixa");
    cfg.Restaurante().SetMargemLeft(0.3);
    cfg.ServidorMobile().SetEmpresa(-2);
    EXPECT_EQ(readFile(ini),
              "\xEF\xBB\xBF[RESTAURANTE]\r\nImpressora1=Caixa\r\nOther=x\r\nmargemleft=0,3\r\n\r\n"
              "[B]\r\nk=v\r\n\r\n[SERVIDOR_MOBILE]\r\nempresa=-2\r\n");
    EXPECT_EQ(cfg.ServidorMobile().Empresa(), -2);
    // A value changed in the file by hand is seen by the next read, also when the
    // file keeps its size and is rewritten at once.
    writeFile(ini, "[restaurante]\nquantidademesas=120\n");
    EXPECT_EQ(cfg.Restaurante().QuantidadeMesas(), 120);
    writeFile(ini, "[restaurante]\nquantidademesas=130\n");
    EXPECT_EQ(cfg.Restaurante().QuantidadeMesas(), 130);
}

TEST_F(ConfigIniTest, Latin1FileIsReadAndKeepsItsEncoding) {
    writeFile(ini, "[RESTAURANTE]\nModeloCozinha=3-Padr\xE3o 56 Col\n");
    TConfigFile cfg(ini);
    EXPECT_EQ(cfg.Restaurante().ModeloCozinha(), "3-Padrão 56 Col");
    cfg.Restaurante().SetModeloCozinha("4-Padrão 2");
    EXPECT_EQ(readFile(ini), "[RESTAURANTE]\nModeloCozinha=4-Padr\xE3o 2\n");
}

TEST_F(ConfigIniTest, UnwritableFolderNamesTheFile) {
    if (::geteuid() == 0) {
        // root writes anywhere: use a path below a regular file instead.
        writeFile(dir.path() / "plain", "x");
        TConfigFile cfg(dir.path() / "plain" / "X.INI");
        try {
            cfg.Restaurante().SetUsarMesas(true);
            FAIL() << "no error";
        } catch (const FileError& e) {
            EXPECT_NE(std::string(e.what()).find("X.INI"), std::string::npos);
        }
        return;
    }
    ::chmod(dir.path().c_str(), 0500);
    TConfigFile cfg(ini);
    EXPECT_THROW(cfg.Restaurante().SetUsarMesas(true), FileError);
    ::chmod(dir.path().c_str(), 0700);
}

// Names in the folder other than the given ones (a save leaves no temporary file).
std::vector<std::string> strayFiles(const std::filesystem::path& folder,
                                    std::initializer_list<std::string> expected) {
    std::vector<std::string> stray;
    for (auto& e : std::filesystem::directory_iterator(folder)) {
        auto name = e.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
            stray.push_back(name);
    }
    return stray;
}

TEST_F(ConfigIniTest, SavingKeepsALinkedFileAndItsModeAndOwner) {
    std::filesystem::create_directory(dir.path() / "conf");
    auto target = dir.path() / "conf" / "servidor.ini";
    writeFile(target, "[RESTAURANTE]\nQuantidadeMesas=10\n");
    ::chmod(target.c_str(), 0640);
    bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    std::filesystem::create_symlink("conf/servidor.ini", ini);

    TConfigFile cfg(ini);
    cfg.Restaurante().SetQuantidadeMesas(25);
    cfg.Restaurante().SetUsarMesas(true);

    EXPECT_TRUE(std::filesystem::is_symlink(ini));
    EXPECT_EQ(readFile(target), "[RESTAURANTE]\nQuantidadeMesas=25\nUsarMesas=1\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_EQ(cfg.Restaurante().QuantidadeMesas(), 25);
    EXPECT_EQ(strayFiles(dir.path() / "conf", {"servidor.ini"}), std::vector<std::string>{});
    EXPECT_EQ(strayFiles(dir.path(), {"conf", "TovakMobileServer.INI"}),
              std::vector<std::string>{});
}

TEST_F(ConfigIniTest, WritableFileInAFolderThatIsNotIsSaved) {
    // The save runs as a user who owns the file but may not add files to its folder
    // (root may add files anywhere, so a child process gives up root first).
    auto folder = dir.path() / "ro";
    std::filesystem::create_directory(folder);
    auto file = folder / "X.INI";
    writeFile(file, "[RESTAURANTE]\r\nImpressora1=Cozinha\r\nLarguraBobina=80\r\n");
    bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    ::chmod(folder.c_str(), 0555);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        try {
            TConfigFile cfg(file);
            cfg.Restaurante().Setimpressora1("Bar");  // shorter than before
            cfg.Restaurante().SetLarguraBobina(58);
            cfg.Restaurante().SetModeloCozinha("3-Padrão 56 Col");  // longer
            ::_exit(cfg.Restaurante().ModeloCozinha() == "3-Padrão 56 Col" ? 0 : 2);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            ::_exit(1);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(folder.c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(file),
              "[RESTAURANTE]\r\nImpressora1=Bar\r\nLarguraBobina=58\r\n"
              "ModeloCozinha=3-Padrão 56 Col\r\n");
    EXPECT_EQ(strayFiles(folder, {"X.INI"}), std::vector<std::string>{});
}

TEST_F(ConfigIniTest, ConcurrentReadersSeeOldOrNewValue) {
    // Two settings objects on one file share no lock: only an atomic save keeps the
    // reader from meeting a half-written or missing file (the default, 50).
    TConfigFile cfg(ini), other(ini);
    cfg.Restaurante().SetQuantidadeMesas(10);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            int v = other.Restaurante().QuantidadeMesas();
            if (v != 10 && v != 20) ++bad;
        }
    });
    for (int i = 0; i < 200; ++i) cfg.Restaurante().SetQuantidadeMesas(i % 2 ? 10 : 20);
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

TEST_F(ConfigIniTest, UnchangedFileIsParsedOnceAndAnEditIsSeenByTheNextRead) {
    writeFile(ini, "[RESTAURANTE]\nImpressora1=Cozinha\nQuantidadeMesas=12\n");
    TConfigFile cfg(ini);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(cfg.Restaurante().impressora1(), "Cozinha");
        EXPECT_EQ(cfg.Restaurante().QuantidadeMesas(), 12);
    }
    EXPECT_EQ(cfg.file().loads(), 1u);
    // What is derived from the file (the database target) is kept while this holds.
    const uint64_t generation = cfg.file().generation();
    EXPECT_EQ(cfg.file().generation(), generation);

    // An edit by another program, same size: the very next read has it.
    writeFile(ini, "[RESTAURANTE]\nImpressora1=Cozinha\nQuantidadeMesas=13\n");
    EXPECT_NE(cfg.file().generation(), generation);
    EXPECT_EQ(cfg.Restaurante().QuantidadeMesas(), 13);
    EXPECT_EQ(cfg.Restaurante().impressora1(), "Cozinha");
    EXPECT_EQ(cfg.file().loads(), 2u);

    // A save of our own is taken as written, without reading the file back.
    cfg.Restaurante().SetQuantidadeMesas(14);
    EXPECT_EQ(cfg.Restaurante().QuantidadeMesas(), 14);
    EXPECT_EQ(cfg.file().loads(), 2u);
}

// A pinned thread reads the file as it was when pinned, and what it writes itself;
// other threads, and the thread once the pin is gone, read the file as it is.
TEST_F(ConfigIniTest, APinnedThreadReadsTheFileAsPinnedAndItsOwnWrites) {
    writeFile(ini, "[RESTAURANTE]\nQuantidadeMesas=12\nComandaInicial=1\n");
    TConfigFile cfg(ini);
    {
        ProfileFile::Pin pin(cfg.file());
        writeFile(ini, "[RESTAURANTE]\nQuantidadeMesas=13\nComandaInicial=2\n");
        EXPECT_EQ(cfg.Restaurante().QuantidadeMesas(), 12);
        EXPECT_EQ(cfg.Restaurante().ComandaInicial(), 1);
        int32_t elsewhere = 0;
        std::thread([&] { elsewhere = cfg.Restaurante().QuantidadeMesas(); }).join();
        EXPECT_EQ(elsewhere, 13);
        {
            ProfileFile::Pin inner(cfg.file());
            EXPECT_EQ(cfg.Restaurante().QuantidadeMesas(), 12);
        }
        // A save goes over the file as it is, and the pin moves to what was saved.
        cfg.Restaurante().SetComandaFinal(50);
        EXPECT_EQ(cfg.Restaurante().ComandaFinal(), 50);
        EXPECT_EQ(cfg.Restaurante().QuantidadeMesas(), 13);
        writeFile(ini, "[RESTAURANTE]\nQuantidadeMesas=14\n");
        EXPECT_EQ(cfg.Restaurante().QuantidadeMesas(), 13);
    }
    EXPECT_EQ(cfg.Restaurante().QuantidadeMesas(), 14);
    EXPECT_EQ(cfg.Restaurante().ComandaFinal(), 100);  // the default: the last edit dropped it
}

TEST_F(ConfigIniTest, FileRewrittenInPlaceIsNeverReadHalfWritten) {
    // As an editor that truncates the file and then writes it: between the two the
    // printers' keys are missing, and a read must take the file before or after.
    const std::string a =
        "[CONEXAO_LOCAL]\nCaminho=/dados/a.fdb\n[RESTAURANTE]\n"
        "Impressora1=Cozinha\nImpressora2=Bar\n";
    const std::string b =
        "[CONEXAO_LOCAL]\nCaminho=/dados/b.fdb\n[RESTAURANTE]\n"
        "Impressora1=Grelha\nImpressora2=Caixa\n";
    writeFile(ini, a);
    TConfigFile cfg(ini);
    std::atomic<bool> stop{false};
    std::atomic<int> halfRead{0}, reads{0};
    std::set<std::string> seen;
    std::thread reader([&] {
        while (!stop) {
            auto p1 = cfg.Restaurante().impressora1();
            auto p2 = cfg.Restaurante().impressora2();
            if (p1.empty() || p2.empty()) ++halfRead;
            seen.insert(p1);
            ++reads;
        }
    });
    for (int round = 0; round < 8; ++round) {
        const std::string& text = round % 2 ? a : b;
        FILE* f = std::fopen(ini.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(fileno(f), 0), 0);
        std::fwrite(text.data(), 1, 30, f);  // the first section only
        std::fflush(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::fwrite(text.data() + 30, 1, text.size() - 30, f);
        std::fclose(f);
        std::this_thread::sleep_for(ProfileFile::kSettle + std::chrono::milliseconds(100));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(halfRead, 0) << "of " << reads << " reads";
    EXPECT_EQ(seen, (std::set<std::string>{"Cozinha", "Grelha"}));  // every edit was seen
}

// [TELAS_RESERVA]: a station's paper fallback, matched to its station without regard
// to case; a key of no station is of no use.
TEST_F(ConfigIniTest, AStationsPaperFallback) {
    writeFile(ini,
              "[TELAS]\nGrelha=TelaGrelha\nBar=Bar\n[TELAS_RESERVA]\n grelha = Cozinha \n"
              "Varanda=Bar\n[RESTAURANTE]\nTelaSemConexao=0\n");
    TConfigFile cfg(ini);
    auto st = cfg.Telas();
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].fallback, "Cozinha");
    EXPECT_EQ(st[1].fallback, "");
    EXPECT_EQ(cfg.Restaurante().TelaSemConexao(), 0);
}

TEST_F(ConfigIniTest, DirectPrintersAreAddressesOrUsbDevicesAndAnythingElseIsReported) {
    struct Case {
        const char* text;
        std::optional<PrinterAddress> address;
    } cases[] = {
        {"192.168.0.50", PrinterAddress{"192.168.0.50", 9100, ""}},
        {"cozinha.local:9101", PrinterAddress{"cozinha.local", 9101, ""}},
        {" 10.0.0.7:1 ", PrinterAddress{"10.0.0.7", 1, ""}},
        {"[fe80::1]:9100", PrinterAddress{"fe80::1", 9100, ""}},
        {"/dev/usb/lp0", PrinterAddress{"", 9100, "/dev/usb/lp0"}},
        {"/dev/usb/lp12", PrinterAddress{"", 9100, "/dev/usb/lp12"}},
        {"host:65536", std::nullopt},
        {"host:0", std::nullopt},
        {"host:", std::nullopt},
        {"host:91a", std::nullopt},
        {"/dev/sda", std::nullopt},
        {"/dev/usb/lp0/../../sda", std::nullopt},
        {"/dev/usb/lp", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"-rf", std::nullopt},
        {"a b", std::nullopt},
        {"host;rm", std::nullopt},
        {"[fe80::1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parsePrinterAddress(c.text), c.address) << c.text;

    writeFile(ini,
              "[IMPRESSORAS_DIRETAS]\nCozinha=127.0.0.1:9101\nBar=/dev/sda\nGrelha=/dev/usb/lp1\n"
              "Caixa=impressora:70000\n");
    TConfigFile cfg(ini);
    EXPECT_EQ(directPrinter(cfg.file(), "COZINHA"), (PrinterAddress{"127.0.0.1", 9101, ""}));
    EXPECT_EQ(directPrinter(cfg.file(), "Grelha"), (PrinterAddress{"", 9100, "/dev/usb/lp1"}));
    EXPECT_FALSE(directPrinter(cfg.file(), "Bar"));
    EXPECT_FALSE(directPrinter(cfg.file(), "Salao"));
    std::vector<std::string> lines;
    for (const auto& p : settingProblems(cfg.file())) lines.push_back(p.line());
    const std::string rest =
        "\" não é um endereço HOST[:PORTA] (porta de 1 a 65535) nem /dev/usb/lpN; usado: nenhum "
        "(a impressora não é usada diretamente).";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Configuração [IMPRESSORAS_DIRETAS] Bar=\"/dev/sda" + rest,
                         "Configuração [IMPRESSORAS_DIRETAS] Caixa=\"impressora:70000" + rest}));
}
