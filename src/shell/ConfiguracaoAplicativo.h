#pragma once
// The settings dialog. Its first page ("Geral") holds the printers, ticket layout and
// paper, table and tab numbers reported to the app, app options, company and HTTP
// port; the second ("Avançado") the backup printers, the ticket timings, the kitchen
// screens and the database. It shows every key as the file has it: a value it cannot
// read is shown as written, marked, and kept. "Confirmar" writes, after a question,
// only the keys whose field the person changed, and tells the log which.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <functional>
#include <string>
#include <vector>

#include "settings/ConfigIni.h"

namespace tms {

// A whole-number field with a range: out-of-range values go to the nearest bound
// when set and when the field loses focus; an empty field stays empty; a text that
// is not a whole number reads as the lower bound. Up and Down step the value.
class TSpinField : public QLineEdit {
  public:
    TSpinField(int minimum, int maximum, QWidget* parent);
    int value() const;
    void setValue(int v);  // brought into the range
    int minimum() const { return min_; }
    int maximum() const { return max_; }

  protected:
    void focusOutEvent(QFocusEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

  private:
    int min_, max_;
};

class TfrmConfiguracaoAplicativo : public QDialog {
  public:
    using Log = std::function<void(const std::string& line)>;
    // log: where a save tells which keys it changed (may be empty). portaEmUso: the HTTP
    // port the server listens on now (0: the one of the settings when the dialog opens).
    TfrmConfiguracaoAplicativo(QWidget* AOwner, TConfigFile& config, Log log = {},
                               int portaEmUso = 0);
    ~TfrmConfiguracaoAplicativo() override;

    // Creates the dialog, shows it modally and frees it when it closes.
    static void ShowConfiguracao(QWidget* AOwner, TConfigFile& config, Log log = {},
                                 int portaEmUso = 0);

    QTabWidget* Paginas;
    QWidget *pgGeral, *pgAvancado;
    // First page, named as in the settings they edit.
    TSpinField* edtEmpresa;
    QComboBox *edtImpressora1, *edtImpressora2, *edtImpressora3, *edtImpressoraPrevia;
    QComboBox* cModeloCozinha;
    TSpinField* edtLarguraBobina;
    QLineEdit* EdMargem;  // centimetres; a decimal comma or point
    QLineEdit* edtPorta;
    QLabel* LbReiniciar;  // shown while the port differs from the one in use
    TSpinField* EdtQuantMesas;
    TSpinField *EdtComandaInicial, *EdtComandaFinal;
    QCheckBox *ckbAgruparItens, *ckbPesquisarDescricao, *ckbUsarMesasNoMobile;
    QPushButton *btnConfirmar, *btnCancelar;
    // Second page.
    QComboBox *edtReserva1, *edtReserva2, *edtReserva3;
    TSpinField* edtValidadeTicket;   // minutes a kitchen ticket may wait for its printer
    TSpinField* edtTempoImpressora;  // seconds a job may take before its printer counts as down
    QLineEdit* edtChaveTelas;
    TSpinField *edtTelaAtencao, *edtTelaAtraso;  // minutes
    // Per station of [TELAS] its link with a button that copies it.
    std::vector<QLineEdit*> edtLinksTelas;
    std::vector<QPushButton*> btnCopiarLink;
    QLineEdit *edtBancoIp, *edtBancoPorta, *edtBancoCaminho, *edtBancoUsuario, *edtBancoSenha;
    QPushButton* btnTestarConexao;
    QLabel* LbTesteConexao;  // what the last test found

    // The address a screen opens for the station: this machine's address, the port
    // and the key in the key field.
    QString linkTela(const std::string& station) const;
    // Whether the control shows a value of the file that it could not read (kept as
    // written unless changed).
    static bool naoLido(const QWidget* control);

    void FormCreate();
    void btnConfirmarClick();
    void btnCancelarClick() { reject(); }
    // Attaches to the database of the second page's fields, off the window thread;
    // LbTesteConexao then says whether it answered or, in Portuguese, what failed.
    void btnTestarConexaoClick();

  protected:
    void keyPressEvent(QKeyEvent* e) override;  // neither Enter nor Escape closes it

  private:
    struct Setting;
    void bind(Setting s);
    void showLinks();  // the stations' links for the key in its field
    void showTestResult(const std::string& target, const std::string& error);

    TConfigFile& config_;
    Log log_;
    int portaEmUso_;
    std::vector<Setting> settings_;
};

}  // namespace tms
