#pragma once
// The status window: database location, local address, whether the database could
// be reached at start-up, and the button that opens the settings dialog. It hides
// in the notification area (or minimises where the desktop has none); closing it
// ends the server. Right of the logo it shows the kitchen tickets that wait for
// their printer, and since when.
#include <QLabel>

#include <QMainWindow>
#include <QPushButton>
#include <QSystemTrayIcon>
#include "tickets/TicketQueue.h"

namespace tms {

class TConfigFile;
class TdtmConexao;
class TicketQueue;

class TfrmMainServer : public QMainWindow {
  public:
    // queue: the ticket queue to show (may be null); it must outlive the window.
    TfrmMainServer(TConfigFile& config, TdtmConexao& dtmConexao, TicketQueue* queue = nullptr);

    QLabel *LbServidor, *LbSite, *Image1, *LbConectado;
    QPushButton* btnConfigurar;
    QLabel *StatusPanel0, *StatusPanel1;  // connection text and local address
    QWidget* QueuePanel;                  // the lines of the ticket queue, right of the logo
    QLabel* StatusPanel2;                 // its first: waiting tickets, empty when none
    QLabel* LbImpressoras;                // below it: a line per printer number, its state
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
    // Shows the queue's waiting tickets and the printers' lines now (a timer calls it
    // every second).
    void updateQueueStatus();
    // The window's line of one printer: "Cozinha: imprimindo normalmente", "Cozinha:
    // sem papel desde 20:31, desviando para Bar", "Bar: 3 pedidos aguardando desde 20:29".
    static QString printerLine(const PrinterStatus& s);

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
    TConfigFile& config_;
    TdtmConexao& dtm_;
    TicketQueue* queue_;
};

}  // namespace tms
