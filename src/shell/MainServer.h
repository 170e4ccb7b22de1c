#pragma once
// The status window: database location, the address and port the app uses, whether
// the database answers now (and why not, with the setting to check), the printers by
// number and role with their state, and the button that opens the settings dialog. It
// hides in the notification area (or minimises where the desktop has none); closing it
// ends the server. What costs a round trip (the database, the bill printer's queue) is
// asked off the window thread by a TStatusWatch; the window shows its last answers.
#include <QLabel>

#include <QMainWindow>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <memory>
#include <vector>

#include "shell/StatusWatch.h"
#include "tickets/TicketQueue.h"

namespace tms {

class TConfigFile;
class TdtmConexao;
class TicketQueue;

class TfrmMainServer : public QMainWindow {
  public:
    // queue: the ticket queue to show (may be null); billProbe: how to ask the spooler
    // about the bill printer's queue (may be empty); names: where the printer names
    // are looked up (none: not). All must outlive the window.
    TfrmMainServer(TConfigFile& config, TdtmConexao& dtmConexao, TicketQueue* queue = nullptr,
                   TStatusWatch::QueueProbe billProbe = {}, QueueLookup names = {});
    ~TfrmMainServer() override;

    QLabel *LbServidor, *LbSite, *Image1, *LbConectado;
    QLabel* LbMotivo;  // below: why the database does not answer, and what to check
    QPushButton* btnConfigurar;
    QLabel *StatusPanel0, *StatusPanel1;  // connection text; local address and port
    QWidget* QueuePanel;                  // right of the logo: the lines below
    QLabel* StatusPanel2;                 // its first: waiting tickets, hidden when none
    std::vector<QLabel*> LbImpressoras;   // then a line per printer (or one saying none)
    QSystemTrayIcon* TrayIcon1;

    // Start-up display: connection text, local address, database test; then hides.
    void FormCreate();
    // The application was minimised: it goes to the notification area.
    void ApplicationEvents1Minimize();
    // Hides into the notification area, or minimises where the desktop has none.
    void hideToTray();
    void TrayIcon1DblClick();
    void btnConfigurarClick();
    // Restores and raises the window (a second copy asked for it).
    void bringForward();
    // The ports the service listens on (0: none), shown after the address.
    void setListening(unsigned short httpPort, unsigned short httpsPort);
    // Shows the database's state, the queue's waiting tickets and the printers' lines
    // as last known (a timer calls it every second).
    void updateStatus();
    // The part of updateStatus that shows tickets and printers.
    void updateQueueStatus();
    // The window's line of one ticket printer: "Impressora 1 — Cozinha: imprimindo
    // normalmente", "Impressora 2 — Bar: sem papel desde 20:31, desviando para Grelha";
    // a queue that is no numbered printer reads "Fila Bar2: ...".
    static QString printerLine(const PrinterStatus& s);
    // How a line's state reads: normal, waiting (amber) or trouble (red).
    enum class Tone { Normal, Waiting, Trouble };
    static QColor toneColor(Tone t);

    // Why the database does not answer, in the person's words, with the setting to
    // check, from Firebird's text.
    static QString databaseReason(const std::string& firebirdText);

    // The banner: the product's name and the version of this build.
    static QString bannerText();
    // The product's logo, drawn.
    static QPixmap logo(int size);
    // The first IPv4 address of the machine other than loopback, or "".
    static QString localAddress();

  protected:
    void changeEvent(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

  private:
    // Places the right-hand column and the reason from their contents, and fits the
    // window's height to them (the specified 470 × 230 when they need no more).
    void arrange();
    // The database line: "Conexão ATIVA" in green, or "Conexão INATIVA" in red with the
    // reason below it (none while it is not known yet).
    void showDatabase(bool up, const std::string& error);
    void showPrinterLines(const std::vector<std::pair<QString, Tone>>& lines);

    TConfigFile& config_;
    TdtmConexao& dtm_;
    TicketQueue* queue_;
    TStatusWatch::QueueProbe billProbe_;
    QueueLookup names_;
    std::unique_ptr<TStatusWatch> watch_;
    QString address_;
    unsigned short httpPort_ = 0, httpsPort_ = 0;
};

}  // namespace tms
