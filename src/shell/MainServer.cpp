#include "shell/MainServer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QPainter>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include "data/datamodule_conexao.h"
#include "shell/ConfiguracaoAplicativo.h"
#include "shell/UiFonts.h"
#include "tickets/TicketQueue.h"
#include "tickets/TicketTexts.h"

#ifndef TMS_VERSION
#define TMS_VERSION "unknown"
#endif

namespace tms {

namespace {
const QColor kGrey(128, 128, 128), kGreen(0, 128, 0), kRed(255, 0, 0);

// A status-bar panel for a text that may be longer than the panel (a database path):
// cut in the middle, so both ends stay readable, and whole in its tooltip.
class TElidedLabel : public QLabel {
  public:
    using QLabel::QLabel;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QRect r = contentsRect();
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(r, static_cast<int>(alignment()),
                   fontMetrics().elidedText(text(), Qt::ElideMiddle, r.width()));
    }
};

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

TfrmMainServer::TfrmMainServer(TConfigFile& config, TdtmConexao& dtmConexao, TicketQueue* queue)
    : config_(config), dtm_(dtmConexao), queue_(queue) {
    setObjectName(QStringLiteral("frmMainServer"));
    setWindowTitle(QStringLiteral("Tovak Mobile Server"));
    setWindowIcon(QIcon(logo(64)));
    auto* client = new QWidget(this);
    setCentralWidget(client);
    setFixedSize(470, 230);

    LbServidor = band(client, bannerText(), 0, 33, segoeSemibold(24));
    LbSite = band(client, QStringLiteral("Tovak Mobile Server - www.tovak.com.br"), 33, 31,
                  segoeSemibold(19));
    Image1 = new QLabel(client);
    Image1->setGeometry(0, 64, 145, 144);
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setPixmap(logo(140));
    LbConectado = new QLabel(client);
    LbConectado->setFont(segoeSemibold(16));
    LbConectado->setGeometry(151, 187, 200, 22);
    btnConfigurar = new QPushButton(QStringLiteral("Configurar"), client);
    btnConfigurar->setFont(tahoma(11, true));
    btnConfigurar->setGeometry(356, 184, 105, 25);
    connect(btnConfigurar, &QPushButton::clicked, this, [this] { btnConfigurarClick(); });

    // The status bar holds the database location (as much of the width as the address
    // leaves) and the address; the kitchen's waiting tickets read in the free space
    // right of the logo, QueuePanel, one line each, with room for three more lines
    // below the first (per printer).
    StatusPanel0 = new TElidedLabel(this);
    StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
    StatusPanel1 = new QLabel(this);
    StatusPanel1->setObjectName(QStringLiteral("StatusPanel1"));
    StatusPanel1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    statusBar()->setFixedHeight(19);
    statusBar()->setSizeGripEnabled(false);
    statusBar()->addWidget(StatusPanel0, 1);
    statusBar()->addPermanentWidget(StatusPanel1);
    QueuePanel = new QWidget(client);
    QueuePanel->setObjectName(QStringLiteral("QueuePanel"));
    QueuePanel->setGeometry(151, 68, 314, 112);
    auto* lines = new QVBoxLayout(QueuePanel);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    StatusPanel2 = new QLabel(QueuePanel);
    StatusPanel2->setObjectName(QStringLiteral("StatusPanel2"));
    lines->addWidget(StatusPanel2);
    LbImpressoras = new QLabel(QueuePanel);
    LbImpressoras->setObjectName(QStringLiteral("LbImpressoras"));
    LbImpressoras->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    LbImpressoras->setWordWrap(true);  // a printer that is down takes two lines
    lines->addWidget(LbImpressoras);
    lines->addStretch(1);
    auto* queueTimer = new QTimer(this);
    connect(queueTimer, &QTimer::timeout, this, [this] { updateQueueStatus(); });
    queueTimer->start(1000);

    TrayIcon1 = new QSystemTrayIcon(QIcon(logo(64)), this);
    TrayIcon1->setToolTip(QStringLiteral("Tovak Mobile Server"));
    connect(TrayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason r) {
                if (r == QSystemTrayIcon::DoubleClick) TrayIcon1DblClick();
            });
    FormCreate();
}

QString TfrmMainServer::bannerText() {
    return QStringLiteral("DEREVAVO ZEZURID AVIDID - " TMS_VERSION);
}

void TfrmMainServer::FormCreate() {
    QString target = QString::fromStdString(config_.ConexaoLocal().GetStringConexao());
    StatusPanel0->setText(target);
    StatusPanel0->setToolTip(target);
    StatusPanel1->setText(localAddress());
    // The test logs its result too, so a start without a window says it as well.
    bool connected = dtm_.TestarConexao();
    LbConectado->setText(connected ? QStringLiteral("Conexão ATIVA")
                                   : QStringLiteral("Conexão INATIVA"));
    QPalette p = LbConectado->palette();
    p.setColor(QPalette::WindowText, connected ? kGreen : kRed);
    LbConectado->setPalette(p);
    hideToTray();
}

void TfrmMainServer::ApplicationEvents1Minimize() {
    hideToTray();
}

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
    return QString::fromStdString(s.queue + ": " + printerStateText(s));
}

void TfrmMainServer::updateQueueStatus() {
    QStringList lines;
    if (queue_)
        for (const auto& p : queue_->printerStatus())
            if (p.number > 0) lines << printerLine(p);
    LbImpressoras->setText(lines.join(QLatin1Char('\n')));
    TicketQueue::Status s = queue_ ? queue_->status() : TicketQueue::Status{};
    if (s.waiting == 0) {
        StatusPanel2->clear();
        return;
    }
    QString since = QDateTime::fromMSecsSinceEpoch(s.oldestMs).toString(QStringLiteral("HH:mm:ss"));
    StatusPanel2->setText(QStringLiteral("%1 aguardando impressão desde %2")
                              .arg(s.waiting == 1 ? QStringLiteral("1 pedido")
                                                  : QStringLiteral("%1 pedidos").arg(s.waiting))
                              .arg(since));
}

void TfrmMainServer::btnConfigurarClick() {
    TfrmConfiguracaoAplicativo::ShowConfiguracao(this, config_);
}

void TfrmMainServer::changeEvent(QEvent* e) {
    QMainWindow::changeEvent(e);
    // Hidden once the minimise has finished (showMinimized makes the window visible
    // after changing its state).
    if (e->type() == QEvent::WindowStateChange && isMinimized() &&
        QSystemTrayIcon::isSystemTrayAvailable())
        QTimer::singleShot(0, this, [this] {
            if (isMinimized() && isVisible()) ApplicationEvents1Minimize();
        });
}

void TfrmMainServer::closeEvent(QCloseEvent* e) {
    e->accept();
    QApplication::quit();
}

QString TfrmMainServer::localAddress() {
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) return a.toString();
    return {};
}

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
    for (int i = 0; i < 4; ++i)
        p.drawLine(QPointF(40 * s, (38 + 9 * i) * s), QPointF(60 * s, (38 + 9 * i) * s));
    return pm;
}

}  // namespace tms
