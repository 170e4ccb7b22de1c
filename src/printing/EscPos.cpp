#include "printing/EscPos.h"

#include <algorithm>

namespace tms::report::escpos {

int printableDots(int paperMm) {
    switch (paperMm) {
        case 80:
            return 576;  // 72 mm printable
        case 58:
            return 384;  // 48 mm printable
        default:
            return 0;
    }
}

double dotsPerMmFor(const Prepared& page, int widthDots) {
    // The layouts' boxes, not the page: model 1 keeps 70 mm bands on an 80 mm page.
    double right = 0;
    for (const auto& it : page.items) right = std::max(right, it.x + it.w);
    double width = std::min(page.width, page.leftMargin + right);
    if (width <= 0) return kDotsPerMm;
    return std::min(kDotsPerMm, widthDots / width);
}

QImage raster(const Prepared& page, int paperMm) {
    int dots = printableDots(paperMm);
    return toBitmap(page, dotsPerMmFor(page, dots), dots);
}

QByteArray encode(const QImage& bitmap) {
    const int rowBytes = (bitmap.width() + 7) / 8;
    // Dots past the width in the last byte of a row stay white.
    const auto lastMask = static_cast<char>(0xff << ((8 - bitmap.width() % 8) % 8));
    QByteArray out;
    out.reserve(16 + rowBytes * bitmap.height() + 8 * (bitmap.height() / kBlockRows + 1));
    out.append("\x1b\x40", 2);  // ESC @: initialise
    for (int top = 0; top < bitmap.height(); top += kBlockRows) {
        int rows = std::min(kBlockRows, bitmap.height() - top);
        // GS v 0 m xL xH yL yH: bytes per row and rows, little-endian; m 0 = normal size.
        const char head[] = {'\x1d',
                             'v',
                             '0',
                             0,
                             static_cast<char>(rowBytes & 0xff),
                             static_cast<char>(rowBytes >> 8),
                             static_cast<char>(rows & 0xff),
                             static_cast<char>(rows >> 8)};
        out.append(head, sizeof head);
        for (int y = top; y < top + rows; ++y) {
            out.append(reinterpret_cast<const char*>(bitmap.constScanLine(y)), rowBytes);
            out[out.size() - 1] = static_cast<char>(out[out.size() - 1] & lastMask);
        }
    }
    const char end[] = {'\x1b', 'd', static_cast<char>(kFeedLines), '\x1d', 'V', 66, 0};
    out.append(end, sizeof end);
    return out;
}

}  // namespace tms::report::escpos
