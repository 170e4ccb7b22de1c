#pragma once
// The fonts of the windows: Tahoma and Segoe UI where the machine has them, else
// metric-close families the install script brings (Wine's Tahoma, Open Sans).
#include <QFont>

namespace tms {

// Tahoma at a pixel height.
QFont tahoma(int pixels, bool bold);
// "Segoe UI Semibold" at a pixel height.
QFont segoeSemibold(int pixels);

}  // namespace tms
