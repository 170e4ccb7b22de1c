#include "settings/ConfigIni.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/Errors.h"
#include "base/Regional.h"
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
    EXPECT_FALSE(std::filesystem::exists(ini));  // reading never creates the file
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

TEST_F(ConfigIniTest, ConcurrentReadersSeeOldOrNewValue) {
    TConfigFile cfg(ini);
    cfg.Restaurante().SetQuantidadeMesas(10);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            int v = cfg.Restaurante().QuantidadeMesas();
            if (v != 10 && v != 20) ++bad;
        }
    });
    for (int i = 0; i < 200; ++i) cfg.Restaurante().SetQuantidadeMesas(i % 2 ? 10 : 20);
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}
