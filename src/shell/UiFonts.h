#pragma once
// The fonts of the windows: Tahoma and Segoe UI where the machine has them, else
// metric-close families the install script brings (Wine's Tahoma, Open Sans).
#include <QFont>

namespace tms {

// Tahoma at a pixel height.
QFont tahoma(int pixels, bool bold);
// "Segoe UI Semibold" at a pixel height.
QFont segoeSemibold(int pixels);

// Qt's own texts (standard buttons, the fields' context menus) in Portuguese, from
// Qt's translations (package qt6-translations-l10n). Answers whether they were found;
// call once, after the application object exists.
bool loadPortugueseQtTexts();

}  // namespace tms
