#pragma once
// The settings dialog: printers, ticket layout and paper, table and tab numbers
// reported to the app, app options, company and HTTP port. Loads the settings when
// created; "Confirmar" writes them all, in a fixed order, after a question.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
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

  protected:
    void focusOutEvent(QFocusEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

  private:
    int min_, max_;
};

class TfrmConfiguracaoAplicativo : public QDialog {
  public:
    TfrmConfiguracaoAplicativo(QWidget* AOwner, TConfigFile& config);

    // Creates the dialog, shows it modally and frees it when it closes.
    static void ShowConfiguracao(QWidget* AOwner, TConfigFile& config);

    // Controls, named as in the settings they edit.
    TSpinField* edtEmpresa;
    QComboBox *edtImpressora1, *edtImpressora2, *edtImpressora3, *edtImpressoraPrevia;
    QComboBox* cModeloCozinha;
    TSpinField* edtLarguraBobina;
    QLineEdit* EdMargem;
    QLineEdit* edtPorta;
    TSpinField* edtValidadeTicket;  // minutes a kitchen ticket may wait for its printer
    TSpinField* EdtQuantMesas;
    TSpinField *EdtComandaInicial, *EdtComandaFinal;
    QCheckBox *ckbAgruparItens, *ckbPesquisarDescricao, *ckbUsarMesasNoMobile;
    QPushButton *btnConfirmar, *btnCancelar;
    // The kitchen screens (when a key or a station is set): the key, read-only, and per
    // station of [TELAS] its link with a button that copies it.
    QLineEdit* edtChaveTelas = nullptr;
    std::vector<QLineEdit*> edtLinksTelas;
    std::vector<QPushButton*> btnCopiarLink;
    // The address a screen opens for the station: this machine's address, the port
    // and the key of the settings.
    QString linkTela(const std::string& station) const;

    void FormCreate();
    void btnConfirmarClick();
    void btnCancelarClick() { reject(); }

  protected:
    void keyPressEvent(QKeyEvent* e) override;  // neither Enter nor Escape closes it

  private:
    TConfigFile& config_;
};

}  // namespace tms
