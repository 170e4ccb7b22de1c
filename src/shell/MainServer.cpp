/*
 * Builds and refreshes a small status window showing whether the database answers, how many
 * tickets wait and how the printers stand. The constructor lays out the widgets and ends in
 * FormCreate, which tests the database once, starts the background watch and hides the window.
 * From then on a one-second timer runs updateStatus, which turns the watch's latest snapshot and
 * the ticket queue's state into coloured lines; arrange then fits positions and window height to
 * them. Printer names are read from the settings object on every refresh, so the lines follow it
 * without a restart.
 */
#include "shell/MainServer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QPainter>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>

#include "base/Text.h"
#include "data/DatabaseProblem.h"
#include "data/datamodule_conexao.h"
#include "settings/ConfigIni.h"
#include "shell/ConfiguracaoAplicativo.h"
#include "shell/UiFonts.h"
#include "tickets/TicketQueue.h"
#include "tickets/TicketTexts.h"

#ifndef TMS_VERSION
// Must be a string literal: bannerText joins it to the product text by literal concatenation, so a
// number or a variable would not compile.
#define TMS_VERSION "unknown"
#endif

namespace tms {

namespace {
const QColor kGrey(128, 128, 128), kGreen(0, 128, 0), kRed(255, 0, 0), kAmber(176, 96, 0);
// The specified window: 470 × 230, of which 19 the status bar; the column right of the
// logo starts at x 151.
constexpr int kWidth = 470, kClientHeight = 211, kStatusHeight = 19;
// The panel starts 4 px below the two bands (33 + 31 = 64), and the column ends at 151 + 314 =
// 465, 5 px short of the window's edge.
constexpr int kColumn = 151, kColumnWidth = 314, kPanelTop = 68;
// Not plain ASCII, so text built with it has to reach the widgets through QString::fromStdString,
// which reads UTF-8.
const std::string kDash = " — ";  // between a printer's number or role and its queue

// Changes the text colour alone and keeps the rest of the widget's palette. TElidedLabel paints
// with the same palette role, so it would follow this too.
void colour(QWidget* w, const QColor& c) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, c);
    w->setPalette(p);
}

// A status-bar panel for a text that may be longer than the panel (a database path):
// cut in the middle, so both ends stay readable, and whole in its tooltip.
class TElidedLabel : public QLabel {
  public:
    using QLabel::QLabel;

  protected:
    // Replaces QLabel's own painting. The text is shortened at each paint for the width of that
    // moment, while text() keeps the whole string.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QRect r = contentsRect();
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(r, static_cast<int>(alignment()),
                   fontMetrics().elidedText(text(), Qt::ElideMiddle, r.width()));
    }
};

// A strip across the full window width. Without the automatic background fill the grey would not
// be painted, leaving white text on the parent's background. The parent owns the label.
QLabel* band(QWidget* parent, const QString& text, int top, int height, const QFont& font) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    l->setAlignment(Qt::AlignCenter);
    l->setAutoFillBackground(true);
    QPalette p = l->palette();
    p.setColor(QPalette::Window, kGrey);
    p.setColor(QPalette::WindowText, Qt::white);
    l->setPalette(p);
    l->setGeometry(0, top, 470, height);
    return l;
}
}  // namespace

// FormCreate has to stay the last call: through updateQueueStatus it reaches arrange, which uses
// the waiting-ticket label, the database labels and the button, so all of them must exist by then.
TfrmMainServer::TfrmMainServer(TConfigFile& config, TdtmConexao& dtmConexao, TicketQueue* queue,
                               TStatusWatch::QueueProbe billProbe, QueueLookup names)
    : config_(config),
      dtm_(dtmConexao),
      queue_(queue),
      billProbe_(std::move(billProbe)),
      names_(names) {
    setObjectName(QStringLiteral("frmMainServer"));
    setWindowTitle(QStringLiteral("Tovak Mobile Server"));
    setWindowIcon(QIcon(logo(64)));
    auto* client = new QWidget(this);
    setCentralWidget(client);
    setFixedSize(kWidth, kClientHeight + kStatusHeight);

    LbServidor = band(client, bannerText(), 0, 33, segoeSemibold(24));
    LbSite = band(client, QStringLiteral("Tovak Mobile Server - www.tovak.com.br"), 33, 31,
                  segoeSemibold(19));
    Image1 = new QLabel(client);
    Image1->setGeometry(0, 64, 145, 144);
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setPixmap(logo(140));
    LbConectado = new QLabel(client);
    LbConectado->setObjectName(QStringLiteral("LbConectado"));
    LbConectado->setFont(segoeSemibold(16));
    LbConectado->setGeometry(kColumn, 187, 200, 22);
    LbMotivo = new QLabel(client);
    LbMotivo->setObjectName(QStringLiteral("LbMotivo"));
    LbMotivo->setWordWrap(true);
    LbMotivo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    LbMotivo->setTextInteractionFlags(Qt::TextSelectableByMouse);  // can be copied
    colour(LbMotivo, kRed);
    LbMotivo->hide();
    btnConfigurar = new QPushButton(QStringLiteral("Configurar"), client);
    btnConfigurar->setFont(tahoma(11, true));
    btnConfigurar->setGeometry(356, 184, 105, 25);
    connect(btnConfigurar, &QPushButton::clicked, this, [this] { btnConfigurarClick(); });

    // The status bar holds the database location (as much of the width as the address
    // leaves) and the address with the port the app uses.
    StatusPanel0 = new TElidedLabel(this);
    StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
    StatusPanel0->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // the address first
    StatusPanel1 = new QLabel(this);
    StatusPanel1->setObjectName(QStringLiteral("StatusPanel1"));
    StatusPanel1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    StatusPanel1->setContentsMargins(0, 0, 4, 0);
    StatusPanel1->setToolTip(
        QStringLiteral("Endereço deste computador e porta que o aplicativo dos garçons usa"));
    statusBar()->setFixedHeight(kStatusHeight);
    statusBar()->setSizeGripEnabled(false);
    statusBar()->addWidget(StatusPanel0, 1);
    statusBar()->addPermanentWidget(StatusPanel1);
    // Parent of the ticket and printer labels, whose positions therefore count from the panel's
    // corner and not the window's. The geometry here is a starting value that arrange replaces.
    QueuePanel = new QWidget(client);
    QueuePanel->setObjectName(QStringLiteral("QueuePanel"));
    QueuePanel->setGeometry(kColumn, kPanelTop, kColumnWidth, 112);
    StatusPanel2 = new QLabel(QueuePanel);
    StatusPanel2->setObjectName(QStringLiteral("StatusPanel2"));
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { updateStatus(); });
    timer->start(1000);

    TrayIcon1 = new QSystemTrayIcon(QIcon(logo(64)), this);
    TrayIcon1->setToolTip(QStringLiteral("Tovak Mobile Server"));
    connect(TrayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason r) {
                if (r == QSystemTrayIcon::DoubleClick) TrayIcon1DblClick();
            });
    FormCreate();
}

TfrmMainServer::~TfrmMainServer() {
    watch_.reset();  // before the log it writes to
}

QString TfrmMainServer::bannerText() {
    return QStringLiteral("DEREVAVO ZEZURID AVIDID - " TMS_VERSION);
}

// The order matters: address_ is kept for setListening, which adds the port later; the test's
// result gives the watch its starting state; and the watch exists before updateQueueStatus asks
// for its snapshot. The test runs on the calling thread, so the window waits for it.
void TfrmMainServer::FormCreate() {
    address_ = localAddress();
    StatusPanel1->setText(address_);
    // The test logs its result too, so a start without a window says it as well.
    bool connected = dtm_.TestarConexao();
    showDatabase(connected, {});
    // From here on the line follows the database (the reason comes with the first
    // answer, at once).
    watch_ = std::make_unique<TStatusWatch>(
        config_, connected, [this](const std::string& line) { dtm_.GravarLog(line); }, billProbe_,
        std::chrono::seconds(2), names_);
    updateQueueStatus();
    hideToTray();
}

// Reads the location from the settings on each call. It changes the reason's text and visibility
// but not its place, so arrange has to run afterwards; updateStatus and FormCreate both get there
// through updateQueueStatus.
void TfrmMainServer::showDatabase(bool up, const std::string& error) {
    QString target = QString::fromStdString(config_.ConexaoLocal().GetStringConexao());
    StatusPanel0->setText(target);
    StatusPanel0->setToolTip(target);
    LbConectado->setText(up ? QStringLiteral("Conexão ATIVA") : QStringLiteral("Conexão INATIVA"));
    colour(LbConectado, up ? kGreen : kRed);
    // Down with an empty error, as in the call from FormCreate, shows the red line alone. With an
    // error, the label gets the worded reason and the tooltip the raw text.
    bool reason = !up && !error.empty();
    LbMotivo->setText(reason ? databaseReason(error) : QString());
    LbMotivo->setToolTip(reason ? QString::fromStdString(error) : QString());
    LbMotivo->setVisible(reason);
}

// Keeps the HTTP port for the settings dialog as well. With port 8080 and no HTTPS port the panel
// reads the address followed by ":8080", or "porta 8080" when no address was found.
void TfrmMainServer::setListening(unsigned short httpPort, unsigned short httpsPort) {
    httpPort_ = httpPort;
    httpsPort_ = httpsPort;
    QString text = address_.isEmpty() ? QStringLiteral("porta %1").arg(httpPort)
                                      : QStringLiteral("%1:%2").arg(address_).arg(httpPort);
    if (httpsPort) text += QStringLiteral(" · HTTPS %1").arg(httpsPort);
    StatusPanel1->setText(text);
}

void TfrmMainServer::ApplicationEvents1Minimize() {
    hideToTray();
}

// Setting the minimised state makes changeEvent run again. That does not loop: its delayed check
// finds the window already hidden and does nothing.
void TfrmMainServer::hideToTray() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        hide();
        setWindowState(windowState() | Qt::WindowMinimized);
        TrayIcon1->show();
    } else {
        // Without a notification area the window must stay reachable: minimise it.
        showMinimized();
    }
}

// Also reached through bringForward, when the icon may not be showing; hiding it again then has no
// effect. Raising and activating are both needed to bring the window to the front and give it the
// keyboard.
void TfrmMainServer::TrayIcon1DblClick() {
    TrayIcon1->hide();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    showNormal();
    raise();
    activateWindow();
}

void TfrmMainServer::bringForward() {
    TrayIcon1DblClick();
}

QString TfrmMainServer::printerLine(const PrinterStatus& s) {
    std::string name = s.number > 0 ? "Impressora " + std::to_string(s.number) + kDash + s.queue
                                    : "Fila " + s.queue;
    return QString::fromStdString(name + ": " + printerStateText(s));
}

// Normal leaves the switch and takes the application's own text colour, so ordinary lines suit a
// dark or light desktop theme.
QColor TfrmMainServer::toneColor(Tone t) {
    switch (t) {
        case Tone::Trouble:
            return kRed;
        case Tone::Waiting:
            return kAmber;
        case Tone::Normal:
            break;
    }
    return QApplication::palette().color(QPalette::WindowText);
}

// Until the watch knows the database's state, the line written by FormCreate stays. The database
// part comes first because updateQueueStatus ends in arrange, which must see whether the reason is
// now shown.
void TfrmMainServer::updateStatus() {
    if (watch_) {
        TStatusWatch::Snapshot s = watch_->snapshot();
        if (s.databaseKnown) showDatabase(s.databaseUp, s.databaseError);
    }
    updateQueueStatus();
}

// Collects the lines in display order: numbered printers, bill printer, leftover queues and, if no
// printer is set, a notice. It uses the queue's and the watch's last known state.
void TfrmMainServer::updateQueueStatus() {
    TicketQueue::Status s = queue_ ? queue_->status() : TicketQueue::Status{};
    if (s.waiting == 0) {
        StatusPanel2->clear();
    } else {
        QString since =
            QDateTime::fromMSecsSinceEpoch(s.oldestMs).toString(QStringLiteral("HH:mm:ss"));
        // The count is worded before it goes into the sentence: 1 gives "1 pedido aguardando
        // impressão desde 20:31:05", 3 gives "3 pedidos aguardando impressão desde 20:31:05".
        StatusPanel2->setText(QStringLiteral("%1 aguardando impressão desde %2")
                                  .arg(s.waiting == 1 ? QStringLiteral("1 pedido")
                                                      : QStringLiteral("%1 pedidos").arg(s.waiting))
                                  .arg(since));
    }

    // The printers as the settings number them, each with what the queue knows of it;
    // then the bill printer, as the watch last found its queue.
    std::vector<std::pair<QString, Tone>> lines;
    std::vector<PrinterStatus> known =
        queue_ ? queue_->printerStatus() : std::vector<PrinterStatus>{};
    // Being down outranks waiting: a printer that is down with 4 tickets is Trouble, not Waiting.
    auto tone = [](const PrinterStatus& p) {
        return !p.up ? Tone::Trouble : p.waiting > 0 ? Tone::Waiting : Tone::Normal;
    };
    // What the watch last found a numbered printer's name to reach: nothing, or only
    // a station's screens, says so in place of a printer's state.
    TStatusWatch::Snapshot w = watch_ ? watch_->snapshot() : TStatusWatch::Snapshot{};
    // Number and name must both match. After a printer is renamed in the settings, the watch's
    // older finding no longer applies and the answer is Unknown, which leads to the ordinary line
    // below.
    auto reach = [&](int n, const std::string& queue) {
        for (const auto& p : w.names)
            if (p.number == n && !p.backup && equalsNoCase(p.queue, queue)) return p.reach;
        return Reach::Unknown;
    };
    std::string bill;
    bool anyPrinter = false;
    {
        // The inner block ends the pin's life once the settings have been read; bill and
        // anyPrinter are declared outside because they are needed after it.
        ProfileFile::Pin pin(config_.file());
        auto& r = config_.Restaurante();
        const std::string numbered[] = {r.impressora1(), r.impressora2(), r.impressora3()};
        for (int n = 1; n <= 3; ++n) {
            std::string name = trim(numbered[n - 1]);
            // An empty slot is skipped without renumbering: with only the first and third set, the
            // lines read "Impressora 1" and "Impressora 3".
            if (name.empty()) continue;
            anyPrinter = true;
            auto p = std::find_if(known.begin(), known.end(),
                                  [n](const PrinterStatus& k) { return k.number == n; });
            // Once its tickets have failed there, the queue's line says since when.
            Reach r = reach(n, name);
            // A missing queue the ticket queue still counts as up, or does not know, gets the
            // look-up's text in red. Once the ticket queue has it as down, this is true and the
            // line comes from printerLine instead.
            bool failedThere = r == Reach::Missing && p != known.end() && !p->up;
            if ((r == Reach::Missing && !failedThere) || r == Reach::ScreensOnly) {
                lines.emplace_back(QString::fromStdString("Impressora " + std::to_string(n) +
                                                          kDash + name + ": " + reachText(r)),
                                   r == Reach::Missing ? Tone::Trouble : Tone::Normal);
                continue;
            }
            // A printer the ticket queue has no entry for is listed by number and name alone, with
            // no claim about its state.
            if (p != known.end())
                lines.emplace_back(printerLine(*p), tone(*p));
            else
                lines.emplace_back(
                    QString::fromStdString("Impressora " + std::to_string(n) + kDash + name),
                    Tone::Normal);
        }
        bill = trim(r.impressoraPrevia());
    }
    if (!bill.empty()) {
        anyPrinter = true;
        std::string text = "Conta" + kDash + bill;
        Tone t = Tone::Normal;
        // The watch's answer counts only if it was about the queue now in the settings. Otherwise,
        // as just after a change, the line is the bare name, such as "Conta — Caixa".
        if (w.billKnown && equalsNoCase(w.billQueue, bill)) {
            text += ": " +
                    (w.billTrouble.empty() ? std::string("imprimindo normalmente") : w.billTrouble);
            if (!w.billTrouble.empty()) t = Tone::Trouble;
        }
        lines.emplace_back(QString::fromStdString(text), t);
    }
    // A queue no longer numbered that still holds tickets.
    for (const auto& p : known)
        if (p.number == 0 && (p.waiting > 0 || !p.up)) lines.emplace_back(printerLine(p), tone(p));
    // Depends on the settings, not on the lines: leftover queues may already be listed above this
    // notice. It also means there is at least one line to show.
    if (!anyPrinter)
        lines.emplace_back(
            config_.Telas().empty()
                ? QStringLiteral("Nenhuma impressora configurada: os pedidos não são impressos "
                                 "(botão Configurar)")
                : QStringLiteral(
                      "Nenhuma impressora configurada: os pedidos só aparecem nas telas"),
            Tone::Waiting);
    showPrinterLines(lines);
}

// Reuses the labels from the last refresh and creates or deletes just the difference, so a steady
// number of printers causes no new widgets each second.
void TfrmMainServer::showPrinterLines(const std::vector<std::pair<QString, Tone>>& lines) {
    while (LbImpressoras.size() > lines.size()) {
        delete LbImpressoras.back();
        LbImpressoras.pop_back();
    }
    while (LbImpressoras.size() < lines.size()) {
        auto* l = new QLabel(QueuePanel);
        l->setObjectName(QStringLiteral("LbImpressora"));
        l->setWordWrap(true);  // a printer that is down may take two lines
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // A child added to a parent that is already visible stays hidden until it is shown
        // explicitly.
        l->show();
        LbImpressoras.push_back(l);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        LbImpressoras[i]->setText(lines[i].first);
        // Set on every refresh, because the same label may have held another printer's line, in
        // another colour, a second ago.
        colour(LbImpressoras[i], toneColor(lines[i].second));
    }
    arrange();
}

// With lines totalling y = 130, the database line moves to 68 + 130 + 4 = 202, the button to 199,
// and without a reason the window becomes 226 + 19 = 245 high. With y = 54 the sum is 126, so the
// usual 187 holds.
void TfrmMainServer::arrange() {
    // The column right of the logo: the waiting tickets, the printers; then the
    // database's state with the button, at the specified place unless the lines need
    // more room; then the reason across the window.
    int y = 0;
    std::vector<QLabel*> column;
    if (!StatusPanel2->text().isEmpty()) column.push_back(StatusPanel2);
    StatusPanel2->setVisible(!StatusPanel2->text().isEmpty());
    column.insert(column.end(), LbImpressoras.begin(), LbImpressoras.end());
    for (QLabel* l : column) {
        // A wrapping label's height depends on the column's width, so a long printer text pushes
        // down the lines below it.
        int h = l->wordWrap() ? l->heightForWidth(kColumnWidth) : l->sizeHint().height();
        l->setGeometry(0, y, kColumnWidth, h);
        y += h + 2;
    }
    QueuePanel->setGeometry(kColumn, kPanelTop, kColumnWidth, std::max(112, y));
    int statusTop = std::max(187, kPanelTop + y + 4);
    LbConectado->move(kColumn, statusTop);
    btnConfigurar->move(356, statusTop - 3);
    int bottom = statusTop + 22;
    // Asks isHidden rather than isVisible: while the whole window is in the tray isVisible is
    // false for every child, and the reason would be left out of the layout.
    if (!LbMotivo->isHidden()) {
        int h = LbMotivo->heightForWidth(kWidth - 16);
        LbMotivo->setGeometry(8, bottom + 4, kWidth - 16, h);
        bottom += 4 + h;
    }
    setFixedSize(kWidth, std::max(kClientHeight, bottom + 2) + kStatusHeight);
}

QString TfrmMainServer::databaseReason(const std::string& firebirdText) {
    return QString::fromStdString(databaseProblemText(firebirdText));
}

// Before setListening has run the port passed is 0, which the dialog takes to mean the port in the
// settings.
void TfrmMainServer::btnConfigurarClick() {
    TfrmConfiguracaoAplicativo::ShowConfiguracao(
        this, config_, [this](const std::string& line) { dtm_.GravarLog(line); }, httpPort_);
}

void TfrmMainServer::changeEvent(QEvent* e) {
    QMainWindow::changeEvent(e);
    // Hidden once the minimise has finished (showMinimized makes the window visible
    // after changing its state).
    if (e->type() == QEvent::WindowStateChange && isMinimized() &&
        QSystemTrayIcon::isSystemTrayAvailable())
        QTimer::singleShot(0, this, [this] {
            // Checked again because the window may have been restored or hidden between the event
            // and this delayed call.
            if (isMinimized() && isVisible()) ApplicationEvents1Minimize();
        });
}

// Quits explicitly, so that closing ends the application whatever its setting for the last closed
// window; minimising is the way to keep it running.
void TfrmMainServer::closeEvent(QCloseEvent* e) {
    e->accept();
    QApplication::quit();
}

// Takes the first match in the order Qt lists the addresses, so with several network adapters that
// order decides. An empty result makes setListening show the port alone.
QString TfrmMainServer::localAddress() {
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) return a.toString();
    return {};
}

// Drawn on a 100-unit grid scaled by s: at size 64, s is 0.64 and the outer disc spans 2.56 to
// 61.44. The transparent fill comes first because a new pixmap's contents are undefined.
QPixmap TfrmMainServer::logo(int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    double s = size / 100.0;
    // A plate with an order pad on it: the server takes the waiters' orders to the kitchen.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 60, 40));
    p.drawEllipse(QRectF(4 * s, 4 * s, 92 * s, 92 * s));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(16 * s, 16 * s, 68 * s, 68 * s));
    p.setBrush(QColor(60, 60, 60));
    p.drawRoundedRect(QRectF(34 * s, 26 * s, 32 * s, 46 * s), 4 * s, 4 * s);
    p.setPen(QPen(Qt::white, 3 * s));
    // Four lines at heights 38, 47, 56 and 65 on the grid, all inside the pad, which spans 26 to
    // 72.
    for (int i = 0; i < 4; ++i)
        p.drawLine(QPointF(40 * s, (38 + 9 * i) * s), QPointF(60 * s, (38 + 9 * i) * s));
    return pm;
}

}  // namespace tms
