/*
 * Builds fonts sized in pixels from the preferred family found, with DejaVu Sans as last resort,
 * and installs Qt's Brazilian Portuguese texts; the application object must exist first.
 */
#include "shell/UiFonts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <QFontDatabase>
#include <mutex>

namespace tms {

namespace {
QString family(const QString& wanted, const QString& fallback) {
    static std::once_flag loaded;
    // Runs once per process, before the first hasFamily, so a Tahoma added here is already found
    // by it.
    std::call_once(loaded, [] {
        // fonts-wine keeps its Tahoma outside the fontconfig folders.
        for (const char* f :
             {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"})
            QFontDatabase::addApplicationFont(QString::fromLatin1(f));
    });
    return QFontDatabase::hasFamily(wanted) ? wanted : fallback;
}
}  // namespace

QFont tahoma(int pixels, bool bold) {
    QFont f(family(QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans")));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

QFont segoeSemibold(int pixels) {
    // An empty result marks Segoe as absent, which leads to Open Sans, then DejaVu Sans.
    QString fam = family(QStringLiteral("Segoe UI Semibold"), QString());
    QFont f(fam.isEmpty() ? family(QStringLiteral("Open Sans"), QStringLiteral("DejaVu Sans"))
                          : fam);
    f.setPixelSize(pixels);
    f.setWeight(QFont::DemiBold);
    return f;
}

bool loadPortugueseQtTexts() {
    // Owned by the application object, since installTranslator takes no ownership and the
    // translator must outlive this call.
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QLocale(QLocale::Portuguese, QLocale::Brazil), QStringLiteral("qtbase"),
                          QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

}  // namespace tms
