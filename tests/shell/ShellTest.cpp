// The settings dialog, the status window and the single-instance guard, as real
// widgets (offscreen platform, or the display of xvfb-run).
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <deque>
#include <sstream>

#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "display/KitchenScreens.h"
#include "printing/PrintSink.h"
#include "shell/CheckPrevious.h"
#include "shell/ConfiguracaoAplicativo.h"
#include "shell/MainServer.h"
#include "shell/UiFonts.h"
#include "support/TcpRelay.h"
#include "support/TestSupport.h"

using namespace tms;
using namespace tms::test;

namespace {
// Answers the message boxes that come up, in turn, with these buttons; keeps what
// each box said ("title|text") and the texts of its buttons.
class BoxAnswers {
  public:
    // Must be created before the click that opens the first box. A modal box runs its own event
    // loop inside that click, so only something already scheduled in the loop, here the timer, can
    // press its buttons.
    explicit BoxAnswers(std::deque<QMessageBox::StandardButton> answers)
        : answers_(std::move(answers)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The settings dialog itself, or any other modal widget that is not a message box,
            // makes the cast null and is ignored until a box comes up.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A clicked box can still be the active one at the next tick 10 ms later. Comparing
            // with last_ keeps it from using up the answer meant for the box after it. Once the
            // answers run out, a further box is neither recorded nor clicked.
            if (!box || box == last_ || answers_.empty()) return;
            last_ = box;
            said.push_back((box->windowTitle() + "|" + box->text()).toStdString());
            QStringList texts;
            for (QAbstractButton* b : box->buttons()) texts << b->text();
            // Sorted because the order of the buttons in a box depends on the platform's style.
            // The question's two buttons therefore read "Não|Sim" whichever of them stands first.
            texts.sort();
            buttons.push_back(texts.join('|').toStdString());
            // The answer is copied out and removed from the queue before the click, because the
            // click runs the box's own handlers and the queue should already be ready for the next
            // box.
            auto answer = answers_.front();
            answers_.pop_front();
            // The answer has to be one of the box's standard buttons, since button() gives null
            // for one the box lacks. The order of the answers must therefore match the order of
            // the boxes.
            box->button(answer)->click();
        });
        timer_.start();
    }
    // Filled in the order the boxes came up. said[i] and buttons[i] describe the same box.
    std::vector<std::string> said;
    std::vector<std::string> buttons;

  private:
    std::deque<QMessageBox::StandardButton> answers_;
    QTimer timer_;
    // Only compared with the active box and never dereferenced, as the box it points to may be
    // gone by then.
    QMessageBox* last_ = nullptr;
};

}  // namespace

// Gives each test a settings file of its own, a TConfigFile on it and a list that collects the
// dialog's log lines. The tests mostly write the file, run the dialog through confirmAll or
// confirm, and then compare the file, the values read by config and the lines in logged.
class DialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The regional format is shared by the whole process and the margin test changes it. It is
        // set to the decimal comma before each test and put back afterwards, so the outcome does
        // not depend on the order of the tests.
        setRegionalSettings({',', "."});
        ini = dir.path() / "T.INI";
        // Only the database path is present, so a test that does not write its own file sees the
        // other settings as absent keys.
        writeFile(ini, "[CONEXAO_LOCAL]\ncaminho=/x.fdb\n");
        // Many tests rewrite the file after this point and still expect the dialog and config to
        // see the new contents, so they rely on config following the file rather than keeping what
        // it held at construction.
        config = std::make_unique<TConfigFile>(ini);
    }
    void TearDown() override { setRegionalSettings({',', "."}); }
    // Opens the dialog on the settings and presses "Confirmar", answering the question
    // (and Ok to what follows). Answers what the boxes after the question said.
    std::vector<std::string> confirmAll(
        QMessageBox::StandardButton answer = QMessageBox::Yes,
        const std::function<void(TfrmConfiguracaoAplicativo&)>& edit = {}, int portaEmUso = 0) {
        // The third argument receives the line the dialog logs on saving. portaEmUso is the port
        // the server is listening on, which the dialog compares with the edited one to tell
        // whether a restart is needed.
        TfrmConfiguracaoAplicativo dialog(
            nullptr, *config, [this](const std::string& l) { logged.push_back(l); }, portaEmUso);
        // Runs before BoxAnswers exists, so an edit must not bring up a message box: nobody would
        // answer it.
        if (edit) edit(dialog);
        // The first answer goes to the question. The two Ok are for at most two boxes after it,
        // such as an error or the restart note, and stay unused when no box follows.
        BoxAnswers boxes({answer, QMessageBox::Ok, QMessageBox::Ok});
        // Returns only when the boxes raised by the click have been answered, so what they said is
        // complete on the next line.
        dialog.btnConfirmar->click();
        // at() throws when no box came up, which fails the test here. It also guarantees that said
        // is not empty, which the begin() + 1 below needs.
        EXPECT_EQ(boxes.said.at(0), "Gravar|Deseja salvar as configurações?");
        EXPECT_EQ(boxes.buttons.at(0), "Não|Sim");
        return {boxes.said.begin() + 1, boxes.said.end()};
    }
    // The first box after the question, "" when none.
    std::string confirm(QMessageBox::StandardButton answer = QMessageBox::Yes,
                        const std::function<void(TfrmConfiguracaoAplicativo&)>& edit = {}) {
        // An answer of "" means that no box followed the question. That holds both for a plain
        // save and for a "Não", so the tests also look at the file or the settings to tell them
        // apart.
        auto said = confirmAll(answer, edit);
        return said.empty() ? "" : said[0];
    }
    // Declared first and therefore destroyed last, after config, so the folder is still there
    // while anything that uses the file is alive.
    TempDir dir;
    std::filesystem::path ini;
    std::unique_ptr<TConfigFile> config;
    // Collects over every confirmAll of a test and is not emptied in between. A size of 1 after
    // two confirmations means that one of them logged nothing.
    std::vector<std::string> logged;
};

// Nothing the person left alone is written: not the defaults of absent keys, not a
// value only its letter case apart from an installed printer, not the values the
// dialog cannot read, which it shows as written and marks.
TEST_F(DialogTest, ConfirmWithoutChangesWritesNothingAndUnreadableValuesSurvive) {
    // Mixes readable and unreadable values on purpose: 3O50 and 18O80 have the letter O in place
    // of a zero, 2000 tables is past the upper bound of 999, and TempoImpressora is present but
    // empty, which differs from absent.
    const std::string file =
        "[CONEXAO_LOCAL]\ncaminho=/x.fdb\nporta=3O50\n"
        "[RESTAURANTE]\nImpressora1=cozinha\nImpressora2=Nada\nModeloCozinha=9-Outro\n"
        "ValidadeTicket=meia hora\nmargemleft=abc\nQuantidadeMesas=2000\nUsarMesas=sim\n"
        "TempoImpressora=\n"
        "[SERVIDOR_MOBILE]\nempresa=x\nPorta=18O80\n";
    writeFile(ini, file);
    {
        // A dialog of its own, only to look at the loaded fields. The block destroys it before
        // confirmAll opens another on the same settings.
        TfrmConfiguracaoAplicativo d(nullptr, *config);
        struct Shown {
            QWidget* control;
            QString text;
            bool marked;
        } shown[] = {
            {d.edtImpressora1, "Cozinha", false},  // the installed queue's entry
            {d.edtImpressora2, "Nada (não instalada)", true},
            {d.cModeloCozinha, "9-Outro (desconhecido)", true},
            {d.edtValidadeTicket, "meia hora", true},
            {d.EdMargem, "abc", true},
            {d.EdtQuantMesas, "2000", true},
            {d.edtEmpresa, "x", true},
            {d.edtPorta, "18O80", true},
            {d.edtBancoPorta, "3O50", true},
            {d.edtTempoImpressora, "", true},
            {d.edtLarguraBobina, "80", false},  // absent: its default
            {d.EdtComandaFinal, "100", false},
        };
        for (const auto& s : shown) {
            SCOPED_TRACE(s.control->objectName().toStdString());
            // The table mixes drop-down lists and line edits. The cast is null for a line edit,
            // whose text is then read through QLineEdit.
            auto* box = qobject_cast<QComboBox*>(s.control);
            EXPECT_EQ(box ? box->currentText() : qobject_cast<QLineEdit*>(s.control)->text(),
                      s.text);
            // A value replaced by a default because its key is absent is not marked. Only a value
            // present in the file that the dialog could not take is.
            EXPECT_EQ(TfrmConfiguracaoAplicativo::naoLido(s.control), s.marked);
            if (s.marked) {
                EXPECT_TRUE(s.control->toolTip().contains(QString::fromUtf8("No arquivo está “")))
                    << s.control->toolTip().toStdString();
            }
        }
        // A check box has no text of its own to show "sim" in, so the unread value appears in its
        // label and the box stays unchecked.
        EXPECT_TRUE(TfrmConfiguracaoAplicativo::naoLido(d.ckbUsarMesasNoMobile));
        EXPECT_TRUE(d.ckbUsarMesasNoMobile->text().contains("sim"));
        EXPECT_FALSE(d.ckbUsarMesasNoMobile->isChecked());
        EXPECT_TRUE(d.edtValidadeTicket->toolTip().contains("o servidor usa"));
    }
    // No box follows the question when nothing changed. The file is then compared as a whole, so a
    // reordered, reformatted or added key would fail as well.
    EXPECT_TRUE(confirmAll().empty());
    EXPECT_EQ(readFile(ini), file);
    EXPECT_TRUE(logged.empty());

    // One field changed: that key alone, and the log says which, with what it held.
    confirmAll(QMessageBox::Yes, [](auto& d) { d.edtValidadeTicket->setText("45"); });
    std::string expected = file;
    // 24 is the length of "ValidadeTicket=meia hora": 15 characters up to and including the equals
    // sign and 9 for the value. Everything around it, including the other unreadable values, must
    // stay byte for byte.
    expected.replace(expected.find("ValidadeTicket=meia hora"), 24, "ValidadeTicket=45");
    EXPECT_EQ(readFile(ini), expected);
    // The confirmation without changes before this one logged nothing, so a single line proves
    // that only the second save was recorded.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Configurações salvas pela janela: ValidadeTicket=45 (antes “meia hora”)");
}

// "0,5" and "0.5" are half a centimetre whatever the machine's format, and read back
// as such by the settings.
TEST_F(DialogTest, MarginTakesADecimalCommaOrPointWhateverTheRegionalFormat) {
    const RegionalSettings formats[] = {{',', "."}, {'.', ","}};
    for (const auto& format : formats) {
        for (const char* typed : {"0,5", "0.5", "1,25"}) {
            SCOPED_TRACE(std::string(1, format.decimalSeparator) + " " + typed);
            // Must come before the dialog is built, because the dialog writes the margin into its
            // field using the format in force at that moment.
            setRegionalSettings(format);
            // Back to 0 in each round, so that every typed margin counts as a change and is
            // written.
            writeFile(ini, "[RESTAURANTE]\nmargemleft=0\n");
            EXPECT_EQ(confirm(QMessageBox::Yes,
                              [&](auto& d) {
                                  d.EdMargem->clear();
                                  // Typed key by key rather than set, because setText goes past a
                                  // field's validator. A comma or point refused while typing would
                                  // show in the comparison below.
                                  QTest::keyClicks(d.EdMargem, QString::fromLatin1(typed));
                                  EXPECT_EQ(d.EdMargem->text(), QString::fromLatin1(typed));
                              }),
                      "");
            // "0,5" and "0.5" must both give 0.5, and "1,25" must give 1.25 also when the format's
            // decimal separator is the point. A comma taken as a thousands separator would give 5
            // or 125.
            double expected = std::string(typed) == "1,25" ? 1.25 : 0.5;
            EXPECT_DOUBLE_EQ(config->Restaurante().MargemLeft(), expected);
            // Shown again in the machine's format.
            TfrmConfiguracaoAplicativo again(nullptr, *config);
            std::string shown = again.EdMargem->text().toStdString();
            // Looks for the separator that is not the decimal one. With the comma format, a typed
            // "0.5" was stored as half a centimetre and must come back without a point.
            EXPECT_EQ(shown.find(format.decimalSeparator == ',' ? '.' : ','), std::string::npos)
                << shown;
        }
    }
}

// The file and the port passed as in use both say 8080, so the note should appear only while the
// field holds something else.
TEST_F(DialogTest, AChangedPortSaysARestartIsNeeded) {
    writeFile(ini, "[SERVIDOR_MOBILE]\nPorta=8080\n");
    std::vector<std::string> said = confirmAll(
        QMessageBox::Yes,
        [](auto& d) {
            // isVisibleTo is asked instead of isVisible because the dialog is never shown here,
            // and isVisible would be false for each of its children.
            EXPECT_FALSE(d.LbReiniciar->isVisibleTo(&d));
            d.edtPorta->setText("8181");
            EXPECT_TRUE(d.LbReiniciar->isVisibleTo(&d));
            EXPECT_EQ(d.LbReiniciar->text(), "vale após reiniciar o servidor");
            // Going back to the port in use takes the note away again, so it depends on the value
            // and not on the field having been touched.
            d.edtPorta->setText("8080");
            EXPECT_FALSE(d.LbReiniciar->isVisibleTo(&d));
            d.edtPorta->setText("8181");
        },
        8080);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0],
              "Tovak Mobile Server|A porta nova (8181) passa a valer quando o servidor for "
              "reiniciado; até lá o aplicativo continua usando a porta 8080.");
    // The settings hold the new port at once although the running server keeps the old one. That
    // difference is what the box explains.
    EXPECT_EQ(config->ServidorMobile().Porta(), 8181);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Configurações salvas pela janela: Porta=8181 (antes “8080”)");
}

// The second page writes the keys the first lacks; the password is neither shown nor
// logged, and a field left alone is not written.
TEST_F(DialogTest, TheAdvancedPageSetsBackupsTimingsScreensAndTheDatabase) {
    // A password is stored beforehand so that the test can check that the old one, too, stays out
    // of the field and out of the log.
    writeFile(ini, "[CONEXAO_LOCAL]\nip=127.0.0.1\nsenha=segredo-antigo\n");
    confirmAll(QMessageBox::Yes, [](auto& d) {
        EXPECT_EQ(d.Paginas->tabText(1), "Avançado");
        EXPECT_EQ(d.edtBancoSenha->echoMode(), QLineEdit::Password);
        EXPECT_EQ(d.edtBancoSenha->text(), "");  // the stored one never enters the field
        // findText gives -1 for a queue that is not in the list, which would leave nothing
        // selected, so "Bar" has to be one of the test queues.
        d.edtReserva1->setCurrentIndex(d.edtReserva1->findText("Bar"));
        d.edtTempoImpressora->setText("25");
        d.edtValidadeTicket->setText("40");
        d.edtChaveTelas->setText("k-123");
        d.edtTelaAtencao->setText("7");
        d.edtTelaAtraso->setText("14");
        d.edtBancoIp->setText("10.0.0.5");
        d.edtBancoPorta->setText("3051");
        d.edtBancoCaminho->setText("/dados/restaurante.fdb");
        d.edtBancoUsuario->setText("CAIXA");
        d.edtBancoSenha->setText("senha-nova-42");
    });
    auto& r = config->Restaurante();
    EXPECT_EQ(r.ReservaImpressora(1), "Bar");
    EXPECT_EQ(r.ReservaImpressora(2), "");
    EXPECT_EQ(r.TempoImpressora(), 25);
    EXPECT_EQ(r.ValidadeTicket(), 40);
    EXPECT_EQ(r.TelaAtencao(), 7);
    EXPECT_EQ(r.TelaAtraso(), 14);
    EXPECT_EQ(config->ServidorMobile().ChaveTelas(), "k-123");
    // The three fields end up in one connection string, as address/port:path, so this single
    // comparison covers all of them.
    EXPECT_EQ(config->ConexaoLocal().GetStringConexao(), "10.0.0.5/3051:/dados/restaurante.fdb");
    EXPECT_EQ(config->ConexaoLocal().Usuario(), "CAIXA");
    EXPECT_EQ(config->ConexaoLocal().Senha(), "senha-nova-42");
    ASSERT_EQ(logged.size(), 1u);
    // Neither the new password, the old one nor the screens' key may appear, although other fields
    // are logged with their new and old values. For the password the line says only that it
    // changed.
    EXPECT_EQ(logged[0].find("senha-nova-42"), std::string::npos) << logged[0];
    EXPECT_EQ(logged[0].find("segredo-antigo"), std::string::npos) << logged[0];
    EXPECT_EQ(logged[0].find("k-123"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("senha alterada"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("ReservaImpressora1=Bar (antes ausente)"), std::string::npos)
        << logged[0];
    // Also covers ReservaImpressora2, whose name contains the same text. Neither printer was
    // touched, so neither may be named.
    EXPECT_EQ(logged[0].find("Impressora2"), std::string::npos) << logged[0];

    // Left empty, the password field keeps the stored one.
    confirmAll(QMessageBox::Yes, [](auto& d) { d.edtBancoUsuario->setText("SYSDBA"); });
    EXPECT_EQ(config->ConexaoLocal().Senha(), "senha-nova-42");
}

TEST_F(DialogTest, EveryFieldHasATooltipAndItsUnit) {
    // A key and a station are set so that the link fields, which are made per station, exist and
    // are checked too.
    writeFile(ini, "[SERVIDOR_MOBILE]\nChaveTelas=k\n[TELAS]\nCozinha=Cozinha\n");
    TfrmConfiguracaoAplicativo d(nullptr, *config);
    int fields = 0;
    for (QWidget* w : d.findChildren<QWidget*>()) {
        if (!qobject_cast<QLineEdit*>(w) && !qobject_cast<QComboBox*>(w) &&
            !qobject_cast<QCheckBox*>(w))
            continue;
        // An editable drop-down list holds a line edit of its own as a child. It is part of the
        // list and not a separate field, so it is skipped.
        if (!w->parentWidget() || qobject_cast<QComboBox*>(w->parentWidget())) continue;
        ++fields;
        EXPECT_FALSE(w->toolTip().isEmpty()) << w->objectName().toStdString();
    }
    // A lower bound, so that the loop cannot pass by finding few fields or none.
    EXPECT_GE(fields, 29);  // both pages
    for (QWidget* w :
         std::initializer_list<QWidget*>{d.edtLarguraBobina, d.EdMargem, d.edtValidadeTicket,
                                         d.edtTempoImpressora, d.edtTelaAtencao, d.edtTelaAtraso})
        EXPECT_TRUE(w->toolTip().contains(QRegularExpression(
            "milímetros|centímetros|minutos|segundos", QRegularExpression::CaseInsensitiveOption)))
            << w->objectName().toStdString();
    // The unit has to be readable beside the field as well, not only in the tooltip. contains() on
    // the list compares whole labels, so "cm" must be a label by itself.
    QStringList labels;
    for (QLabel* l : d.findChildren<QLabel*>()) labels << l->text();
    for (const char* u : {"milímetros", "cm", "minutos", "segundos"})
        EXPECT_TRUE(labels.contains(QString::fromUtf8(u))) << u;
}

// The kitchen screens: the key, and per station (and pass) its link, which its button
// copies; without a key the links are empty.
TEST_F(DialogTest, ScreensKeyAndALinkPerStation) {
    // Gives three links: the stations Cozinha and "Grelha Fora" and the pass "Passe". The pass
    // "cozinha" differs from a station only in letter case and must not add a fourth.
    writeFile(ini,
              "[SERVIDOR_MOBILE]\nPorta=8181\nChaveTelas=ab/12\n[TELAS]\nCozinha=Cozinha\n"
              "Grelha Fora=TelaGrelha\n[TELAS_PASSE]\nPasse=Cozinha,Grelha Fora\n"
              "cozinha=Grelha Fora\n");
    {
        TfrmConfiguracaoAplicativo dialog(nullptr, *config);
        EXPECT_EQ(dialog.edtChaveTelas->text(), "ab/12");
        // Stops the test on a different count, because the entries 1 and 2 are used below.
        ASSERT_EQ(dialog.btnCopiarLink.size(), 3u);  // the station named as a pass: once
        EXPECT_TRUE(dialog.edtLinksTelas[2]->text().endsWith(":8181/telas/Passe?chave=ab%2F12"))
            << dialog.edtLinksTelas[2]->text().toStdString();
        QString link = dialog.edtLinksTelas[1]->text();
        EXPECT_TRUE(link.startsWith("http://")) << link.toStdString();
        EXPECT_TRUE(link.endsWith(":8181/telas/Grelha%20Fora?chave=ab%2F12")) << link.toStdString();
        EXPECT_EQ(link, dialog.linkTela("Grelha Fora"));
        dialog.btnCopiarLink[1]->click();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
        // Every control inside the window, the buttons below the pages.
        dialog.Paginas->setCurrentIndex(1);
        // Each page is made current before its controls are measured, so both pages are checked in
        // the place where the person sees them.
        for (QWidget* page : {dialog.pgGeral, dialog.pgAvancado}) {
            dialog.Paginas->setCurrentWidget(page);
            for (QWidget* w : page->findChildren<QWidget*>()) {
                // Only what sits directly on the page is measured. Parts inside a control, such as
                // the line edit of a drop-down list, belong to that control's own area.
                if (w->parentWidget() != page) continue;
                QRect r(w->mapTo(&dialog, QPoint(0, 0)), w->size());
                EXPECT_TRUE(dialog.rect().contains(r)) << w->objectName().toStdString();
                EXPECT_LT(r.bottom(), dialog.btnConfirmar->y()) << w->objectName().toStdString();
            }
        }
        // Emptying the key clears the links at once, without a save. The dialog then goes away
        // unconfirmed, so the file keeps its key, as the checks after the block confirm.
        dialog.edtChaveTelas->setText("");
        EXPECT_EQ(dialog.edtLinksTelas[0]->text(), "");
    }
    EXPECT_TRUE(confirm().empty());
    EXPECT_EQ(config->ServidorMobile().ChaveTelas(), "ab/12");
    // Only the two stations of [TELAS] count. The names under [TELAS_PASSE] are not part of it.
    EXPECT_EQ(config->Telas().size(), 2u);
}

TEST_F(DialogTest, ChangedValuesAreSavedInTheirFormsAndRanges) {
    // The file starts with values the dialog must carry without correcting them: company 5000,
    // above its limit of 999, and a first tab of 500 above the last one of 100.
    writeFile(ini,
              "[RESTAURANTE]\nImpressora1=cozinha\nComandaInicial=500\nComandaFinal=100\n"
              "margemleft=0,5\nLarguraBobina=80\nValidadeTicket=45\n"
              "[SERVIDOR_MOBILE]\nPorta=12345\nempresa=5000\n");
    // The edit first checks how the values were loaded and only then changes some of them, so a
    // value altered during loading is noticed before the save.
    std::string error = confirm(QMessageBox::Yes, [](auto& d) {
        EXPECT_EQ(d.EdMargem->text(), "0,5");
        EXPECT_EQ(d.edtPorta->text(), "12345");
        EXPECT_EQ(d.edtEmpresa->text(), "5000");  // not brought into range on load
        EXPECT_EQ(d.edtValidadeTicket->text(), "45");
        EXPECT_EQ(d.edtImpressora3->itemText(0), "");
        // The empty entry at index 0 lets a printer be left unset. With at least four test queues
        // the list has five entries or more.
        EXPECT_GE(d.edtImpressora3->count(), 5);  // the empty entry and the test queues
        d.edtImpressora2->setCurrentIndex(d.edtImpressora2->findText("Bar"));
        // Indexes start at 0, so 2 picks the third model, stored by its full text "3-Padrão 56
        // Col".
        d.cModeloCozinha->setCurrentIndex(2);
        d.EdtQuantMesas->setText("2000");  // typed past the range: its bound
        d.ckbAgruparItens->setChecked(true);
        d.edtEmpresa->setText("7");
    });
    EXPECT_EQ(error, "");
    auto& r = config->Restaurante();
    // The list shows the installed queue as "Cozinha", but the file's own spelling stays because
    // the field was not changed.
    EXPECT_EQ(r.impressora1(), "cozinha");  // left alone
    EXPECT_EQ(r.impressora2(), "Bar");
    EXPECT_EQ(r.ModeloCozinha(), "3-Padrão 56 Col");
    // 2000 set by the person is brought down to 999. The same 2000 coming from the file is left as
    // written and marked, as the first test shows.
    EXPECT_EQ(r.QuantidadeMesas(), 999);
    EXPECT_TRUE(r.AgruparItensPedido());
    EXPECT_EQ(r.ComandaInicial(), 500);  // greater than the last: accepted as it was
    EXPECT_EQ(config->ServidorMobile().Empresa(), 7);
    EXPECT_EQ(config->ServidorMobile().Porta(), 12345);
}

TEST_F(DialogTest, PortsOfFiveDigitsAndTheTicketValidity) {
    // The cases build on one another through the same file. 65535 is the last port accepted, and
    // 65536, also five digits long, can be typed but is refused on saving.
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
        auto said = confirmAll(QMessageBox::Yes, [&](auto& d) {
            // The field is emptied first and then typed into, so that its limit of five digits
            // applies: of 123456 the final 6 is dropped and 12345 is what gets saved.
            d.edtPorta->clear();
            QTest::keyClicks(d.edtPorta, QString::fromLatin1(c.typed));
            EXPECT_EQ(d.edtPorta->text().toStdString(), c.shown);
            d.edtValidadeTicket->setText("90");
        });
        // An empty error text marks a case that must be saved. Its first character is then the
        // terminating zero, which counts as false.
        if (*c.error) {
            ASSERT_FALSE(said.empty());
            EXPECT_EQ(said[0], std::string("Tovak Mobile Server|") + c.error);
        } else {
            // Only the restart note follows.
            ASSERT_EQ(said.size(), 1u);
            EXPECT_NE(said[0].find("passa a valer quando o servidor for reiniciado"),
                      std::string::npos);
            // Compared with what the field showed and not with what was typed, since the two
            // differ for 123456.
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
    // Built after the translations are loaded, because a box takes its button texts when the
    // buttons are made. Qt's own texts carry the & of the keyboard shortcut, unlike "Não" and
    // "Sim" in the dialog's question.
    QMessageBox plain(QMessageBox::Question, "t", "q", QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(plain.button(QMessageBox::Yes)->text(), "&Sim");
    EXPECT_EQ(plain.button(QMessageBox::No)->text(), "&Não");
}

TEST_F(DialogTest, ASettingsFileThatCannotBeWrittenSaysSoInPortuguese) {
    // A file where the settings' folder should be: no user, root included, can write.
    writeFile(dir.path() / "pasta", "");
    // "pasta" is a plain file, so no T.INI can be created below it. Removing write permission
    // would not do, as root is not held back by it.
    TConfigFile blocked(dir.path() / "pasta" / "T.INI");
    TfrmConfiguracaoAplicativo dialog(nullptr, blocked);
    // Something has to change, since a confirmation without changes writes nothing and could not
    // fail.
    dialog.EdtQuantMesas->setText("60");
    BoxAnswers boxes({QMessageBox::Yes, QMessageBox::Ok});
    dialog.btnConfirmar->click();
    ASSERT_EQ(boxes.said.size(), 2u);
    // Only the beginning is compared. What follows the colon is the cause of the failure, whose
    // wording is not fixed here.
    EXPECT_EQ(boxes.said[1].rfind("Tovak Mobile Server|Não foi possível gravar o arquivo de "
                                  "configurações \"" +
                                      (dir.path() / "pasta" / "T.INI").string() + "\":",
                                  0),
              0u)
        << boxes.said[1];
}

TEST_F(DialogTest, RefusalsWriteNothing) {
    std::string before = readFile(ini);
    // "Não" ends the matter without another box, and the changed number of tables is dropped.
    EXPECT_EQ(confirm(QMessageBox::No, [](auto& d) { d.EdtQuantMesas->setText("77"); }), "");
    EXPECT_EQ(readFile(ini), before);
    for (const char* port : {"0", ""}) {
        std::string error = confirm(QMessageBox::Yes, [&](auto& d) {
            // A valid change goes along with the bad port on purpose. If the dialog wrote fields
            // one by one before checking them all, this one would reach the file.
            d.EdtQuantMesas->setText("77");
            d.edtPorta->setText(port);
        });
        EXPECT_EQ(error,
                  "Tovak Mobile Server|Número de porta informado inválido, informe um número "
                  "maior que 0 (zero)");
        EXPECT_EQ(readFile(ini), before);
    }
    // A field emptied is refused in Portuguese, and then nothing at all is written.
    std::string error = confirm(QMessageBox::Yes, [](auto& d) {
        d.EdtQuantMesas->setText("77");
        d.edtEmpresa->setText("");
    });
    EXPECT_EQ(error,
              "Tovak Mobile Server|Empresa: informe um número inteiro de 1 a 999 (“” não é um).");
    EXPECT_EQ(readFile(ini), before);
    // Covers all four attempts above: the "Não", the two ports and the empty company. A refused
    // save leaves no log line either.
    EXPECT_TRUE(logged.empty());
}

// The database of the second page's fields, tried without saving: what failed, or that
// it answered.
TEST_F(DialogTest, TestingTheConnectionSaysWhatFailed) {
    // Static, so the database is made once per process even when the test is repeated.
    static std::string db = freshDatabase("shell_dialog_tests");
    // The settings point to a file that does not exist, while the first try uses a good path from
    // the field. Its success shows that the fields are tried and not the stored path.
    writeSettings(ini, "/nao/existe.fdb");
    std::string before = readFile(ini);
    TfrmConfiguracaoAplicativo d(nullptr, *config);
    auto test = [&](const QString& path, const QString& password) {
        d.edtBancoCaminho->setText(path);
        d.edtBancoSenha->setText(password);
        // The try runs in the background: the click returns at once with the button disabled, and
        // the button is enabled again when the result is there.
        d.btnTestarConexao->click();
        EXPECT_FALSE(d.btnTestarConexao->isEnabled());
        QElapsedTimer t;
        t.start();
        // The result can only arrive while events are processed. The limit of 20 seconds keeps a
        // try that never ends from hanging the run.
        while (!d.btnTestarConexao->isEnabled() && t.elapsed() < 20000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        return std::make_pair(d.LbTesteConexao->text().toStdString(),
                              d.LbTesteConexao->palette().color(QPalette::WindowText));
    };
    // The password field is empty here and the login still has to work, in line with the rule that
    // an empty field stands for the stored password.
    auto [ok, okColour] = test(QString::fromStdString(db), "");
    EXPECT_EQ(ok, "Conexão bem-sucedida com 127.0.0.1/3050:" + db + ".");
    EXPECT_EQ(okColour, QColor(0, 128, 0));
    auto [missing, missingColour] = test("/nao/existe.fdb", "");
    EXPECT_EQ(missing.rfind("O arquivo do banco de dados não foi encontrado", 0), 0u) << missing;
    // The message names the setting to correct, by section and key, besides the path that was
    // tried.
    EXPECT_NE(missing.find("[CONEXAO_LOCAL] caminho"), std::string::npos) << missing;
    EXPECT_NE(missing.find("/nao/existe.fdb"), std::string::npos) << missing;
    EXPECT_EQ(missingColour, QColor(200, 0, 0));
    auto [login, loginColour] = test(QString::fromStdString(db), "senha-errada");
    EXPECT_NE(login.find("[CONEXAO_LOCAL] usuario e senha"), std::string::npos) << login;
    EXPECT_EQ(loginColour, QColor(200, 0, 0));
    // The message may quote the path but must not repeat the password that was typed.
    EXPECT_EQ(login.find("senha-errada"), std::string::npos) << login;
    EXPECT_EQ(readFile(ini), before);  // a test saves nothing
}

TEST_F(DialogTest, SpinFieldsAndKeyboardOrder) {
    TfrmConfiguracaoAplicativo d(nullptr, *config);
    // Values are brought to the nearest bound: 5000000 becomes 999999, and a text that is not a
    // number becomes the lowest value, 1.
    d.EdtComandaFinal->setValue(5000000);
    EXPECT_EQ(d.EdtComandaFinal->text(), "999999");
    d.EdtQuantMesas->setText("abc");
    EXPECT_EQ(d.EdtQuantMesas->value(), 1);
    EXPECT_EQ(d.windowTitle(), "Configurar Aplicativo");
    EXPECT_EQ(d.width(), 523);
    EXPECT_EQ(d.Paginas->tabText(0), "Geral");
    // The first page keeps the specified places.
    EXPECT_EQ(d.edtEmpresa->geometry(), QRect(139, 3, 66, 22));
    EXPECT_EQ(d.edtPorta->geometry(), QRect(139, 194, 66, 21));
    EXPECT_EQ(d.ckbUsarMesasNoMobile->pos(), QPoint(139, 323));
    EXPECT_EQ(d.edtEmpresa->parentWidget(), d.pgGeral);
    // The order of the Tab key, which is not simply from top to bottom: after the two buttons it
    // goes on to four more fields. A control added to this page has to be placed in this chain
    // deliberately.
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
    // Stops one short of the end because each step compares a control with the one after it,
    // giving 16 pairs for the 17 controls.
    for (size_t i = 0; i + 1 < std::size(expected); ++i) {
        // The focus chain holds every widget, labels and containers included. Those that do not
        // take the Tab key are passed over, as the Tab key itself does.
        QWidget* next = expected[i]->nextInFocusChain();
        while (next && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
        EXPECT_EQ(next, expected[i + 1]) << i;
    }
}

class WindowTest : public ::testing::Test {
  protected:
    TempDir dir;
};

// Polls the window (as its timer does) until `done` holds, for at most 15 seconds.
template <typename Done>
bool waitShown(TfrmMainServer& w, Done done) {
    // The condition is looked at after each refresh, so it is tested at least once. False means
    // the time ran out, and the callers turn that into a failure with their own message.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 15000) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        // Called directly, so the test does not depend on when the window's own timer fires.
        // Processing events first lets results from the background reach the window.
        w.updateStatus();
        if (done()) return true;
    }
    return false;
}

TEST_F(WindowTest, DatabaseStatusAndStatusBar) {
    // Made once per process. The cases are a database that answers, a path without a file and an
    // empty path, which still shows address and port before an empty name.
    static std::string db = freshDatabase("shell_tests");
    struct Case {
        std::string path;
        QString text;
        QColor color;
        std::string logged;  // the start's log line after the time
    } cases[] = {
        {db, "Conexão ATIVA", QColor(0, 128, 0),
         "Banco de dados 127.0.0.1/3050:" + db + ": Conexão ATIVA"},
        {"/nao/existe.fdb", "Conexão INATIVA", QColor(255, 0, 0),
         "Banco de dados 127.0.0.1/3050:/nao/existe.fdb: Conexão INATIVA (O arquivo do banco "
         "de dados não foi encontrado ou não é um banco de dados: confira "
         "[CONEXAO_LOCAL] caminho. Firebird: I/O error"},
        {"", "Conexão INATIVA", QColor(255, 0, 0),
         "Banco de dados 127.0.0.1/3050:: Conexão INATIVA ("}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        writeSettings(dir.path() / "T.INI", c.path);
        TConfigFile config(dir.path() / "T.INI");
        // The log folder is emptied for each case, so that the log read below holds just what this
        // start wrote.
        std::filesystem::remove_all(dir.path() / "logs");
        TdtmConexao dtm(config, dir.path() / "logs");
        TfrmMainServer w(config, dtm);
        // The start says in the log what the window shows, the reason included.
        std::string log = readFile(dtm.log().currentFile());
        // The first 11 characters are the time and its separator, "HH:MM:SS - " (8 + 3). The min
        // keeps substr from throwing when the log is shorter than that, so a missing line fails
        // with the log printed.
        EXPECT_EQ(log.substr(std::min(log.size(), size_t{11}), c.logged.size()), c.logged) << log;
        // One line per start: the first test of the connection is logged once, whatever the
        // outcome.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_EQ(w.LbConectado->text(), c.text);
        EXPECT_EQ(w.LbConectado->palette().color(QPalette::WindowText), c.color);
        EXPECT_EQ(w.StatusPanel0->text().toStdString(), "127.0.0.1/3050:" + c.path);
        EXPECT_EQ(w.StatusPanel1->text(), TfrmMainServer::localAddress());
        w.setListening(8181, 0);
        EXPECT_TRUE(w.StatusPanel1->text().endsWith("8181"))
            << w.StatusPanel1->text().toStdString();
        EXPECT_FALSE(dtm.FDConnection1().connected());    // opened once as a test, closed again
        EXPECT_FALSE(w.isVisible() && !w.isMinimized());  // never shown at start-up
        // Down, the reason follows below the line.
        bool up = c.color == QColor(0, 128, 0);
        // With the database up there is no reason to wait for, so the first round is enough. With
        // it down, the reason comes from the background watch and may need several rounds.
        EXPECT_TRUE(waitShown(w, [&] { return up || !w.LbMotivo->text().isEmpty(); }));
        EXPECT_EQ(w.LbMotivo->isHidden(), up);
        EXPECT_EQ(w.LbConectado->text(), c.text);  // the watch agrees with the start
        w.TrayIcon1DblClick();
        EXPECT_TRUE(w.isVisible());
        EXPECT_FALSE(w.isMinimized());
        EXPECT_FALSE(w.TrayIcon1->isVisible());
        // The handlers are called directly, as no real notification area is needed then. Either a
        // hidden or a minimised window is accepted, which covers a platform without such an area.
        w.ApplicationEvents1Minimize();
        EXPECT_FALSE(w.isVisible() && !w.isMinimized());
    }
}

// The line follows the database both ways within seconds: a file that is missing and
// then made, a server that cannot be reached and then can, twice; the log tells each
// loss and each return once.
TEST_F(WindowTest, TheDatabaseLineFollowsTheDatabaseGoingAndComingBack) {
    // The same path that freshDatabase("shell_follow") fills later. An old file is removed first,
    // so that the window starts with the file missing.
    const std::string path = std::string(TMS_TEST_DB_DIR) + "/shell_follow.fdb";
    std::filesystem::remove(path);
    // The window talks to Firebird through this relay. Stopping the relay looks like an
    // unreachable server, while Firebird itself keeps running for the other tests.
    TcpRelay relay(3050);
    writeSettings(dir.path() / "T.INI", path, "", relay.port());
    TConfigFile config(dir.path() / "T.INI");
    TdtmConexao dtm(config, dir.path() / "logs");
    TfrmMainServer w(config, dtm);
    // Text, reason and colour must all agree before the state counts as reached, so a window that
    // changed only one of them is not taken for finished.
    auto down = [&] {
        return w.LbConectado->text() == "Conexão INATIVA" && !w.LbMotivo->text().isEmpty() &&
               w.LbConectado->palette().color(QPalette::WindowText) == QColor(255, 0, 0);
    };
    auto up = [&] {
        return w.LbConectado->text() == "Conexão ATIVA" && w.LbMotivo->isHidden() &&
               w.LbConectado->palette().color(QPalette::WindowText) == QColor(0, 128, 0);
    };
    auto count = [&](const std::string& what) {
        std::string log = readFile(dtm.log().currentFile());
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    // Each reason in Portuguese with the setting to check, then Firebird's words.
    auto reason = [&] { return w.LbMotivo->text().toStdString(); };
    ASSERT_TRUE(waitShown(w, down));
    EXPECT_EQ(reason().rfind("O arquivo do banco de dados não foi encontrado ou não é um banco de "
                             "dados: confira [CONEXAO_LOCAL] caminho. Firebird: ",
                             0),
              0u)
        << reason();
    EXPECT_NE(reason().find("shell_follow.fdb"), std::string::npos) << reason();

    // The file appears while the window is already watching, and the line has to turn without a
    // restart or a change of the settings.
    freshDatabase("shell_follow");
    EXPECT_TRUE(waitShown(w, up));
    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE(outage);
        relay.stop();
        EXPECT_TRUE(waitShown(w, down));
        EXPECT_EQ(reason().rfind("Não foi possível falar com o servidor do banco de dados: confira "
                                 "[CONEXAO_LOCAL] ip e porta",
                                 0),
                  0u)
            << reason();
        relay.start();
        EXPECT_TRUE(waitShown(w, up));
        // Starting without the file is not a loss, so the number of losses equals the number of
        // outages so far. A loss reported again on each round of the watch would make it larger.
        EXPECT_EQ(count("Conexão com o banco de dados 127.0.0.1/" + std::to_string(relay.port()) +
                        ":" + path + " perdida: Não foi possível falar com o servidor"),
                  static_cast<size_t>(outage));
        // One more than the outages, because the file being made already counted as a return: 2
        // after the first outage and 3 after the second.
        EXPECT_EQ(count("Conexão com o banco de dados 127.0.0.1/" + std::to_string(relay.port()) +
                        ":" + path + " restabelecida"),
                  static_cast<size_t>(outage + 1));  // the first: the file made
    }
    std::string log = readFile(dtm.log().currentFile());
    // Every line whole, with its time.
    std::istringstream lines(log);
    // A line broken in two or mixed with another would have a part without the time at its start
    // and fail here.
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d - ")
                        .match(QString::fromStdString(line))
                        .hasMatch())
            << line;
}

// Printers by number and role, two numbers on one queue two lines, the bill printer as
// the spooler has it, trouble in red; an empty configuration says so.
TEST_F(WindowTest, PrinterLinesByNumberAndRole) {
    writeSettings(dir.path() / "T.INI", "/nao/existe.fdb",
                  "[RESTAURANTE]\nImpressora1=Cozinha\nImpressora2=Cozinha\nImpressora3=\n"
                  "ImpressoraPrevia=Caixa\n");
    TConfigFile config(dir.path() / "T.INI");
    TdtmConexao dtm(config, dir.path() / "logs");
    report::CupsPrintSink spooler;
    // The window asks for the state of a queue through this function. It refers to spooler, which
    // is declared earlier and so outlives the window.
    TfrmMainServer w(config, dtm, nullptr,
                     [&](const std::string& queue) { return spooler.queueState(queue); });
    auto lines = [&] {
        std::vector<std::string> out;
        for (QLabel* l : w.LbImpressoras) out.push_back(l->text().toStdString());
        return out;
    };
    using Lines = std::vector<std::string>;
    // The size is checked before index 2 is used, as the lines may not be complete yet. The colon
    // appears only once the spooler has answered for the bill printer.
    ASSERT_TRUE(waitShown(w, [&] {
        return lines().size() == 3 && lines()[2].find(':') != std::string::npos;
    })) << ::testing::PrintToString(lines());
    // Printer 3 is empty and gets no line. Printers 1 and 2 share a queue, yet each keeps its own
    // line, and only the bill line carries a state when all is well.
    EXPECT_EQ(lines(), (Lines{"Impressora 1 — Cozinha", "Impressora 2 — Cozinha",
                              "Conta — Caixa: imprimindo normalmente"}));
    QColor normal = w.LbImpressoras[0]->palette().color(QPalette::WindowText);
    EXPECT_EQ(w.LbImpressoras[2]->palette().color(QPalette::WindowText), normal);

    // A bill queue that refuses jobs, and one CUPS does not have: red.
    for (const char* queue : {"Rejeita", "NaoExiste"}) {
        SCOPED_TRACE(queue);
        // Changed while the window is open: the next rounds must pick up the new queue without a
        // restart.
        config.Restaurante().SetimpressoraPrevia(queue);
        std::string expected =
            std::string("Conta — ") + queue + ": " +
            (std::string(queue) == "Rejeita" ? "fila parada no CUPS" : "fila inexistente");
        EXPECT_TRUE(waitShown(w, [&] { return lines().back() == expected; })) << lines().back();
        EXPECT_EQ(w.LbImpressoras.back()->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        EXPECT_NE(normal, QColor(255, 0, 0));
    }

    writeSettings(dir.path() / "T.INI", "/nao/existe.fdb", "[RESTAURANTE]\nImpressora1=\n");
    // The list follows the file at once here, with no wait for the spooler, since there is no
    // queue left to ask about.
    w.updateQueueStatus();
    EXPECT_EQ(lines(), (Lines{"Nenhuma impressora configurada: os pedidos não são impressos "
                              "(botão Configurar)"}));
    EXPECT_NE(w.LbImpressoras[0]->palette().color(QPalette::WindowText), normal);
}

// A printer name that is no queue and no station's says "fila inexistente" (red) from
// the start, one only a station shows "somente tela"; the log tells each once the
// spooler answers, and again only what a change of the settings brings anew.
TEST_F(WindowTest, PrinterNamesNoOneHasOrOnlyAScreenShows) {
    // One printer of each kind: a real queue, a misspelt one ("Cozinah"), a name that only the
    // station Grelha uses, and the bill printer.
    writeSettings(
        dir.path() / "T.INI", "/nao/existe.fdb",
        "[RESTAURANTE]\nImpressora1=Cozinha\nImpressora2=Cozinah\nImpressora3=TelaGrelha\n"
        "ImpressoraPrevia=Caixa\n[TELAS]\nGrelha=TelaGrelha\n");
    TConfigFile config(dir.path() / "T.INI");
    TdtmConexao dtm(config, dir.path() / "logs");
    auto screens = startScreens(dir.path() / "screens", dtm);
    report::CupsPrintSink spooler;
    TfrmMainServer w(
        config, dtm, nullptr, [&](const std::string& queue) { return spooler.queueState(queue); },
        QueueLookup{&spooler, screens.get()});
    auto lines = [&] {
        std::vector<std::string> out;
        for (QLabel* l : w.LbImpressoras) out.push_back(l->text().toStdString());
        return out;
    };
    auto count = [&](const std::string& what) {
        std::string log = readFile(dtm.log().currentFile());
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    // Builds the full log line expected for printer 2, the one that the test renames. The line has
    // to give the section, the key, the effect on the orders and what to check.
    auto missing = [](const std::string& queue) {
        return "[RESTAURANTE] Impressora2=\"" + queue +
               "\": fila inexistente (impressora 2: não é fila do CUPS nem de uma estação de "
               "[TELAS]); os pedidos dela não são impressos. Confira o nome da fila no CUPS.";
    };
    const std::string screensOnly =
        "[RESTAURANTE] Impressora3=\"TelaGrelha\" não é fila do CUPS: os pedidos da impressora 3 "
        "só aparecem nas telas da estação \"Grelha\" ([TELAS]), nada é impresso. Se era para "
        "imprimir, confira o nome da fila no CUPS.";
    using Lines = std::vector<std::string>;
    const Lines expected{"Impressora 1 — Cozinha", "Impressora 2 — Cozinah: fila inexistente",
                         "Impressora 3 — TelaGrelha: somente tela",
                         "Conta — Caixa: imprimindo normalmente"};
    ASSERT_TRUE(waitShown(w, [&] { return lines() == expected; }))
        << ::testing::PrintToString(lines());
    QColor normal = QApplication::palette().color(QPalette::WindowText);
    EXPECT_EQ(w.LbImpressoras[1]->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_EQ(w.LbImpressoras[2]->palette().color(QPalette::WindowText), normal);
    EXPECT_EQ(count(missing("Cozinah")), 1u);
    EXPECT_EQ(count(screensOnly), 1u);

    // Mended: the line goes; another name no one has is told once the spooler answers.
    config.Restaurante().Setimpressora2("Bar");
    EXPECT_TRUE(waitShown(w, [&] { return lines()[1] == "Impressora 2 — Bar"; })) << lines()[1];
    // From here until the services run again, results are only kept in variables. A failed ASSERT
    // would leave the test with the spooler stopped and upset the tests after it.
    run(std::string(TMS_SOURCE_DIR) + "/scripts/cups-stop.sh");
    bool spoolerDown = waitShown(
        w, [&] { return lines().back() == "Conta — Caixa: serviço de impressão parado"; });
    // A name the spooler was never asked of in this process (its last answers are kept).
    static int tries = 0;
    // Counted up on each repetition in the same process: "Varanda1", then "Varanda2". A name used
    // again might be answered from the kept answers instead of being unknown.
    const std::string fresh = "Varanda" + std::to_string(++tries);
    config.Restaurante().Setimpressora2(fresh);
    // While the spooler is down, nobody can tell whether the name is a queue, so the line shows it
    // without "fila inexistente".
    bool unknownWhileDown = waitShown(w, [&] { return lines()[1] == "Impressora 2 — " + fresh; });
    // Two rounds of the watch (every 2 s) with the spooler down: nothing to tell yet.
    QElapsedTimer rounds;
    rounds.start();
    // 5 seconds hold at least two rounds of 2 seconds. The loop ends early as soon as the message
    // appears, since that already decides the check below.
    while (rounds.elapsed() < 5000 && count(missing(fresh)) == 0) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        w.updateStatus();
    }
    size_t toldWhileDown = count(missing(fresh));
    // Run before any of the kept results is checked, so the spooler is back whatever they say.
    run(std::string(TMS_SOURCE_DIR) + "/scripts/test-services.sh start >/dev/null");
    EXPECT_TRUE(spoolerDown) << lines().back();
    EXPECT_TRUE(unknownWhileDown) << lines()[1];
    EXPECT_EQ(toldWhileDown, 0u);
    EXPECT_TRUE(waitShown(w, [&] {
        return lines()[1] == "Impressora 2 — " + fresh + ": fila inexistente";
    })) << lines()[1];
    EXPECT_EQ(count(missing(fresh)), 1u);
    EXPECT_EQ(count(missing("Cozinah")), 1u);
    EXPECT_EQ(count(screensOnly), 1u);  // not new: not told again
}

TEST_F(WindowTest, EveryTextReadsInsideTheWindowAndNothingOverlaps) {
    writeSettings(dir.path() / "T.INI", "/var/lib/firebird/3.0/data/restaurante.fdb",
                  "[RESTAURANTE]\nImpressora1=Cozinha\nImpressora2=Bar\nImpressora3=Grelha\n"
                  "ImpressoraPrevia=Caixa\n");
    TConfigFile config(dir.path() / "T.INI");
    TdtmConexao dtm(config, dir.path() / "logs");
    TfrmMainServer w(config, dtm);
    EXPECT_EQ(w.LbServidor->text(), "DEREVAVO ZEZURID AVIDID - " TMS_VERSION);
    // Waiting for the reason means the window is measured with its fullest contents, the extra
    // text below the status line included.
    ASSERT_TRUE(waitShown(w, [&] { return !w.LbMotivo->text().isEmpty(); }));
    // The longest texts the panels get: a LAN address, many tickets waiting.
    w.StatusPanel1->setText("192.168.100.200:18080 · HTTPS 18443");
    w.StatusPanel2->setText("128 pedidos aguardando impressão desde 20:31:05");
    // The window starts hidden. It is shown and its pending events are processed before measuring,
    // so that the places and visibility are the ones on screen.
    w.TrayIcon1DblClick();
    QApplication::processEvents();

    struct Shown {
        std::string name;
        QWidget* widget;
        // An empty text leaves out the check that the text fits. The widget must still be visible,
        // inside the window and clear of the others.
        QString text;
    };
    std::vector<Shown> shown = {{"banner", w.LbServidor, w.LbServidor->text()},
                                {"site", w.LbSite, w.LbSite->text()},
                                {"database", w.StatusPanel0, {}},
                                {"address", w.StatusPanel1, w.StatusPanel1->text()},
                                {"status", w.LbConectado, w.LbConectado->text()},
                                {"reason", w.LbMotivo, {}},
                                {"button", w.btnConfigurar, w.btnConfigurar->text()},
                                {"logo", w.Image1, QString()}};
    for (QLabel* l : w.LbImpressoras) shown.push_back({l->text().toStdString(), l, {}});
    const QRect window(QPoint(0, 0), w.size());
    // Widgets can have different parents, so their places are brought into the window's
    // coordinates before they are compared.
    auto inWindow = [&](QWidget* x) { return QRect(x->mapTo(&w, QPoint(0, 0)), x->size()); };
    for (const auto& s : shown) {
        SCOPED_TRACE(s.name);
        QRect r = inWindow(s.widget);
        EXPECT_TRUE(s.widget->isVisible());
        EXPECT_TRUE(window.contains(r))
            << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
        if (!s.text.isEmpty()) {
            QFontMetrics fm(s.widget->font());
            // Measured with the widget's own font against the area inside its margins, so a text
            // cut off at the edge fails although the widget itself lies inside the window.
            EXPECT_LE(fm.horizontalAdvance(s.text), s.widget->contentsRect().width());
            EXPECT_LE(fm.height(), s.widget->contentsRect().height());
        }
        for (const auto& other : shown) {
            // The loops go by reference, so comparing addresses finds the entry itself. Without
            // this, each widget would overlap itself.
            if (&other == &s) continue;
            EXPECT_FALSE(r.intersects(inWindow(other.widget))) << "over " << other.name;
        }
    }
}

TEST(Guard, OneCopyPerExecutablePath) {
    bool forward = false;
    TCheckPrevious first("/opt/a/TovakMobileServer");
    // False means that no copy was running before and this one now holds the place. The function
    // given is called when a later copy with the same path starts.
    ASSERT_FALSE(first.CheckPreviousInstance([&] { forward = true; }));
    {
        TCheckPrevious other("/opt/b/TovakMobileServer");
        // The guard goes by the executable's path, so a copy in another folder finds no earlier
        // one.
        EXPECT_FALSE(other.CheckPreviousInstance({}));  // another path runs too
    }
    TCheckPrevious second("/opt/a/TovakMobileServer");
    EXPECT_TRUE(second.CheckPreviousInstance({}));
    // The news of the second copy reaches the first through the event loop, so events are
    // processed until it arrives, for at most 3 seconds.
    QElapsedTimer t;
    t.start();
    while (!forward && t.elapsed() < 3000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(forward);
}

// Run on a display with a notification area (tests/shell/with-tray.sh).
TEST(TrayTest, MinimiseHidesIntoTheTrayAndDoubleClickShows) {
    // Without a notification area the window would behave differently and the checks below would
    // mean nothing, so the test stops here.
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    TempDir dir;
    writeSettings(dir.path() / "T.INI", "/nao/existe.fdb");
    TConfigFile config(dir.path() / "T.INI");
    TdtmConexao dtm(config, dir.path() / "logs");
    TfrmMainServer w(config, dtm);
    // The window manager answers to showing and minimising a little later, so events are processed
    // for a fixed 300 ms before each look at the window.
    auto settle = [] {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 300) QApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    settle();
    // Stricter than in the other window tests: with a real notification area the window has to be
    // hidden, and being minimised is not enough.
    EXPECT_FALSE(w.isVisible());  // hidden at start-up, the icon shown instead
    EXPECT_TRUE(w.TrayIcon1->isVisible());
    EXPECT_EQ(w.TrayIcon1->toolTip(), "Tovak Mobile Server");
    w.TrayIcon1DblClick();
    settle();
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.TrayIcon1->isVisible());
    // Goes the way of a real user, through the window's change of state, instead of calling the
    // handler directly as the other tests do.
    w.showMinimized();  // the user minimises: back into the notification area
    settle();
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(w.TrayIcon1->isVisible());
}
