// The settings dialog, the status window and the single-instance guard, as real
// widgets (offscreen platform, or the display of xvfb-run).
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <deque>
#include <sstream>

#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "shell/CheckPrevious.h"
#include "shell/ConfiguracaoAplicativo.h"
#include "shell/MainServer.h"
#include "shell/UiFonts.h"
#include "support/TestSupport.h"

using namespace tms;
using namespace tms::test;

namespace {
// Answers the message boxes that come up, in turn, with these buttons; keeps what
// each box said ("title|text") and the texts of its buttons.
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
            QStringList texts;
            for (QAbstractButton* b : box->buttons()) texts << b->text();
            texts.sort();
            buttons.push_back(texts.join('|').toStdString());
            auto answer = answers_.front();
            answers_.pop_front();
            box->button(answer)->click();
        });
        timer_.start();
    }
    std::vector<std::string> said;
    std::vector<std::string> buttons;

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
        EXPECT_EQ(boxes.buttons.at(0), "Não|Sim");
        return boxes.said.size() > 1 ? boxes.said[1] : "";
    }
    TempDir dir;
    std::filesystem::path ini;
    std::unique_ptr<TConfigFile> config;
};

TEST_F(DialogTest, ConfirmWithoutChangesWritesEveryKeyInOrder) {
    EXPECT_EQ(confirm(), "");
    EXPECT_EQ(written(ini), (std::vector<std::string>{
                                "Impressora1=", "Impressora2=", "Impressora3=", "ImpressoraPrevia=",
                                "ModeloCozinha=1-Padrão", "LarguraBobina=80",
                                "AgruparItensPedido=0", "UsarMesas=0", "PesquisaDescricao=0",
                                "QuantidadeMesas=50", "ComandaInicial=1", "ComandaFinal=100",
                                "margemleft=0", "ValidadeTicket=30", "empresa=1", "Porta=8080"}));
}

// The kitchen screens: the key read-only, and per station its link, which its button
// copies; without a key the links are empty and cannot be copied; saving leaves the
// key and the stations alone.
TEST_F(DialogTest, ScreensKeyAndALinkPerStation) {
    writeFile(ini,
              "[SERVIDOR_MOBILE]\nPorta=8181\nChaveTelas=ab/12\n[TELAS]\nCozinha=Cozinha\n"
              "Grelha Fora=TelaGrelha\n");
    {
        TfrmConfiguracaoAplicativo dialog(nullptr, *config);
        ASSERT_NE(dialog.edtChaveTelas, nullptr);
        EXPECT_TRUE(dialog.edtChaveTelas->isReadOnly());
        EXPECT_EQ(dialog.edtChaveTelas->text(), "ab/12");
        ASSERT_EQ(dialog.btnCopiarLink.size(), 2u);
        QString link = dialog.edtLinksTelas[1]->text();
        EXPECT_TRUE(link.startsWith("http://")) << link.toStdString();
        EXPECT_TRUE(link.endsWith(":8181/telas/Grelha%20Fora?chave=ab%2F12")) << link.toStdString();
        EXPECT_EQ(link, dialog.linkTela("Grelha Fora"));
        dialog.btnCopiarLink[1]->click();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
        // Every control inside the window, the buttons below the links.
        for (QWidget* w : dialog.findChildren<QWidget*>()) {
            if (w->parentWidget() != &dialog || !w->isVisibleTo(&dialog)) continue;
            EXPECT_TRUE(dialog.rect().contains(w->geometry())) << w->objectName().toStdString();
        }
        EXPECT_GT(dialog.btnConfirmar->y(), dialog.btnCopiarLink[1]->y());
    }
    EXPECT_EQ(confirm(), "");
    EXPECT_EQ(config->ServidorMobile().ChaveTelas(), "ab/12");
    EXPECT_EQ(config->Telas().size(), 2u);

    config->ServidorMobile().SetChaveTelas("");
    TfrmConfiguracaoAplicativo off(nullptr, *config);
    ASSERT_NE(off.edtChaveTelas, nullptr);
    EXPECT_EQ(off.edtChaveTelas->text(), "(sem chave: telas desligadas)");
    EXPECT_EQ(off.edtLinksTelas[0]->text(), "");
    EXPECT_FALSE(off.btnCopiarLink[0]->isEnabled());
}

TEST_F(DialogTest, LoadRulesAndSavedValues) {
    writeFile(ini,
              "[RESTAURANTE]\nImpressora1=cozinha\nImpressora2=Nada\nModeloCozinha=9-Outro\n"
              "QuantidadeMesas=2000\nComandaInicial=500\nComandaFinal=100\nmargemleft=0,5\n"
              "LarguraBobina=0\nAgruparItensPedido=1\nValidadeTicket=45\n"
              "[SERVIDOR_MOBILE]\nPorta=12345\nempresa=5000\n");
    TfrmConfiguracaoAplicativo dialog(nullptr, *config);
    EXPECT_EQ(dialog.edtImpressora1->currentText(), "Cozinha");  // the installed name
    EXPECT_EQ(dialog.edtImpressora2->currentIndex(), -1);
    EXPECT_EQ(dialog.cModeloCozinha->currentIndex(), -1);
    EXPECT_EQ(dialog.EdtQuantMesas->text(), "999");
    EXPECT_EQ(dialog.edtLarguraBobina->text(), "1");
    EXPECT_EQ(dialog.EdMargem->text(), "0,5");
    EXPECT_EQ(dialog.edtPorta->text(), "12345");
    EXPECT_EQ(dialog.edtEmpresa->text(), "5000");  // not brought into range on load
    EXPECT_EQ(dialog.edtValidadeTicket->text(), "45");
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
    EXPECT_EQ(r.ValidadeTicket(), 45);
}

TEST_F(DialogTest, PortsOfFiveDigitsAndTheTicketValidity) {
    struct Case {
        const char* typed;  // keys pressed in the emptied port field
        const char* shown;  // what the field holds then
        const char* error;  // the message on saving, "" when saved
    } cases[] = {
        {"18401", "18401", ""},
        {"65535", "65535", ""},
        {"123456", "12345", ""},  // a sixth digit is not taken
        {"65536", "65536", "Número de porta informado inválido, informe um número até 65535"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        std::string error = confirm(QMessageBox::Yes, [&](auto& d) {
            d.edtPorta->clear();
            QTest::keyClicks(d.edtPorta, QString::fromLatin1(c.typed));
            EXPECT_EQ(d.edtPorta->text().toStdString(), c.shown);
            d.edtValidadeTicket->setText("90");
        });
        if (*c.error) {
            EXPECT_EQ(error, std::string("Tovak Mobile Server|") + c.error);
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(std::to_string(config->ServidorMobile().Porta()), c.shown);
            EXPECT_EQ(config->Restaurante().ValidadeTicket(), 90);
        }
    }
}

TEST_F(DialogTest, TextsArePortuguese) {
    TfrmConfiguracaoAplicativo d(nullptr, *config);
    QStringList labels;
    for (QLabel* l : d.findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains("milímetros")) << labels.join('|').toStdString();
    EXPECT_TRUE(labels.contains("minutos")) << labels.join('|').toStdString();
    // Qt's own texts (standard buttons, the fields' context menus) from its translations.
    ASSERT_TRUE(loadPortugueseQtTexts());
    QMessageBox plain(QMessageBox::Question, "t", "q", QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(plain.button(QMessageBox::Yes)->text(), "&Sim");
    EXPECT_EQ(plain.button(QMessageBox::No)->text(), "&Não");
}

TEST_F(DialogTest, ASettingsFileThatCannotBeWrittenSaysSoInPortuguese) {
    // A file where the settings' folder should be: no user, root included, can write.
    writeFile(dir.path() / "pasta", "");
    TConfigFile blocked(dir.path() / "pasta" / "T.INI");
    TfrmConfiguracaoAplicativo dialog(nullptr, blocked);
    BoxAnswers boxes({QMessageBox::Yes, QMessageBox::Ok});
    dialog.btnConfirmar->click();
    ASSERT_EQ(boxes.said.size(), 2u);
    EXPECT_EQ(boxes.said[1].rfind("Tovak Mobile Server|Não foi possível gravar o arquivo de "
                                  "configurações \"" +
                                      (dir.path() / "pasta" / "T.INI").string() + "\":",
                                  0),
              0u)
        << boxes.said[1];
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
                           d.EdMargem,
                           d.edtValidadeTicket};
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
        std::string logged;  // the start's log line after the time
    } cases[] = {{db, "Conexão ATIVA", QColor(0, 128, 0),
                  "Banco de dados 127.0.0.1/3050:" + db + ": Conexão ATIVA"},
                 {"/nao/existe.fdb", "Conexão INATIVA", QColor(255, 0, 0),
                  "Banco de dados 127.0.0.1/3050:/nao/existe.fdb: Conexão INATIVA (I/O error"},
                 {"", "Conexão INATIVA", QColor(255, 0, 0),
                  "Banco de dados 127.0.0.1/3050:: Conexão INATIVA ("}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        writeSettings(dir.path() / "T.INI", c.path);
        TConfigFile config(dir.path() / "T.INI");
        std::filesystem::remove_all(dir.path() / "logs");
        TdtmConexao dtm(config, dir.path() / "logs");
        TfrmMainServer w(config, dtm);
        // The start says in the log what the window shows, the reason included.
        std::string log = readFile(dtm.log().currentFile());
        EXPECT_EQ(log.substr(std::min(log.size(), size_t{11}), c.logged.size()), c.logged) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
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

TEST_F(WindowTest, EveryTextReadsAtTheWindowsSizeWithRoomForThreeMoreQueueLines) {
    writeSettings(dir.path() / "T.INI", "/var/lib/firebird/3.0/data/restaurante.fdb");
    TConfigFile config(dir.path() / "T.INI");
    TdtmConexao dtm(config, dir.path() / "logs");
    TfrmMainServer w(config, dtm);
    EXPECT_EQ(w.LbServidor->text(), "DEREVAVO ZEZURID AVIDID - " TMS_VERSION);
    // The longest texts the panels get: a LAN address, many tickets waiting.
    w.StatusPanel1->setText("192.168.100.200");
    w.StatusPanel2->setText("128 pedidos aguardando impressão desde 20:31:05");
    w.TrayIcon1DblClick();
    QApplication::processEvents();

    struct Shown {
        const char* name;
        QWidget* widget;
        QString text;
    } shown[] = {{"banner", w.LbServidor, w.LbServidor->text()},
                 {"site", w.LbSite, w.LbSite->text()},
                 {"database", w.StatusPanel0, w.StatusPanel0->text()},
                 {"address", w.StatusPanel1, w.StatusPanel1->text()},
                 {"tickets", w.StatusPanel2, w.StatusPanel2->text()},
                 {"status", w.LbConectado, w.LbConectado->text()},
                 {"button", w.btnConfigurar, w.btnConfigurar->text()},
                 {"logo", w.Image1, QString()}};
    const QRect window(QPoint(0, 0), w.size());
    auto inWindow = [&](QWidget* x) { return QRect(x->mapTo(&w, QPoint(0, 0)), x->size()); };
    for (const auto& s : shown) {
        SCOPED_TRACE(s.name);
        QRect r = inWindow(s.widget);
        EXPECT_TRUE(s.widget->isVisible());
        EXPECT_TRUE(window.contains(r))
            << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
        if (!s.text.isEmpty()) {
            QFontMetrics fm(s.widget->font());
            EXPECT_LE(fm.horizontalAdvance(s.text), s.widget->contentsRect().width());
            EXPECT_LE(fm.height(), s.widget->contentsRect().height());
        }
        for (const auto& other : shown) {
            if (&other == &s) continue;
            EXPECT_FALSE(r.intersects(inWindow(other.widget))) << "over " << other.name;
        }
    }
    // Below the first line of the queue's panel, three more fit, clear of the rest.
    QRect panel = inWindow(w.QueuePanel);
    int line = QFontMetrics(w.StatusPanel2->font()).height();
    EXPECT_GE(panel.bottom() - inWindow(w.StatusPanel2).bottom(), 3 * line);
    for (QWidget* x : std::initializer_list<QWidget*>{w.Image1, w.LbConectado, w.btnConfigurar,
                                                      w.LbServidor, w.LbSite})
        EXPECT_FALSE(panel.intersects(inWindow(x))) << x->objectName().toStdString();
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
