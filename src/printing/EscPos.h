#pragma once
// Tickets for thermal printers that speak ESC/POS and have no driver: the prepared
// page as a 1-bit raster image wrapped in the printer's own commands. Pure
// functions; safe to call from any thread.
#include <QByteArray>
#include <QImage>

#include "printing/Report.h"

namespace tms::report::escpos {

// The printers' resolution: 203 dpi.
constexpr double kDotsPerMm = 8;
// Rows per raster command: printers have small input buffers.
constexpr int kBlockRows = 256;
// Lines fed between the end of the ticket and the cut.
constexpr int kFeedLines = 3;

// Printable dots across a paper width in millimetres: 576 for 80, 384 for 58, 0 for
// any other width.
int printableDots(int paperMm);

// Dots per millimetre at which the page prints on `widthDots`: kDotsPerMm, or less
// when the page's content and its left margin are wider than that, so the whole
// ticket stays on the paper.
double dotsPerMmFor(const Prepared& page, int widthDots);

// The page as the printer prints it on that paper width (see toBitmap). `paperMm`
// must be 80 or 58.
QImage raster(const Prepared& page, int paperMm);

// The job for a Format_Mono image whose pixel index 1 is black (as toBitmap makes
// it; an empty image gives no raster block): ESC @, the image as GS v 0
// blocks of at most kBlockRows rows, ESC d kFeedLines, GS V 66 0 (feed and cut).
QByteArray encode(const QImage& bitmap);

}  // namespace tms::report::escpos
