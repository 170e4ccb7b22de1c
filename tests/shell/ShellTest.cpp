// The settings dialog, the status window and the single-instance guard, as real
// widgets (offscreen platform, or the display of xvfb-run).
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>
#include <deque>
#include <sstream>

#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "shell/CheckPrevious.h"
#include "shell/ConfiguracaoAplicativo.h"
#include "shell/MainServer.h"
#include "support/TestSupport.h"

using namespace tms;
using namespace tms::test;

namespace {
// Answers the message boxes that come up, in turn, with these buttons; keeps what
// each box said ("title|text").
class BoxAnswers {
  public:
    explicit BoxAnswers(std::deque<QMessageBox::StandardButton> answers)
        : answers_(std::move(answers)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box == last_ || answers_.empty()) return;
            last_ = box;
            said.push_back((box->windowTitle() + "|" + box->text()).toStdString());
            auto answer = answers_.front();
            answers_.pop_front();
            box->button(answer)->click();
        });
        timer_.start();
    }
    std::vector<std::string> said;

  private:
    std::deque<QMessageBox::StandardButton> answers_;
    QTimer timer_;
    QMessageBox* last_ = nullptr;
};

// "key=value" lines of the file, in order, without the database section.
std::vector<std::string> written(const std::filesystem::path& ini) {
    std::vector<std::string> keys;
    std::istringstream in(readFile(ini));
    bool skip = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("[", 0) == 0)
            skip = line == "[CONEXAO_LOCAL]";
        else if (!skip && line.find('=') != std::string::npos)
            keys.push_back(line);
    }
    return keys;
}
}  // namespace

class DialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setRegionalSettings({',', "."});
        ini = dir.path() / "T.INI";
        writeFile(ini, "[CONEXAO_LOCAL]\ncaminho=/x.fdb\n");
        config = std::make_unique<TConfigFile>(ini);
    }
    // Opens the dialog on the settings and presses "Confirmar", answering the question.
    std::string confirm(QMessageBox::StandardButton answer = QMessageBox::Yes,
                        const std::function<void(TfrmConfiguracaoAplicativo&)>& edit = {}) {
        TfrmConfiguracaoAplicativo dialog(nullptr, *config);
        if (edit) edit(dialog);
        BoxAnswers boxes({answer, QMessageBox::Ok});  // the question, then an error if any
        dialog.btnConfirmar->click();
        EXPECT_EQ(boxes.said.at(0), "Gravar|Deseja salvar as configurações?");
        return boxes.said.size() > 1 ? boxes.said[1] : "";
    }
    TempDir dir;
    std::filesystem::path ini;
    std::unique_ptr<TConfigFile> config;
};

TEST_F(DialogTest, ConfirmWithoutChangesWritesEveryKeyInOrder) {
    EXPECT_EQ(confirm(), "");
    EXPECT_EQ(written(ini),
              (std::vector<std::string>{
                  "Impressora1=", "Impressora2=", "Impressora3=", "ImpressoraPrevia=",
                  "ModeloCozinha=1-Padrão", "LarguraBobina=80", "AgruparItensPedido=0",
                  "UsarMesas=0", "PesquisaDescricao=0", "QuantidadeMesas=50", "ComandaInicial=1",
                  "ComandaFinal=100", "margemleft=0", "empresa=1", "Porta=8080"}));
}

TEST_F(DialogTest, LoadRulesAndSavedValues) {
    writeFile(
        ini,
        "[RESTAURANTE]\nImpressora1=cozinha\nImpressora2=Nada\nModeloCozinha=9-Outro\n"
        "QuantidadeMesas=2000\nComandaInicial=500\nComandaFinal=100\nmargemleft=0,5\n"
        "LarguraBobina=0\nAgruparItensPedido=1\n[SERVIDOR_MOBILE]\nPorta=12345\nempresa=5000\n");
    TfrmConfiguracaoAplicativo dialog(nullptr, *config);
    EXPECT_EQ(dialog.edtImpressora1->currentText(), "Cozinha");  // the installed name
    EXPECT_EQ(dialog.edtImpressora2->currentIndex(), -1);
    EXPECT_EQ(dialog.cModeloCozinha->currentIndex(), -1);
    EXPECT_EQ(dialog.EdtQuantMesas->text(), "999");
    EXPECT_EQ(dialog.edtLarguraBobina->text(), "1");
    EXPECT_EQ(dialog.EdMargem->text(), "0,5");
    EXPECT_EQ(dialog.edtPorta->text(), "12345");
    EXPECT_EQ(dialog.edtEmpresa->text(), "5000");  // not brought into range on load
    EXPECT_TRUE(dialog.ckbAgruparItens->isChecked());
    EXPECT_EQ(dialog.edtImpressora3->itemText(0), "");
    EXPECT_GE(dialog.edtImpressora3->count(), 5);  // the empty entry and the test queues

    EXPECT_EQ(confirm(), "");
    auto& r = config->Restaurante();
    EXPECT_EQ(r.impressora1(), "Cozinha");
    EXPECT_EQ(r.impressora2(), "");
    EXPECT_EQ(r.ModeloCozinha(), "");
    EXPECT_EQ(r.QuantidadeMesas(), 999);
    EXPECT_EQ(r.ComandaInicial(), 500);
    EXPECT_EQ(r.ComandaFinal(), 100);
    EXPECT_DOUBLE_EQ(r.MargemLeft(), 0.5);
    EXPECT_EQ(config->ServidorMobile().Porta(), 12345);
}

TEST_F(DialogTest, RefusalsWriteNothing) {
    std::string before = readFile(ini);
    EXPECT_EQ(confirm(QMessageBox::No), "");
    EXPECT_EQ(readFile(ini), before);
    for (const char* port : {"0", ""}) {
        std::string error = confirm(QMessageBox::Yes, [&](auto& d) { d.edtPorta->setText(port); });
        EXPECT_EQ(error,
                  "Tovak Mobile Server|Número de porta informado inválido, informe um número "
                  "maior que 0 (zero)");
        EXPECT_EQ(readFile(ini), before);
    }
}

TEST_F(DialogTest, EmptyCompanyWritesUpToTheMarginThenFails) {
    writeFile(ini, "[SERVIDOR_MOBILE]\nempresa=7\nPorta=9000\n");
    std::string error = confirm(QMessageBox::Yes, [](auto& d) {
        d.edtEmpresa->setText("");
        d.edtPorta->setText("8081");
        d.EdtQuantMesas->setText("77");
    });
    EXPECT_EQ(error, "Tovak Mobile Server|'' is not a valid integer value");
    EXPECT_EQ(config->Restaurante().QuantidadeMesas(), 77);
    EXPECT_EQ(config->ServidorMobile().Empresa(), 7);
    EXPECT_EQ(config->ServidorMobile().Porta(), 9000);
}

TEST_F(DialogTest, SpinFieldsAndKeyboardOrder) {
    TfrmConfiguracaoAplicativo d(nullptr, *config);
    d.EdtComandaFinal->setValue(5000000);
    EXPECT_EQ(d.EdtComandaFinal->text(), "999999");
    d.EdtQuantMesas->setText("abc");
    EXPECT_EQ(d.EdtQuantMesas->value(), 1);
    EXPECT_EQ(d.windowTitle(), "Configurar Aplicativo");
    EXPECT_EQ(d.size(), QSize(523, 385));
    QWidget* expected[] = {d.edtEmpresa,
                           d.edtImpressora1,
                           d.edtImpressora2,
                           d.edtImpressora3,
                           d.edtImpressoraPrevia,
                           d.cModeloCozinha,
                           d.edtLarguraBobina,
                           d.edtPorta,
                           d.EdtQuantMesas,
                           d.ckbAgruparItens,
                           d.ckbUsarMesasNoMobile,
                           d.btnConfirmar,
                           d.btnCancelar,
                           d.ckbPesquisarDescricao,
                           d.EdtComandaInicial,
                           d.EdtComandaFinal,
                           d.EdMargem};
    for (size_t i = 0; i + 1 < std::size(expected); ++i) {
        QWidget* next = expected[i]->nextInFocusChain();
        while (next && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
        EXPECT_EQ(next, expected[i + 1]) << i;
    }
}

class WindowTest : public ::testing::Test {
  protected:
    TempDir dir;
};

TEST_F(WindowTest, DatabaseStatusAndStatusBar) {
    static std::string db = freshDatabase("shell_tests");
    struct Case {
        std::string path;
        QString text;
        QColor color;
    } cases[] = {{db, "Conexão ATIVA", QColor(0, 128, 0)},
                 {"/nao/existe.fdb", "Conexão INATIVA", QColor(255, 0, 0)},
                 {"", "Conexão INATIVA", QColor(255, 0, 0)}};
    for (auto& c : cases) {
        writeSettings(dir.path() / "T.INI", c.path);
        TConfigFile config(dir.path() / "T.INI");
        TdtmConexao dtm(config, dir.path() / "logs");
        TfrmMainServer w(config, dtm);
        EXPECT_EQ(w.LbConectado->text(), c.text);
        EXPECT_EQ(w.LbConectado->palette().color(QPalette::WindowText), c.color);
        EXPECT_EQ(w.StatusPanel0->text().toStdString(), "127.0.0.1/3050:" + c.path);
        EXPECT_EQ(w.StatusPanel1->text(), TfrmMainServer::localAddress());
        EXPECT_FALSE(dtm.FDConnection1().connected());    // opened once as a test, closed again
        EXPECT_FALSE(w.isVisible() && !w.isMinimized());  // never shown at start-up
        w.TrayIcon1DblClick();
        EXPECT_TRUE(w.isVisible());
        EXPECT_FALSE(w.isMinimized());
        EXPECT_FALSE(w.TrayIcon1->isVisible());
        w.ApplicationEvents1Minimize();
        EXPECT_FALSE(w.isVisible() && !w.isMinimized());
    }
}

TEST(Guard, OneCopyPerExecutablePath) {
    bool forward = false;
    TCheckPrevious first("/opt/a/TovakMobileServer");
    ASSERT_FALSE(first.CheckPreviousInstance([&] { forward = true; }));
    {
        TCheckPrevious other("/opt/b/TovakMobileServer");
        EXPECT_FALSE(other.CheckPreviousInstance({}));  // another path runs too
    }
    TCheckPrevious second("/opt/a/TovakMobileServer");
    EXPECT_TRUE(second.CheckPreviousInstance({}));
    QElapsedTimer t;
    t.start();
    while (!forward && t.elapsed() < 3000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(forward);
}

// Run on a display with a notification area (tests/shell/with-tray.sh).
TEST(TrayTest, MinimiseHidesIntoTheTrayAndDoubleClickShows) {
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    TempDir dir;
    writeSettings(dir.path() / "T.INI", "/nao/existe.fdb");
    TConfigFile config(dir.path() / "T.INI");
    TdtmConexao dtm(config, dir.path() / "logs");
    TfrmMainServer w(config, dtm);
    auto settle = [] {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 300) QApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    settle();
    EXPECT_FALSE(w.isVisible());  // hidden at start-up, the icon shown instead
    EXPECT_TRUE(w.TrayIcon1->isVisible());
    EXPECT_EQ(w.TrayIcon1->toolTip(), "Tovak Mobile Server");
    w.TrayIcon1DblClick();
    settle();
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.TrayIcon1->isVisible());
    w.showMinimized();  // the user minimises: back into the notification area
    settle();
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(w.TrayIcon1->isVisible());
}
