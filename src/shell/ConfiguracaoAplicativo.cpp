#include "shell/ConfiguracaoAplicativo.h"

#include <QClipboard>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPrinterInfo>
#include <QRegularExpressionValidator>
#include <QUrl>
#include <cmath>
#include <memory>

#include "base/Errors.h"
#include "base/Regional.h"
#include "base/Text.h"
#include "shell/MainServer.h"
#include "shell/UiFonts.h"

namespace tms {

namespace {
const QString kTitle = QStringLiteral("Tovak Mobile Server");

QString q(const std::string& s) {
    return QString::fromStdString(s);
}
std::string s(const QString& q) {
    return q.toStdString();
}

// The entry whose text equals the value without regard to case, or none.
void pick(QComboBox* box, const std::string& value) {
    box->setCurrentIndex(-1);
    for (int i = 0; i < box->count(); ++i)
        if (equalsNoCase(s(box->itemText(i)), value)) {
            box->setCurrentIndex(i);
            return;
        }
}

std::string valueOf(const QComboBox* box) {
    return box->currentIndex() < 0 ? std::string() : s(box->currentText());
}

// "0.##" with the regional separator; zero shows as an empty field.
QString margemText(double v) {
    if (v == 0) return {};
    std::string t = moneyText(Decimal::fromDouble(v, 2));
    while (!t.empty() && t.back() == '0') t.pop_back();
    if (!t.empty() && t.back() == regional().decimalSeparator) t.pop_back();
    std::string out;
    for (char c : t)
        if (regional().thousandsSeparator.empty() || c != regional().thousandsSeparator[0])
            out += c;
    return q(out);
}
}  // namespace

TSpinField::TSpinField(int minimum, int maximum, QWidget* parent)
    : QLineEdit(parent), min_(minimum), max_(maximum) {
    setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?\\d*")), this));
}

int TSpinField::value() const {
    auto v = parseInt32(s(text()));
    return v ? *v : min_;
}

void TSpinField::setValue(int v) {
    setText(QString::number(std::clamp(v, min_, max_)));
}

void TSpinField::focusOutEvent(QFocusEvent* e) {
    if (!text().isEmpty()) setValue(value());
    QLineEdit::focusOutEvent(e);
}

void TSpinField::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Up || e->key() == Qt::Key_Down) {
        setValue(value() + (e->key() == Qt::Key_Up ? 1 : -1));
        return;
    }
    QLineEdit::keyPressEvent(e);
}

TfrmConfiguracaoAplicativo::TfrmConfiguracaoAplicativo(QWidget* AOwner, TConfigFile& config)
    : QDialog(AOwner), config_(config) {
    setObjectName(QStringLiteral("frmConfiguracaoAplicativo"));
    setWindowTitle(QStringLiteral("Configurar Aplicativo"));
    setFixedSize(523, 385);
    setFont(tahoma(11, false));
    const QFont bold = tahoma(11, true);

    auto label = [&](const char* text, int top, int right = 133) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        l->setFont(bold);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        l->setGeometry(right - 130, top, 130, 21);
        return l;
    };
    auto place = [&](QWidget* w, const char* name, int x, int top, int width, int height) {
        w->setObjectName(QString::fromLatin1(name));
        w->setFont(bold);
        w->setGeometry(x, top, width, height);
    };
    auto spin = [&](const char* name, int x, int top, int lo, int hi) {
        auto* f = new TSpinField(lo, hi, this);
        place(f, name, x, top, 66, 22);
        return f;
    };
    auto printers = [&](const char* name, int top) {
        auto* c = new QComboBox(this);  // choose-only
        place(c, name, 139, top, 376, 21);
        return c;
    };

    label("Empresa :", 3);
    edtEmpresa = spin("edtEmpresa", 139, 3, 1, 999);
    label("Impressora 1 :", 31);
    edtImpressora1 = printers("edtImpressora1", 31);
    label("Impressora 2 :", 58);
    edtImpressora2 = printers("edtImpressora2", 58);
    label("Impressora 3 :", 85);
    edtImpressora3 = printers("edtImpressora3", 85);
    label("Impressora Prévia :", 112);
    edtImpressoraPrevia = printers("edtImpressoraPrevia", 112);
    label("Modelo Cozinha:", 139);
    cModeloCozinha = new QComboBox(this);
    place(cModeloCozinha, "cModeloCozinha", 139, 139, 158, 21);
    for (const char* m : {"1-Padrão", "2-Simplificado", "3-Padrão 56 Col", "4-Padrão 2"})
        cModeloCozinha->addItem(QString::fromUtf8(m));
    label("Largura Bobina :", 166);
    edtLarguraBobina = spin("edtLarguraBobina", 139, 166, 1, 999);
    auto* mm = new QLabel(QStringLiteral("milímetros"), this);
    mm->setFont(bold);
    mm->setGeometry(211, 166, 90, 22);
    label("Margem", 166, 346);
    EdMargem = new QLineEdit(this);
    place(EdMargem, "EdMargem", 350, 166, 32, 22);
    EdMargem->setMaxLength(6);
    EdMargem->setValidator(new QRegularExpressionValidator(
        QRegularExpression(
            QStringLiteral("\\d*[%1]?\\d{0,2}").arg(QChar(regional().decimalSeparator))),
        EdMargem));
    label("Porta :", 194);
    edtPorta = new QLineEdit(this);
    place(edtPorta, "edtPorta", 139, 194, 66, 21);
    // Any TCP port can be typed (up to 65535, checked on saving).
    edtPorta->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,5}")), edtPorta));
    label("Validade ticket :", 194, 346);
    edtValidadeTicket = spin("edtValidadeTicket", 350, 194, 1, 999);
    edtValidadeTicket->setToolTip(
        QStringLiteral("Minutos que um pedido pode esperar pela impressora; depois é descartado "
                       "e registrado no log."));
    auto* minutos = new QLabel(QStringLiteral("minutos"), this);
    minutos->setFont(bold);
    minutos->setGeometry(422, 194, 90, 22);
    label("Quantidade de Mesas :", 221);
    EdtQuantMesas = spin("EdtQuantMesas", 139, 221, 1, 999);
    label("Intervalos Comandas", 249);
    EdtComandaInicial = spin("EdtComandaInicial", 139, 249, 1, 999999);
    EdtComandaFinal = spin("EdtComandaFinal", 219, 249, 1, 999999);
    auto check = [&](const char* name, const char* text, int top) {
        auto* c = new QCheckBox(QString::fromUtf8(text), this);
        place(c, name, 139, top, 238, 17);
        return c;
    };
    ckbAgruparItens = check("ckbAgruparItens", "Agrupar itens no pedido de produção", 277);
    ckbPesquisarDescricao = check("ckbPesquisarDescricao", "Pesquisar produto por descrição?", 300);
    ckbUsarMesasNoMobile =
        check("ckbUsarMesasNoMobile", "Utilizar página de mesas no mobile?", 323);
    // The kitchen screens: the key and a link per station, copied with a button.
    int extra = 0;
    const auto stations = config_.Telas();
    const std::string key = config_.ServidorMobile().ChaveTelas();
    if (!key.empty() || !stations.empty()) {
        label("Chave das telas :", 347);
        edtChaveTelas = new QLineEdit(this);
        place(edtChaveTelas, "edtChaveTelas", 139, 347, 376, 21);
        edtChaveTelas->setReadOnly(true);
        edtChaveTelas->setText(key.empty() ? QStringLiteral("(sem chave: telas desligadas)")
                                           : QString::fromStdString(key));
        extra = 28;
        for (const auto& st : stations) {
            int top = 347 + extra;
            auto* l = new QLabel(QString::fromStdString(st.name + " :"), this);
            l->setFont(bold);
            l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            l->setGeometry(5, top, 130, 21);
            auto* link = new QLineEdit(this);
            place(link, "edtLinkTela", 139, top, 266, 21);
            link->setReadOnly(true);
            link->setText(key.empty() ? QString() : linkTela(st.name));
            auto* copy = new QPushButton(QStringLiteral("Copiar link"), this);
            place(copy, "btnCopiarLink", 411, top, 104, 21);
            copy->setAutoDefault(false);
            copy->setEnabled(!key.empty());
            connect(copy, &QPushButton::clicked, this,
                    [link] { QGuiApplication::clipboard()->setText(link->text()); });
            edtLinksTelas.push_back(link);
            btnCopiarLink.push_back(copy);
            extra += 26;
        }
        setFixedSize(523, 385 + extra);
    }
    auto* rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    rule->setGeometry(10, 347 + extra, 513, 2);
    auto button = [&, extra](const char* name, const char* text, int x) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        place(b, name, x, 356 + extra, 116, 25);
        b->setFont(tahoma(16, true));
        b->setAutoDefault(false);
        b->setDefault(false);
        return b;
    };
    btnConfirmar = button("btnConfirmar", "Confirmar", 277);
    btnCancelar = button("btnCancelar", "Cancelar", 399);
    connect(btnConfirmar, &QPushButton::clicked, this, [this] { btnConfirmarClick(); });
    connect(btnCancelar, &QPushButton::clicked, this, [this] { btnCancelarClick(); });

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
                        EdMargem,
                        edtValidadeTicket};
    for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

    FormCreate();
}

void TfrmConfiguracaoAplicativo::FormCreate() {
    QStringList installed = QPrinterInfo::availablePrinterNames();
    for (QComboBox* box : {edtImpressora1, edtImpressora2, edtImpressora3, edtImpressoraPrevia}) {
        box->clear();
        box->addItem(QString());
        box->addItems(installed);
    }
    auto& r = config_.Restaurante();
    auto& m = config_.ServidorMobile();
    edtEmpresa->setText(QString::number(m.Empresa()));  // not brought into its range here
    edtPorta->setText(QString::number(m.Porta()));
    pick(edtImpressora1, r.impressora1());
    pick(edtImpressora2, r.impressora2());
    pick(edtImpressora3, r.impressora3());
    pick(edtImpressoraPrevia, r.impressoraPrevia());
    pick(cModeloCozinha, r.ModeloCozinha());
    EdMargem->setText(margemText(r.MargemLeft()));
    edtLarguraBobina->setValue(r.LarguraBobina());
    EdtQuantMesas->setValue(r.QuantidadeMesas());
    EdtComandaInicial->setValue(r.ComandaInicial());
    EdtComandaFinal->setValue(r.ComandaFinal());
    edtValidadeTicket->setValue(r.ValidadeTicket());
    ckbAgruparItens->setChecked(r.AgruparItensPedido());
    ckbUsarMesasNoMobile->setChecked(r.UsarMesas());
    ckbPesquisarDescricao->setChecked(r.PesquisaDescricao());
}

QString TfrmConfiguracaoAplicativo::linkTela(const std::string& station) const {
    QString address = TfrmMainServer::localAddress();
    return QStringLiteral("http://%1:%2/telas/%3?chave=%4")
        .arg(address.isEmpty() ? QStringLiteral("127.0.0.1") : address)
        .arg(config_.ServidorMobile().Porta())
        .arg(QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(station))))
        .arg(QString::fromUtf8(QUrl::toPercentEncoding(
            QString::fromStdString(config_.ServidorMobile().ChaveTelas()))));
}

void TfrmConfiguracaoAplicativo::btnConfirmarClick() {
    QMessageBox ask(QMessageBox::Question, QStringLiteral("Gravar"),
                    QStringLiteral("Deseja salvar as configurações?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    ask.setDefaultButton(QMessageBox::No);
    ask.button(QMessageBox::Yes)->setText(QStringLiteral("Sim"));
    ask.button(QMessageBox::No)->setText(QStringLiteral("Não"));
    if (ask.exec() != QMessageBox::Yes) return;
    try {
        int porta = parseInt32(s(edtPorta->text())).value_or(-1);
        if (porta <= 0)
            throw AppError(
                "Número de porta informado inválido, informe um número maior que 0 (zero)");
        if (porta > 65535)
            throw AppError("Número de porta informado inválido, informe um número até 65535");
        auto& r = config_.Restaurante();
        r.Setimpressora1(valueOf(edtImpressora1));
        r.Setimpressora2(valueOf(edtImpressora2));
        r.Setimpressora3(valueOf(edtImpressora3));
        r.SetimpressoraPrevia(valueOf(edtImpressoraPrevia));
        r.SetModeloCozinha(valueOf(cModeloCozinha));
        r.SetLarguraBobina(edtLarguraBobina->value());
        r.SetAgruparItensPedido(ckbAgruparItens->isChecked());
        r.SetUsarMesas(ckbUsarMesasNoMobile->isChecked());
        r.SetPesquisaDescricao(ckbPesquisarDescricao->isChecked());
        r.SetQuantidadeMesas(EdtQuantMesas->value());
        r.SetComandaInicial(EdtComandaInicial->value());
        r.SetComandaFinal(EdtComandaFinal->value());
        double margem = 0;
        if (!EdMargem->text().isEmpty() && !parseRegionalDouble(s(EdMargem->text()), margem))
            margem = 0;
        r.SetMargemLeft(margem);
        r.SetValidadeTicket(edtValidadeTicket->value());
        auto empresa = parseInt32(s(edtEmpresa->text()));
        if (!empresa) throw ConversionError(invalidIntegerMessage(s(edtEmpresa->text())));
        config_.ServidorMobile().SetEmpresa(*empresa);
        config_.ServidorMobile().SetPorta(porta);
        accept();
    } catch (const std::exception& e) {
        QString text = QString::fromStdString(e.what());
        QFileInfo file(QString::fromStdString(config_.file().fileName().string()));
        if (dynamic_cast<const FileError*>(&e) && file.exists() && !file.isWritable())
            // Installed by the package, the file is the administrator's.
            text += QStringLiteral(
                        "\n\nEste usuário não pode alterar o arquivo. Altere-o como administrador "
                        "(root), por exemplo com sudoedit %1, e depois reinicie o serviço: "
                        "systemctl restart tovak-mobile-server")
                        .arg(file.canonicalFilePath());
        QMessageBox::critical(this, kTitle, text);
    }
}

void TfrmConfiguracaoAplicativo::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

void TfrmConfiguracaoAplicativo::ShowConfiguracao(QWidget* AOwner, TConfigFile& config) {
    auto dialog = std::make_unique<TfrmConfiguracaoAplicativo>(AOwner, config);
    dialog->exec();
}

}  // namespace tms
