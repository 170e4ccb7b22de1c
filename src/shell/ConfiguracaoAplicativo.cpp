/*
 * Builds the settings dialog, fills it from the configuration file and writes back only the keys
 * whose controls changed. The constructor lays out the controls and then calls FormCreate, where
 * small loader lambdas read each key, fill its control and register a Setting through bind.
 * Setting ties a key to two functions, one giving what the control holds and one giving the
 * checked text to write. btnConfirmarClick walks that list, validates every change first and then
 * writes them in list order. A value the server can't read stays in its control, marked in red by
 * mark, and is left alone on saving until the person alters it. The connection test runs on its
 * own thread and reports back through the event loop, so the widgets are touched only on the
 * window thread.
 */
#include "shell/ConfiguracaoAplicativo.h"

#include <QClipboard>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPrinterInfo>
#include <QRegularExpressionValidator>
#include <QTabBar>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>

#include "base/Errors.h"
#include "base/Regional.h"
#include "base/Text.h"
#include "data/FbDatabase.h"
#include "shell/MainServer.h"
#include "shell/UiFonts.h"

namespace tms {

namespace {
const QString kTitle = QStringLiteral("Tovak Mobile Server");
// Section names as passed to the file. kMobile also serves btnConfirmarClick to recognise a change
// of the HTTP port.
const std::string kRestaurante = "RESTAURANTE", kMobile = "SERVIDOR_MOBILE",
                  kConexao = "CONEXAO_LOCAL";
const QColor kMarkText(176, 0, 0), kMarkBase(255, 228, 225);
// Completes the sentence that mark builds: it follows the quoted value and a comma, so it has to
// start in lower case and carry no full stop.
const char* const kNoQueue = "que não é uma fila instalada agora";

// These two short conversions go through UTF-8 both ways, so accented printer names and paths
// survive the trip between Qt and std::string.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}
std::string s(const QString& q) {
    return q.toStdString();
}

// The entry whose text equals the value without regard to case, or none.
void pick(QComboBox* box, const std::string& value) {
    // Clearing the selection first lets the caller tell a failed search: with no match the index
    // stays at -1, which the choice loader tests before adding an entry of its own.
    box->setCurrentIndex(-1);
    for (int i = 0; i < box->count(); ++i)
        if (equalsNoCase(s(box->itemText(i)), value)) {
            box->setCurrentIndex(i);
            return;
        }
}

// The picked entry's value: an entry added for a value of the file carries it apart
// from what it shows.
std::string valueOf(const QComboBox* box) {
    // No selection reads as an empty value, the same as the blank first entry of the printer
    // lists.
    int i = box->currentIndex();
    if (i < 0) return {};
    // An added entry shows “Cozinha (não instalada)” but carries “Cozinha” as its data, and it is
    // the data that gets written. Plain entries have no data, so their visible text is the value.
    QVariant kept = box->itemData(i);
    return kept.isValid() ? s(kept.toString()) : s(box->itemText(i));
}

// "0.##" with the regional separator; zero shows as an empty field.
QString margemText(double v) {
    if (v == 0) return {};
    std::string t = moneyText(Decimal::fromDouble(v, 2));
    while (!t.empty() && t.back() == '0') t.pop_back();
    // The zeros are stripped from the right until another character stops them, and a separator
    // left at the end goes too: “0,50” becomes “0,5”, and “10,00” becomes “10,” and then “10”. The
    // separator is what protects the zero of the 10.
    if (!t.empty() && t.back() == regional().decimalSeparator) t.pop_back();
    std::string out;
    // Thousands separators are dropped because parseDecimal turns commas into points and refuses a
    // text with two of them: “1.234,5” could be shown but not read back.
    for (char c : t)
        if (regional().thousandsSeparator.empty() || c != regional().thousandsSeparator[0])
            out += c;
    return q(out);
}

// A decimal number written with a comma or a point, whatever the machine's format.
std::optional<double> parseDecimal(const std::string& text) {
    // After the replacement “0,5” and “0.5” are the same text. “1.234,5” ends up with two points
    // and is refused instead of being guessed at.
    QString t = q(trim(text)).replace(QLatin1Char(','), QLatin1Char('.'));
    if (t.isEmpty() || t.count(QLatin1Char('.')) > 1) return std::nullopt;
    bool ok = false;
    // The C locale keeps the result independent of the machine's regional format, since the
    // separator is already a point here.
    double v = QLocale::c().toDouble(t, &ok);
    // Words such as “inf” and “nan” can parse as numbers, so the finite check is what keeps them
    // out of the margin.
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A port number: 1 to 65535.
std::optional<int> parsePort(const std::string& text) {
    // Used for the text of the file as well as for what is being typed, so a blank, a word, 0 and
    // 70000 must all come out as none without throwing.
    auto v = parseIntOrHex(trim(text));
    if (!v || *v < 1 || *v > 65535) return std::nullopt;
    return *v;
}

// Marks a control that shows a value of the file as written because it is no valid
// value: in red, its tooltip saying what the file holds and what the server uses.
void mark(QWidget* w, const std::string& written, const QString& why, const QString& used) {
    // This property is the mark itself; the colours only show it. unmark, naoLido and
    // TSpinField::focusOutEvent read it to know that the text is still the file's own.
    w->setProperty("naoLido", true);
    QPalette p = w->palette();
    // Line edits, check boxes and buttons draw their text with different palette roles, so all
    // three are set and one function serves every kind of control.
    for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        p.setColor(role, kMarkText);
    p.setColor(QPalette::Base, kMarkBase);
    w->setPalette(p);
    // The tooltip is rebuilt from the stored hint and not from the current tooltip, so marking
    // again doesn't pile up sentences. The control must have had its hint set before. An empty
    // used text leaves out the part about what the server uses.
    w->setToolTip(
        w->property("dica").toString() +
        QStringLiteral("\n\nNo arquivo está “%1”, %2%3. Fica como está ao confirmar, a "
                       "menos que você o altere.")
            .arg(q(written), why,
                 used.isEmpty() ? QString() : QStringLiteral("; o servidor usa ") + used));
}

void unmark(QWidget* w) {
    // Called on each edit, so it returns at once for a control that isn't marked and leaves its
    // palette and tooltip as they are.
    if (!w->property("naoLido").toBool()) return;
    w->setProperty("naoLido", false);
    // An empty palette sets no colours of its own, so the control goes back to those it inherits
    // from its parent and the style.
    w->setPalette(QPalette());
    w->setToolTip(w->property("dica").toString());
}

// Every field says what it is, its unit and its key in the file.
void hint(QWidget* w, const QString& text) {
    // The text is kept apart from the tooltip because mark extends the tooltip and unmark needs
    // the plain hint to restore it.
    w->setProperty("dica", text);
    w->setToolTip(text);
}
// For literals of this source, which are UTF-8; Portuguese accents would be lost in a Latin-1
// conversion.
void hint(QWidget* w, const char* text) {
    hint(w, QString::fromUtf8(text));
}
}  // namespace

// One key of the file and the control that shows it.
struct TfrmConfiguracaoAplicativo::Setting {
    // Takes what is known before the control is filled. state and text are assigned by the loader
    // afterwards, and loaded by bind.
    Setting(std::string s, std::string k, QWidget* c, std::optional<std::string> v)
        : section(std::move(s)), key(std::move(k)), control(c), stored(std::move(v)) {}
    std::string section, key;  // the key as written when the file does not have it yet
    QWidget* control;
    // Trimmed of outer blanks by the loader. Absent and present but empty are different cases:
    // only an absent key falls back to the default, and the log says “ausente” for it.
    std::optional<std::string> stored;  // as the file has it; none when absent
    // Compared as text with loaded to detect a change, so any stable form will do: the lists use
    // the index of the entry, the check boxes “1” and “0”.
    std::function<QString()> state;     // what the control holds now
    QString loaded;                     // ... and held when loaded
    // The text to write for what the control holds; throws AppError, in Portuguese,
    // when that is no valid value.
    std::function<std::string()> text;
    bool secret = false;  // its value is never logged
};

// The validator lets through digits with an optional leading minus and doesn't check the range,
// because a number is out of range while it is half typed. The limits are applied by setValue.
TSpinField::TSpinField(int minimum, int maximum, QWidget* parent)
    : QLineEdit(parent), min_(minimum), max_(maximum) {
    setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?\\d*")), this));
}

// Text that is no number, such as an empty field or a lone “-”, counts as the minimum. The result
// isn't clamped here: “1500” in a field of 1 to 999 gives 1500.
int TSpinField::value() const {
    auto v = parseInt32(s(text()));
    return v ? *v : min_;
}

// Every number set through here lands inside the range. FormCreate uses setText directly instead,
// so that it can show an invalid value of the file unchanged.
void TSpinField::setValue(int v) {
    setText(QString::number(std::clamp(v, min_, max_)));
}

// Leaving the field pulls what was typed into the range: with limits 1 to 999, “1500” becomes
// “999” and “-” becomes “1”. An empty field stays empty and is refused on saving, so a cleared
// field doesn't silently turn into the minimum.
void TSpinField::focusOutEvent(QFocusEvent* e) {
    // A value of the file kept as written stays so until the person types.
    if (!text().isEmpty() && (isModified() || !property("naoLido").toBool())) setValue(value());
    QLineEdit::focusOutEvent(e);
}

void TSpinField::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Up || e->key() == Qt::Key_Down) {
        // Steps from value(), so an empty field with a minimum of 1 goes to 2 on Up, while Down
        // computes 0 and is clamped back to 1.
        setValue(value() + (e->key() == Qt::Key_Up ? 1 : -1));
        return;
    }
    QLineEdit::keyPressEvent(e);
}

// portaEmUso is the port the running server listens on; when it is zero or negative the configured
// port stands in. The kept number decides when the restart notice appears and goes into the screen
// links. config is held by reference and must outlive the dialog.
TfrmConfiguracaoAplicativo::TfrmConfiguracaoAplicativo(QWidget* AOwner, TConfigFile& config,
                                                       Log log, int portaEmUso)
    : QDialog(AOwner),
      config_(config),
      log_(std::move(log)),
      portaEmUso_(portaEmUso > 0 ? portaEmUso : config.ServidorMobile().Porta()) {
    setObjectName(QStringLiteral("frmConfiguracaoAplicativo"));
    setWindowTitle(QStringLiteral("Configurar Aplicativo"));
    setFont(tahoma(11, false));
    const QFont bold = tahoma(11, true);

    Paginas = new QTabWidget(this);
    Paginas->setObjectName(QStringLiteral("Paginas"));
    Paginas->setDocumentMode(true);  // no frame: the first page keeps the specified places
    // The pages are created without a parent because addTab hands them over to the tab widget,
    // which then deletes them.
    pgGeral = new QWidget;
    pgAvancado = new QWidget;
    Paginas->addTab(pgGeral, QStringLiteral("Geral"));
    Paginas->addTab(pgAvancado, QStringLiteral("Avançado"));

    // The helpers below capture this variable by reference. Pointing it at the second page later
    // sends everything they create there, so the order of the statements decides which page a
    // control lands on.
    QWidget* page = pgGeral;
    // Placed by its right edge, so captions of different lengths end at the same column: right 406
    // with width 60 gives a label from x 346 to 406, just before a field at 411.
    auto label = [&](const char* text, int top, int right = 133, int width = 130) {
        auto* l = new QLabel(QString::fromUtf8(text), page);
        l->setFont(bold);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        l->setGeometry(right - width, top, width, 21);
        return l;
    };
    auto unit = [&](const char* text, int x, int top) {
        auto* l = new QLabel(QString::fromUtf8(text), page);
        l->setFont(bold);
        // The width stops at x 520 so that a unit near the right edge doesn't run out of the
        // dialog: at x 211 it is 90 wide, at x 460 only 60.
        l->setGeometry(x, top, std::min(90, 520 - x), 22);
        return l;
    };
    auto place = [&](QWidget* w, const char* name, int x, int top, int width, int height) {
        w->setObjectName(QString::fromLatin1(name));
        w->setFont(bold);
        w->setGeometry(x, top, width, height);
    };
    auto spin = [&](const char* name, int x, int top, int lo, int hi) {
        auto* f = new TSpinField(lo, hi, page);
        place(f, name, x, top, 66, 22);
        return f;
    };
    auto list = [&](const char* name, int top, int width = 376) {
        auto* c = new QComboBox(page);  // choose-only
        place(c, name, 139, top, width, 21);
        return c;
    };
    auto edit = [&](const char* name, int x, int top, int width) {
        auto* e = new QLineEdit(page);
        place(e, name, x, top, width, 21);
        return e;
    };
    auto portField = [&](const char* name, int x, int top) {
        QLineEdit* e = edit(name, x, top, 66);
        // Any TCP port can be typed (up to 65535, checked on saving).
        e->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,5}")), e));
        return e;
    };

    // The first page: the specified fields at their places.
    label("Empresa :", 3);
    edtEmpresa = spin("edtEmpresa", 139, 3, 1, 999);
    label("Impressora 1 :", 31);
    edtImpressora1 = list("edtImpressora1", 31);
    label("Impressora 2 :", 58);
    edtImpressora2 = list("edtImpressora2", 58);
    label("Impressora 3 :", 85);
    edtImpressora3 = list("edtImpressora3", 85);
    label("Impressora Prévia :", 112);
    edtImpressoraPrevia = list("edtImpressoraPrevia", 112);
    label("Modelo Cozinha:", 139);
    cModeloCozinha = list("cModeloCozinha", 139, 158);
    for (const char* m : {"1-Padrão", "2-Simplificado", "3-Padrão 56 Col", "4-Padrão 2"})
        cModeloCozinha->addItem(QString::fromUtf8(m));
    label("Largura Bobina :", 166);
    edtLarguraBobina = spin("edtLarguraBobina", 139, 166, 1, 999);
    unit("milímetros", 211, 166);
    label("Margem", 166, 346);
    EdMargem = edit("EdMargem", 350, 166, 32);
    EdMargem->setFixedHeight(22);
    EdMargem->setMaxLength(6);
    // A comma or a point, whatever the machine's format: the person types what they know.
    EdMargem->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("\\d*[.,]?\\d{0,2}")), EdMargem));
    unit("cm", 386, 166);
    label("Porta :", 194);
    edtPorta = portField("edtPorta", 139, 194);
    LbReiniciar = unit("vale após reiniciar o servidor", 211, 194);
    LbReiniciar->setObjectName(QStringLiteral("LbReiniciar"));
    // The helper caps a unit at 90 pixels, too narrow for this sentence.
    LbReiniciar->setFixedWidth(300);
    QPalette amber = LbReiniciar->palette();
    amber.setColor(QPalette::WindowText, QColor(176, 96, 0));
    LbReiniciar->setPalette(amber);
    LbReiniciar->hide();
    label("Quantidade de Mesas :", 221);
    EdtQuantMesas = spin("EdtQuantMesas", 139, 221, 1, 999);
    label("Intervalos Comandas", 249);
    EdtComandaInicial = spin("EdtComandaInicial", 139, 249, 1, 999999);
    EdtComandaFinal = spin("EdtComandaFinal", 219, 249, 1, 999999);
    auto check = [&](const char* name, const char* text, int top) {
        auto* c = new QCheckBox(QString::fromUtf8(text), page);
        place(c, name, 139, top, 376, 17);
        // The plain caption is kept because flag may append the file's unreadable value to the
        // visible text and has to be able to take it off again.
        c->setProperty("legenda", c->text());
        return c;
    };
    ckbAgruparItens = check("ckbAgruparItens", "Agrupar itens no pedido de produção", 277);
    ckbPesquisarDescricao = check("ckbPesquisarDescricao", "Pesquisar produto por descrição?", 300);
    ckbUsarMesasNoMobile =
        check("ckbUsarMesasNoMobile", "Utilizar página de mesas no mobile?", 323);
    // The lowest control of the first page starts at 323 and is 17 high, which leaves a margin of
    // 7. It is the least height that both pages get.
    const int firstPageHeight = 347;

    // The second page: what the first lacks, in the same columns.
    page = pgAvancado;
    label("Reserva Imp. 1 :", 3);
    edtReserva1 = list("edtReserva1", 3);
    label("Reserva Imp. 2 :", 30);
    edtReserva2 = list("edtReserva2", 30);
    label("Reserva Imp. 3 :", 57);
    edtReserva3 = list("edtReserva3", 57);
    label("Validade pedido :", 84);
    edtValidadeTicket = spin("edtValidadeTicket", 139, 84, 1, 999);
    unit("minutos", 211, 84);
    label("Tempo impressão :", 84, 386, 120);
    edtTempoImpressora = spin("edtTempoImpressora", 390, 84, 1, 999);
    unit("segundos", 460, 84);
    label("Chave das telas :", 113);
    edtChaveTelas = edit("edtChaveTelas", 139, 113, 376);
    edtChaveTelas->setPlaceholderText(QStringLiteral("(vazia: telas desligadas)"));
    label("Tela atenção :", 140);
    edtTelaAtencao = spin("edtTelaAtencao", 139, 140, 1, 999);
    unit("minutos", 211, 140);
    label("Tela atraso :", 140, 386, 120);
    edtTelaAtraso = spin("edtTelaAtraso", 390, 140, 1, 999);
    unit("minutos", 460, 140);
    int top = 168;
    // The stations, then the passes (a pass named as a station is that station).
    std::vector<Station> screens = config_.Telas();
    // Passes are compared with the list as it grows, so two passes whose names differ only in case
    // also give a single row. Stations come first and keep their order.
    for (auto& pass : config_.TelasPasse())
        if (std::none_of(screens.begin(), screens.end(),
                         [&pass](const Station& st) { return equalsNoCase(st.name, pass.name); }))
            screens.push_back(std::move(pass));
    for (const auto& st : screens) {
        // The helper takes a literal, while the station's name is only known at run time, so the
        // text is set afterwards.
        auto* l = label("", top);
        l->setText(q(st.name + " :"));
        QLineEdit* link = edit("edtLinkTela", 139, top, 266);
        link->setReadOnly(true);
        // Carries the plain station name to showLinks, which builds the address from it each time
        // the key changes.
        link->setProperty("estacao", q(st.name));
        hint(link, "Endereço que a tela desta estação abre no navegador (com a chave acima)");
        auto* copy = new QPushButton(QStringLiteral("Copiar link"), page);
        place(copy, "btnCopiarLink", 411, top, 104, 21);
        // Push buttons in a dialog are auto-default unless told otherwise, and Enter could then
        // trigger one of them.
        copy->setAutoDefault(false);
        hint(copy, "Copia o link desta estação");
        // The link is read at the moment of the click, so the copy holds the key as it stands in
        // the field, saved or not.
        connect(copy, &QPushButton::clicked, this,
                [link] { QGuiApplication::clipboard()->setText(link->text()); });
        edtLinksTelas.push_back(link);
        btnCopiarLink.push_back(copy);
        top += 26;
    }
    // From here on the positions depend on the number of screens, each of which took 26 pixels.
    // With three of them top is 246 here and the database fields start at 272.
    auto* banco = new QLabel(QStringLiteral("Banco de dados (Firebird)"), page);
    banco->setFont(bold);
    banco->setGeometry(10, top + 4, 300, 18);
    top += 26;
    label("Servidor (ip) :", top);
    edtBancoIp = edit("edtBancoIp", 139, top, 200);
    label("Porta :", top, 406, 60);
    edtBancoPorta = portField("edtBancoPorta", 411, top);
    top += 27;
    label("Arquivo :", top);
    edtBancoCaminho = edit("edtBancoCaminho", 139, top, 376);
    top += 27;
    label("Usuário :", top);
    edtBancoUsuario = edit("edtBancoUsuario", 139, top, 140);
    label("Senha :", top, 346, 60);
    edtBancoSenha = edit("edtBancoSenha", 350, top, 165);
    edtBancoSenha->setEchoMode(QLineEdit::Password);  // never shown in the clear
    top += 29;
    btnTestarConexao = new QPushButton(QStringLiteral("Testar conexão"), page);
    place(btnTestarConexao, "btnTestarConexao", 139, top, 130, 25);
    btnTestarConexao->setAutoDefault(false);
    connect(btnTestarConexao, &QPushButton::clicked, this, [this] { btnTestarConexaoClick(); });
    LbTesteConexao = new QLabel(page);
    LbTesteConexao->setObjectName(QStringLiteral("LbTesteConexao"));
    LbTesteConexao->setWordWrap(true);
    LbTesteConexao->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    LbTesteConexao->setTextInteractionFlags(Qt::TextSelectableByMouse);
    LbTesteConexao->setGeometry(275, top, 240, 52);
    // Both pages share the larger height. With no screens the test button sits at 277 and needs
    // 333, so the first page's 347 wins; with three screens it sits at 355 and the height becomes
    // 411.
    const int pageHeight = std::max(firstPageHeight, top + 52 + 4);

    hint(
        edtEmpresa,
        "Número da empresa do restaurante no banco de dados (1 a 999).\n[SERVIDOR_MOBILE] empresa");
    // The two arrays run in parallel: the same position holds a printer and its backup, and
    // position plus one is the number used in the hint and in the key's name.
    QComboBox* const numbered[] = {edtImpressora1, edtImpressora2, edtImpressora3};
    QComboBox* const backups[] = {edtReserva1, edtReserva2, edtReserva3};
    for (int n = 1; n <= 3; ++n) {
        hint(numbered[n - 1],
             QStringLiteral("Fila de impressão (CUPS) dos pedidos de produção dos produtos da "
                            "impressora %1.\nVazia: esses pedidos não são impressos.\n"
                            "[RESTAURANTE] Impressora%1")
                 .arg(n));
        hint(backups[n - 1],
             QStringLiteral("Fila para onde vão os pedidos da impressora %1 enquanto ela estiver "
                            "parada.\nVazia: sem reserva.\n[RESTAURANTE] ReservaImpressora%1")
                 .arg(n));
    }
    hint(edtImpressoraPrevia,
         "Fila de impressão (CUPS) da conta da mesa.\n[RESTAURANTE] ImpressoraPrevia");
    hint(cModeloCozinha, "Modelo do pedido de produção impresso.\n[RESTAURANTE] ModeloCozinha");
    hint(edtLarguraBobina,
         "Largura do papel das impressoras, em milímetros (1 a 999).\n[RESTAURANTE] LarguraBobina");
    hint(EdMargem,
         "Margem esquerda da impressão, em centímetros; com vírgula ou ponto (0,5 ou 0.5).\n"
         "[RESTAURANTE] margemleft");
    hint(edtPorta,
         "Porta HTTP em que o aplicativo dos garçons chama este servidor (1 a 65535).\n"
         "Uma porta nova vale após reiniciar o servidor.\n[SERVIDOR_MOBILE] Porta");
    hint(EdtQuantMesas,
         "Quantidade de mesas que o aplicativo mostra (1 a 999).\n[RESTAURANTE] QuantidadeMesas");
    hint(EdtComandaInicial,
         "Primeiro número de comanda do aplicativo (1 a 999999).\n[RESTAURANTE] ComandaInicial");
    hint(EdtComandaFinal,
         "Último número de comanda do aplicativo (1 a 999999).\n[RESTAURANTE] ComandaFinal");
    hint(ckbAgruparItens,
         "Marcado: um pedido de produção por impressora com todos os itens; desmarcado: um por "
         "item.\n[RESTAURANTE] AgruparItensPedido");
    hint(ckbPesquisarDescricao,
         "O aplicativo pesquisa produtos pela descrição.\n[RESTAURANTE] PesquisaDescricao");
    hint(ckbUsarMesasNoMobile, "O aplicativo mostra a página de mesas.\n[RESTAURANTE] UsarMesas");
    hint(edtValidadeTicket,
         "Minutos que um pedido pode esperar pela impressora (1 a 999); depois é descartado e "
         "registrado no log.\n[RESTAURANTE] ValidadeTicket");
    hint(edtTempoImpressora,
         "Segundos que um pedido pode levar para imprimir antes de a impressora ser dada como "
         "parada (1 a 999).\n[RESTAURANTE] TempoImpressora");
    hint(edtChaveTelas,
         "Chave que as telas da cozinha apresentam no link. Vazia: telas desligadas.\n"
         "[SERVIDOR_MOBILE] ChaveTelas");
    hint(edtTelaAtencao,
         "Minutos após os quais um pedido fica amarelo na tela da cozinha (1 a 999).\n"
         "[RESTAURANTE] TelaAtencao");
    hint(edtTelaAtraso,
         "Minutos após os quais um pedido fica vermelho na tela da cozinha (1 a 999).\n"
         "[RESTAURANTE] TelaAtraso");
    hint(edtBancoIp, "Nome ou endereço IP do servidor Firebird.\n[CONEXAO_LOCAL] ip");
    hint(edtBancoPorta,
         "Porta do servidor Firebird (1 a 65535; normalmente 3050).\n[CONEXAO_LOCAL] porta");
    hint(edtBancoCaminho,
         "Caminho do arquivo do banco de dados (.fdb) no servidor Firebird.\n"
         "[CONEXAO_LOCAL] caminho");
    hint(edtBancoUsuario, "Usuário do Firebird.\n[CONEXAO_LOCAL] usuario");
    hint(edtBancoSenha,
         "Senha do usuário do Firebird, nunca mostrada nem registrada no log.\n"
         "Vazia: mantém a senha atual.\n[CONEXAO_LOCAL] senha");
    hint(btnTestarConexao,
         "Conecta ao banco de dados com os dados acima, sem salvá-los, e diz o que falhou");

    // The pages, then the buttons below them.
    const int tabHeight = Paginas->tabBar()->sizeHint().height();
    // The height of the tab bar comes from the style and the font, so it is measured, and all that
    // lies below the pages is placed relative to the sum.
    Paginas->setGeometry(0, 0, 523, tabHeight + pageHeight);
    const int bottom = tabHeight + pageHeight;
    auto* rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    rule->setGeometry(10, bottom, 513, 2);
    auto button = [&](const char* name, const char* text, int x) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setObjectName(QString::fromLatin1(name));
        b->setGeometry(x, bottom + 9, 116, 25);
        b->setFont(tahoma(16, true));
        // Neither button reacts to Enter from a field, so settings aren't confirmed or dropped by
        // a stray key. keyPressEvent blocks the same keys at the level of the dialog.
        b->setAutoDefault(false);
        b->setDefault(false);
        return b;
    };
    btnConfirmar = button("btnConfirmar", "Confirmar", 277);
    btnCancelar = button("btnCancelar", "Cancelar", 399);
    connect(btnConfirmar, &QPushButton::clicked, this, [this] { btnConfirmarClick(); });
    connect(btnCancelar, &QPushButton::clicked, this, [this] { btnCancelarClick(); });
    // Everything sits at absolute coordinates and nothing would follow a resize, hence the fixed
    // size. The buttons end at bottom + 34, which leaves 4 pixels below them.
    setFixedSize(523, bottom + 38);

    // The Tab key follows this list, which differs from the visual order: the two buttons come
    // before the description check box, the comanda range and the margin.
    QWidget* order[] = {edtEmpresa,
                        edtImpressora1,
                        edtImpressora2,
                        edtImpressora3,
                        edtImpressoraPrevia,
                        cModeloCozinha,
                        edtLarguraBobina,
                        edtPorta,
                        EdtQuantMesas,
                        ckbAgruparItens,
                        ckbUsarMesasNoMobile,
                        btnConfirmar,
                        btnCancelar,
                        ckbPesquisarDescricao,
                        EdtComandaInicial,
                        EdtComandaFinal,
                        EdMargem};
    // Each call places one widget after another, so the pairs have to be linked from first to
    // last; 17 entries take 16 calls. The bound is written as i + 1 so that the last entry is only
    // ever a second member.
    for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

    // Shows the restart notice only for a valid port other than the one in use. An empty or
    // invalid text hides it, and so does typing the running port again.
    connect(edtPorta, &QLineEdit::textChanged, this, [this](const QString& t) {
        auto p = parsePort(s(t));
        LbReiniciar->setVisible(p && *p != portaEmUso_);
    });
    connect(edtChaveTelas, &QLineEdit::textChanged, this, [this] { showLinks(); });
    // Must come last: loading needs every control, the hints that mark extends and the captions
    // that flag restores.
    FormCreate();
}

// Defined here and not in the class because destroying settings_ needs the complete Setting type,
// which exists only in this source.
TfrmConfiguracaoAplicativo::~TfrmConfiguracaoAplicativo() = default;

bool TfrmConfiguracaoAplicativo::naoLido(const QWidget* control) {
    return control->property("naoLido").toBool();
}

// The control must already show its value when this is called, because what it holds now becomes
// the reference for detecting changes. Filling it later would make an untouched field look edited
// and have it written on confirm. The order of the calls is the order of writing.
void TfrmConfiguracaoAplicativo::bind(Setting setting) {
    setting.loaded = setting.state();
    settings_.push_back(std::move(setting));
}

// Fills the printer lists first, since the loaders look stored values up in them, then loads key
// by key. Each loader follows the same steps: read the stored text, fill the control, mark it when
// the value is invalid, connect the removal of the mark, set state and text, and bind.
void TfrmConfiguracaoAplicativo::FormCreate() {
    settings_.clear();
    QStringList installed = QPrinterInfo::availablePrinterNames();
    for (QComboBox* box : {edtImpressora1, edtImpressora2, edtImpressora3, edtImpressoraPrevia,
                           edtReserva1, edtReserva2, edtReserva3}) {
        box->clear();
        // The blank entry is how a person chooses no printer. It also matches an empty or absent
        // key, so such a key selects it and isn't marked.
        box->addItem(QString());
        box->addItems(installed);
    }
    ProfileFile& file = config_.file();
    ProfileFile::Pin pin(file);  // one view of the file for the whole load
    auto stored = [&](const std::string& section, const std::string& key) {
        // An absent key stays none, while a key with only blanks becomes an empty string. The
        // loaders rely on that difference when they apply defaults.
        auto v = file.readString(section, key);
        if (v) *v = trim(*v);
        return v;
    };
    // These objects supply the value the server really uses, which is needed only to word the
    // tooltip of a field that gets marked.
    auto& r = config_.Restaurante();
    auto& m = config_.ServidorMobile();
    auto& c = config_.ConexaoLocal();

    // A list: the entry of the stored value (case apart), or one added for it, marked.
    auto choice = [&](QComboBox* box, const std::string& section, const std::string& key,
                      const std::string& def, const char* unknown, const char* why) {
        Setting st{section, key, box, stored(section, key)};
        std::string value = st.stored.value_or(def);
        pick(box, value);
        // An empty value that matches nothing, as an empty ModeloCozinha would be, leaves the list
        // without a selection and unmarked.
        if (box->currentIndex() < 0 && !value.empty()) {
            box->addItem(q(value) + QString::fromUtf8(unknown), q(value));
            box->setItemData(box->count() - 1, kMarkText, Qt::ForegroundRole);
            box->setCurrentIndex(box->count() - 1);
            mark(box, value, QString::fromUtf8(why), {});
        }
        // activated is emitted for a choice made by the person and not for setCurrentIndex, so
        // selecting an entry from code doesn't clear the mark.
        connect(box, &QComboBox::activated, box, [box] { unmark(box); });
        // Comparing the index means that a difference in case is no change: a file with “COZINHA”
        // selects the queue “Cozinha” and is rewritten only when another entry is picked.
        st.state = [box] { return QString::number(box->currentIndex()); };
        st.text = [box] { return valueOf(box); };
        bind(std::move(st));
    };
    // A whole number in a range. label names the field in a refusal.
    auto whole = [&](TSpinField* f, const std::string& section, const std::string& key, int def,
                     std::function<int32_t()> used, const char* label) {
        Setting st{section, key, f, stored(section, key)};
        // An absent key uses def, which must lie within the field's limits: the branch for invalid
        // values reads the stored text, and an absent key has none.
        auto v = st.stored ? parseIntOrHex(*st.stored) : std::optional<int32_t>(def);
        if (v && *v >= f->minimum() && *v <= f->maximum()) {
            f->setText(QString::number(*v));
        } else {
            // The text goes in as written and not clamped. It then equals loaded, so confirming
            // without touching the field leaves the file's value alone.
            f->setText(q(*st.stored));
            mark(f, *st.stored,
                 v ? QStringLiteral("fora do intervalo %1 a %2").arg(f->minimum()).arg(f->maximum())
                   : QStringLiteral("que não é um número"),
                 QString::number(used()));
        }
        // textEdited follows what the person types and is not emitted by setText, so filling the
        // field from code leaves the mark in place.
        connect(f, &QLineEdit::textEdited, f, [f] { unmark(f); });
        st.state = [f] { return f->text(); };
        // The function outlives this call and keeps label as a bare pointer, so callers must pass
        // a string literal or something that lives as long.
        st.text = [f, label] {
            auto n = parseInt32(trim(s(f->text())));
            if (!n)
                throw AppError(std::string(label) + ": informe um número inteiro de " +
                               std::to_string(f->minimum()) + " a " + std::to_string(f->maximum()) +
                               " (“" + s(f->text()) + "” não é um).");
            // A number that is still out of range is pulled in and not refused: 1500 with limits 1
            // to 999 is written as 999. Only text that is no number raises an error.
            return std::to_string(std::clamp(*n, f->minimum(), f->maximum()));
        };
        bind(std::move(st));
    };
    // Works like whole, but an out-of-range port is refused on saving and never clamped, since a
    // silently altered port would be one nobody asked for. invalid is the start of the message and
    // ends in a comma and a space.
    auto port = [&](QLineEdit* e, const std::string& section, const std::string& key, int def,
                    std::function<int32_t()> used, std::string invalid) {
        Setting st{section, key, e, stored(section, key)};
        auto v = st.stored ? parsePort(*st.stored) : std::optional<int>(def);
        if (v) {
            e->setText(QString::number(*v));
        } else {
            e->setText(q(*st.stored));
            mark(e, *st.stored, QStringLiteral("que não é uma porta (1 a 65535)"),
                 QString::number(used()));
        }
        connect(e, &QLineEdit::textEdited, e, [e] { unmark(e); });
        st.state = [e] { return e->text(); };
        st.text = [e, invalid] {
            // Parsed as a plain integer and not with parsePort, which would give the same none for
            // 0 and 70000; this way each gets its own message.
            auto n = parseInt32(trim(s(e->text())));
            if (!n || *n <= 0) throw AppError(invalid + "informe um número maior que 0 (zero)");
            if (*n > 65535) throw AppError(invalid + "informe um número até 65535");
            return std::to_string(*n);
        };
        bind(std::move(st));
    };
    auto flag = [&](QCheckBox* box, const std::string& key) {
        Setting st{kRestaurante, key, box, stored(kRestaurante, key)};
        // An absent key counts as 0, unticked. Any other number ticks the box, so a stored 2 shows
        // as ticked and stays 2 in the file while the box isn't changed.
        auto v = st.stored ? parseIntOrHex(*st.stored) : std::optional<int32_t>(0);
        box->setChecked(v && *v != 0);
        box->setText(box->property("legenda").toString());
        if (!v) {
            // The raw value is also put into the caption, because a check box has no text field in
            // which the file's own words could be seen.
            box->setText(box->text() + QStringLiteral(" (no arquivo: “%1”)").arg(q(*st.stored)));
            mark(box, *st.stored, QStringLiteral("que não é 0 nem 1"),
                 QStringLiteral("desmarcado"));
        }
        // clicked is emitted when the person uses the box and not for setChecked, so loading
        // doesn't trigger it. The caption loses the appended value together with the mark.
        connect(box, &QCheckBox::clicked, box, [box] {
            unmark(box);
            box->setText(box->property("legenda").toString());
        });
        st.state = [box] { return box->isChecked() ? QStringLiteral("1") : QStringLiteral("0"); };
        st.text = [box] { return std::string(box->isChecked() ? "1" : "0"); };
        bind(std::move(st));
    };
    auto text = [&](QLineEdit* e, const std::string& section, const std::string& key,
                    const std::string& def, bool secret = false, const char* required = nullptr) {
        Setting st{section, key, e, stored(section, key)};
        e->setText(q(st.stored.value_or(def)));
        st.state = [e] { return e->text(); };
        // required is checked only when the field has changed, because text is called for changed
        // settings alone. An empty value that was already in the file therefore doesn't block
        // saving the rest.
        st.text = [e, required] {
            std::string t = trim(s(e->text()));
            if (t.empty() && required) throw AppError(required);
            return t;
        };
        st.secret = secret;
        bind(std::move(st));
    };

    // In the order the file has always been written.
    choice(edtImpressora1, kRestaurante, "Impressora1", "", " (não instalada)", kNoQueue);
    choice(edtImpressora2, kRestaurante, "Impressora2", "", " (não instalada)", kNoQueue);
    choice(edtImpressora3, kRestaurante, "Impressora3", "", " (não instalada)", kNoQueue);
    choice(edtImpressoraPrevia, kRestaurante, "ImpressoraPrevia", "", " (não instalada)", kNoQueue);
    choice(cModeloCozinha, kRestaurante, "ModeloCozinha", "1-Padrão", " (desconhecido)",
           "que não é um dos quatro modelos");
    whole(
        edtLarguraBobina, kRestaurante, "LarguraBobina", 80, [&r] { return r.LarguraBobina(); },
        "Largura Bobina");
    flag(ckbAgruparItens, "AgruparItensPedido");
    flag(ckbUsarMesasNoMobile, "UsarMesas");
    flag(ckbPesquisarDescricao, "PesquisaDescricao");
    whole(
        EdtQuantMesas, kRestaurante, "QuantidadeMesas", 50, [&r] { return r.QuantidadeMesas(); },
        "Quantidade de Mesas");
    whole(
        EdtComandaInicial, kRestaurante, "ComandaInicial", 1, [&r] { return r.ComandaInicial(); },
        "Comanda inicial");
    whole(
        EdtComandaFinal, kRestaurante, "ComandaFinal", 100, [&r] { return r.ComandaFinal(); },
        "Comanda final");
    {
        Setting st{kRestaurante, "margemleft", EdMargem, stored(kRestaurante, "margemleft")};
        // An empty value means a margin of zero, the same as an absent key, and isn't marked as
        // unreadable.
        auto v =
            st.stored && !st.stored->empty() ? parseDecimal(*st.stored) : std::optional<double>(0);
        if (v) {
            EdMargem->setText(margemText(*v));
        } else {
            EdMargem->setText(q(*st.stored));
            // margemText shows zero as an empty text, which would drop the part of the tooltip
            // about the value in use, so zero is spelled out.
            mark(EdMargem, *st.stored, QStringLiteral("que não é um número"),
                 margemText(r.MargemLeft()).isEmpty() ? QStringLiteral("0")
                                                      : margemText(r.MargemLeft()));
        }
        connect(EdMargem, &QLineEdit::textEdited, EdMargem, [this] { unmark(EdMargem); });
        st.state = [this] { return EdMargem->text(); };
        st.text = [this] {
            // An emptied field is a valid way to say zero, matching how margemText shows it.
            if (trim(s(EdMargem->text())).empty()) return generalNumber(0);
            auto d = parseDecimal(s(EdMargem->text()));
            if (!d)
                throw AppError("Margem: informe os centímetros com vírgula ou ponto, como 0,5 (“" +
                               s(EdMargem->text()) + "” não é um número).");
            return generalNumber(*d);
        };
        bind(std::move(st));
    }
    whole(
        edtEmpresa, kMobile, "empresa", 1, [&m] { return m.Empresa(); }, "Empresa");
    port(
        edtPorta, kMobile, "Porta", 8080, [&m] { return m.Porta(); },
        "Número de porta informado inválido, ");
    // Filling edtPorta fired its textChanged handler, which shows the notice when the file's port
    // differs from the running one. The dialog opens with it hidden, and it appears once the
    // person edits the port.
    LbReiniciar->hide();

    choice(edtReserva1, kRestaurante, "ReservaImpressora1", "", " (não instalada)", kNoQueue);
    choice(edtReserva2, kRestaurante, "ReservaImpressora2", "", " (não instalada)", kNoQueue);
    choice(edtReserva3, kRestaurante, "ReservaImpressora3", "", " (não instalada)", kNoQueue);
    whole(
        edtValidadeTicket, kRestaurante, "ValidadeTicket", 30, [&r] { return r.ValidadeTicket(); },
        "Validade pedido");
    whole(
        edtTempoImpressora, kRestaurante, "TempoImpressora", 15,
        [&r] { return r.TempoImpressora(); }, "Tempo impressão");
    // Flagged as secret: the log says that the key changed, without the old or the new text.
    text(edtChaveTelas, kMobile, "ChaveTelas", "", true);
    whole(
        edtTelaAtencao, kRestaurante, "TelaAtencao", 10, [&r] { return r.TelaAtencao(); },
        "Tela atenção");
    whole(
        edtTelaAtraso, kRestaurante, "TelaAtraso", 20, [&r] { return r.TelaAtraso(); },
        "Tela atraso");
    text(edtBancoIp, kConexao, "ip", "localhost", false,
         "Servidor (ip) do banco de dados: informe o nome ou o endereço do servidor Firebird.");
    port(
        edtBancoPorta, kConexao, "porta", 3050, [&c] { return c.Porta(); },
        "Porta do banco de dados inválida, ");
    text(edtBancoCaminho, kConexao, "caminho", "");
    text(edtBancoUsuario, kConexao, "usuario", "sysdba");
    {
        // The password never enters the field: typed, it replaces the stored one.
        Setting st{kConexao, "senha", edtBancoSenha, stored(kConexao, "senha")};
        // The loaded state is the empty text, so an untouched field, or one typed in and cleared
        // again, is no change and keeps the stored password.
        edtBancoSenha->clear();
        // The placeholder tells a password present in the file from one that is absent, without
        // revealing it or its length.
        edtBancoSenha->setPlaceholderText(st.stored ? QStringLiteral("(guardada)")
                                                    : QStringLiteral("(padrão)"));
        st.state = [this] { return edtBancoSenha->text(); };
        // Passed on without trimming, unlike the other text fields, because blanks can be part of
        // a password.
        st.text = [this] { return s(edtBancoSenha->text()); };
        st.secret = true;
        bind(std::move(st));
    }
    // Needed even though edtChaveTelas calls it on every change: setting an empty text in an empty
    // field emits no textChanged, and the links would not be refreshed.
    showLinks();
}

void TfrmConfiguracaoAplicativo::showLinks() {
    for (QLineEdit* link : edtLinksTelas) {
        // Without a key the screens are off, so the link is emptied instead of showing an address
        // that can't work.
        link->setText(edtChaveTelas->text().isEmpty()
                          ? QString()
                          : linkTela(s(link->property("estacao").toString())));
        link->setCursorPosition(0);  // the address's start, where it differs
    }
}

// Uses the port the server is listening on and not the one in edtPorta, because a new port takes
// effect only after a restart. When no local address is found the loopback address stands in,
// which works only on this machine.
QString TfrmConfiguracaoAplicativo::linkTela(const std::string& station) const {
    QString address = TfrmMainServer::localAddress();
    return QStringLiteral("http://%1:%2/telas/%3?chave=%4")
        .arg(address.isEmpty() ? QStringLiteral("127.0.0.1") : address)
        .arg(portaEmUso_)
        .arg(QString::fromUtf8(QUrl::toPercentEncoding(q(station))))
        .arg(QString::fromUtf8(QUrl::toPercentEncoding(edtChaveTelas->text())));
}

// Works in stages: ask, collect and check the changes, write them, log, tell about the port,
// close. A refusal or an error at any stage returns with the dialog still open and the typed
// values intact.
void TfrmConfiguracaoAplicativo::btnConfirmarClick() {
    QMessageBox ask(QMessageBox::Question, QStringLiteral("Gravar"),
                    QStringLiteral("Deseja salvar as configurações?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    // No is the default, so pressing Enter at the question doesn't save.
    ask.setDefaultButton(QMessageBox::No);
    ask.button(QMessageBox::Yes)->setText(QStringLiteral("Sim"));
    ask.button(QMessageBox::No)->setText(QStringLiteral("Não"));
    if (ask.exec() != QMessageBox::Yes) return;
    // Only what the person changed, each checked before anything is written.
    struct Change {
        // Points into settings_, which must not be altered while the list of changes is in use.
        const Setting* setting;
        std::string text;
    };
    std::vector<Change> changes;
    std::optional<int> newPort;
    try {
        for (const auto& st : settings_) {
            // Skipped settings are neither validated nor written. This is what keeps a marked
            // value in the file and stops it from blocking other changes.
            if (st.state() == st.loaded) continue;
            // text may throw for invalid input. All changes pass through here before the first
            // write, so one bad field means that nothing is written.
            changes.push_back({&st, st.text()});
            // Both parts matter: the comparison is case-sensitive, and the database port lives in
            // another section under “porta”. The text was already checked as a decimal number, so
            // converting it can't fail.
            if (st.section == kMobile && st.key == "Porta")
                newPort = std::stoi(changes.back().text);
        }
    } catch (const std::exception& e) {
        QMessageBox::critical(this, kTitle, q(e.what()));
        return;
    }
    std::string told;
    try {
        for (const auto& c : changes) {
            // The keys are written one at a time and there is no undo: when the third of five
            // fails, the first two stay in the file.
            config_.file().writeString(c.setting->section, c.setting->key, c.text);
            // Added only after the write has succeeded, so told lists exactly what reached the
            // file, as in “Porta=8081 (antes “8080”)”, with entries parted by semicolons.
            told += told.empty() ? "" : "; ";
            if (c.setting->secret)
                told += c.setting->key + " alterada";
            else
                told += c.setting->key + "=" + c.text + " (antes " +
                        (c.setting->stored ? "“" + *c.setting->stored + "”" : "ausente") + ")";
        }
    } catch (const std::exception& e) {
        // Even a failed save leaves a trace of the keys that did change, because the file no
        // longer matches what it was before.
        if (!told.empty() && log_) log_("Configurações salvas em parte pela janela: " + told);
        QString message = q(e.what());
        QFileInfo file(q(config_.file().fileName().string()));
        // The advice about root is added only when a file error meets a file that exists and that
        // this user can't write to; other failures show just their own message. The canonical path
        // resolves links, so the suggested command names the real file.
        if (dynamic_cast<const FileError*>(&e) && file.exists() && !file.isWritable())
            // Installed by the package, the file is the administrator's.
            message += QStringLiteral(
                           "\n\nEste usuário não pode alterar o arquivo. Altere-o como "
                           "administrador (root), por exemplo com sudoedit %1, e depois reinicie "
                           "o serviço: systemctl restart tovak-mobile-server")
                           .arg(file.canonicalFilePath());
        // loaded isn't updated after a partial save, so confirming again writes the earlier keys
        // once more along with the rest.
        QMessageBox::critical(this, kTitle, message);
        return;
    }
    if (!told.empty() && log_) log_("Configurações salvas pela janela: " + told);
    // Compared with the port in use and not with the old file value: changing the file back to the
    // running port needs no restart and gives no notice.
    if (newPort && *newPort != portaEmUso_)
        QMessageBox::information(
            this, kTitle,
            QStringLiteral("A porta nova (%1) passa a valer quando o servidor for reiniciado; até "
                           "lá o aplicativo continua usando a porta %2.")
                .arg(*newPort)
                .arg(portaEmUso_));
    accept();
}

void TfrmConfiguracaoAplicativo::btnTestarConexaoClick() {
    db::ConnectTarget target;
    target.host = trim(s(edtBancoIp->text()));
    // Checked before the button is disabled. The empty target passed on failure tells
    // showTestResult that the message is ready to be shown as it is.
    auto p = parsePort(s(edtBancoPorta->text()));
    if (!p) {
        showTestResult({}, "Porta do banco de dados inválida: informe um número de 1 a 65535.");
        return;
    }
    target.port = *p;
    target.path = trim(s(edtBancoCaminho->text()));
    target.user = trim(s(edtBancoUsuario->text()));
    // An empty password field means the configured password, as it does on saving, so the test
    // uses what would apply after confirming.
    target.password =
        edtBancoSenha->text().isEmpty() ? config_.ConexaoLocal().Senha() : s(edtBancoSenha->text());
    // Holds host, port and path only, in the form “localhost/3050:path”, because it is shown on
    // the screen; the user and the password stay out.
    std::string shown = target.host + "/" + std::to_string(target.port) + ":" + target.path;
    // Stays disabled until showTestResult enables it again, so a dialog runs one test at a time.
    btnTestarConexao->setEnabled(false);
    LbTesteConexao->setPalette(QPalette());
    LbTesteConexao->setText(QStringLiteral("Testando a conexão com %1…").arg(q(shown)));
    // An attach may take long (a host that does not answer): the window stays free, and
    // a dialog closed meanwhile is simply not told.
    QPointer<TfrmConfiguracaoAplicativo> self(this);
    // Everything is captured by copy because the dialog and this call's locals may be gone before
    // the attach ends. The thread must not touch a widget: it only opens and closes a connection
    // and posts the outcome.
    std::thread([self, target, shown] {
        std::string error;
        try {
            db::Database database([target] { return target; }, [] { return size_t{1}; });
            database.open();
            database.close();
        } catch (const std::exception& e) {
            error = e.what();
            // showTestResult takes an empty error for success, so an exception without a message
            // has to be given some text.
            if (error.empty()) error = "erro desconhecido";
        }
        // Posted to the application object, which outlives the dialog. self is tested on the
        // window thread, where the dialog is also destroyed, so it can't vanish between the test
        // and the call.
        QMetaObject::invokeMethod(
            qApp,
            [self, shown, error] {
                if (self) self->showTestResult(shown, error);
            },
            Qt::QueuedConnection);
    }).detach();
}

void TfrmConfiguracaoAplicativo::showTestResult(const std::string& target,
                                                const std::string& error) {
    btnTestarConexao->setEnabled(true);
    QPalette p = LbTesteConexao->palette();
    p.setColor(QPalette::WindowText, error.empty() ? QColor(0, 128, 0) : QColor(200, 0, 0));
    LbTesteConexao->setPalette(p);
    // Three outcomes: no error is a success; an error without a target is an input problem already
    // worded for the person; any other came from the database and is translated by databaseReason.
    if (error.empty())
        LbTesteConexao->setText(QStringLiteral("Conexão bem-sucedida com %1.").arg(q(target)));
    else if (target.empty())
        LbTesteConexao->setText(q(error));
    else
        LbTesteConexao->setText(TfrmMainServer::databaseReason(error));
    // The tooltip keeps the full original error behind the short reason. On success the text is
    // empty, which removes the tooltip of an earlier failure.
    LbTesteConexao->setToolTip(q(error));
}

void TfrmConfiguracaoAplicativo::keyPressEvent(QKeyEvent* e) {
    // QDialog would close on Escape and press the default button on Enter. Swallowing these keys
    // prevents edits from being lost or confirmed by accident.
    if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

void TfrmConfiguracaoAplicativo::ShowConfiguracao(QWidget* AOwner, TConfigFile& config, Log log,
                                                  int portaEmUso) {
    // Owned here as well as by AOwner, so the dialog is destroyed on return and doesn't pile up
    // under its parent. A connection test still running then finds its pointer null and reports
    // nothing.
    auto dialog =
        std::make_unique<TfrmConfiguracaoAplicativo>(AOwner, config, std::move(log), portaEmUso);
    // Blocks until the dialog is closed while events keep being handled. The result is not passed
    // on: whatever was saved is already in the file.
    dialog->exec();
}

}  // namespace tms
