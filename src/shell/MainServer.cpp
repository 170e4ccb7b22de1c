#include "shell/MainServer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QPainter>
#include <QStatusBar>
#include <QTimer>

#include "data/datamodule_conexao.h"
#include "printing/TicketQueue.h"
#include "shell/ConfiguracaoAplicativo.h"
#include "shell/UiFonts.h"

namespace tms {

namespace {
const QColor kGrey(128, 128, 128), kGreen(0, 128, 0), kRed(255, 0, 0);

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
    // Room below the connection line for a line per printer number (three at most).
    setFixedSize(470, 230 + 3 * 17);

    LbServidor =
        band(client, QStringLiteral("DEREVAVO ZEZURID AVIDID - 1.0.22"), 0, 33, segoeSemibold(24));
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
    LbImpressoras = new QLabel(client);
    LbImpressoras->setObjectName(QStringLiteral("LbImpressoras"));
    LbImpressoras->setFont(tahoma(12, false));
    LbImpressoras->setGeometry(8, 212, 454, 3 * 17);
    LbImpressoras->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    StatusPanel0 = new QLabel(this);
    StatusPanel0->setFixedWidth(300);
    StatusPanel1 = new QLabel(this);
    StatusPanel1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    statusBar()->setFixedHeight(19);
    statusBar()->setSizeGripEnabled(false);
    statusBar()->addWidget(StatusPanel0);
    statusBar()->addWidget(StatusPanel1, 1);
    StatusPanel2 = new QLabel(this);
    StatusPanel2->setObjectName(QStringLiteral("StatusPanel2"));
    statusBar()->addWidget(StatusPanel2);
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

void TfrmMainServer::FormCreate() {
    StatusPanel0->setText(QString::fromStdString(config_.ConexaoLocal().GetStringConexao()));
    StatusPanel1->setText(localAddress());
    bool connected = false;
    try {
        dtm_.FDConnection1().open();
        connected = dtm_.FDConnection1().connected();
    } catch (const std::exception&) {
        connected = false;  // neither shown nor logged: the label says it
    }
    dtm_.FDConnection1().close();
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
    auto hhmm = [](int64_t ms) {
        return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm"));
    };
    QString line = QString::fromStdString(s.queue) + QStringLiteral(": ");
    QString waiting = s.waiting == 1 ? QStringLiteral("1 pedido aguardando")
                                     : QStringLiteral("%1 pedidos aguardando").arg(s.waiting);
    if (!s.up) {
        line += QString::fromStdString(s.reason) + QStringLiteral(" desde ") + hhmm(s.sinceMs);
        if (s.failover)
            line += QStringLiteral(", desviando para ") + QString::fromStdString(s.backup);
        else if (s.waiting > 0)
            line += QStringLiteral(", ") + waiting;
        return line;
    }
    if (s.waiting > 0) return line + waiting + QStringLiteral(" desde ") + hhmm(s.oldestMs);
    return line + QStringLiteral("imprimindo normalmente");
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
