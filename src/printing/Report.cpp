/*
 * Lays a layout out over its data and draws the resulting page. Preparer walks the bands
 * downwards, has evaluate turn each box's pieces into text through Scope and formatValue, and
 * records every item in a Prepared at absolute millimetre positions. paint then scales those items
 * to the resolution of whichever output was asked for: PDF, preview image or printer bitmap. Box
 * heights are measured once, at the PDF resolution, so all outputs share the same positions.
 */
#include "printing/Report.h"

#include <QBuffer>
#include <QFont>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/Errors.h"
#include "base/Regional.h"
#include "base/Text.h"

namespace tms::report {

namespace {

// Used both to measure text and to write the PDF, so a grown box has the height its text takes
// there.
constexpr double kPdfDpi = 1200;
constexpr double kLineWidthMm = 25.4 / 96;  // one layout unit

QFont fontOf(const Style& s, bool crisp = false) {
    QFont f(QStringLiteral("Arial"));
    // A thermal printer has no grey: glyphs drawn in whole dots, not thresholded later.
    if (crisp) f.setStyleStrategy(QFont::NoAntialias);
    f.setPointSizeF(s.pt);
    f.setBold(s.bold);
    f.setUnderline(s.underline);
    // Without hinting, glyph widths are not fitted to the pixel grid, so text measured at one
    // resolution wraps much the same at another.
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

// Measuring and painting both take their flags from here; if they differed, text would wrap in
// other places than its box was grown for.
int flagsOf(const Style& s) {
    int f = s.vCenter ? Qt::AlignVCenter : Qt::AlignTop;
    f |= s.align == HAlign::Center  ? Qt::AlignHCenter
         : s.align == HAlign::Right ? Qt::AlignRight
                                    : Qt::AlignLeft;
    if (s.wrap) f |= Qt::TextWordWrap;
    return f;
}

// Height in millimetres that the text needs at this width.
double textHeight(const std::string& text, const Style& s, double widthMm) {
    // The single pixel is never drawn on: the image only carries the resolution by which the
    // metrics turn points into pixels.
    QImage device(1, 1, QImage::Format_RGB32);
    device.setDotsPerMeterX(static_cast<int>(kPdfDpi / 0.0254));
    device.setDotsPerMeterY(static_cast<int>(kPdfDpi / 0.0254));
    QFontMetricsF fm(fontOf(s), &device);
    double k = kPdfDpi / 25.4;
    // The height of 1e7 is as good as endless, so only the width decides where lines break.
    QRectF r =
        fm.boundingRect(QRectF(0, 0, widthMm * k, 1e7), flagsOf(s), QString::fromStdString(text));
    return r.height() / k;
}

// Brings both numbers to the larger scale before adding, so no decimals are lost: 1.5 (15, scale
// 1) plus 0.25 (25, scale 2) becomes 150 + 25 = 175 at scale 2.
Decimal addDecimal(Decimal a, Decimal b) {
    while (a.scale < b.scale) a.value *= 10, ++a.scale;
    while (b.scale < a.scale) b.value *= 10, ++b.scale;
    return {a.value + b.value, a.scale};
}

// Where fields are looked up while one band is laid out.
struct Scope {
    const ReportData* data;
    size_t row;                       // current master row
    const DataSet* addOns = nullptr;  // with the add-on row, inside the add-on band
    size_t addOnRow = 0;

    // The first data set that has the column wins, in the order add-on row, master row, company
    // row, so an add-on column hides a master column of the same name. A row past the end, such as
    // row 0 of an empty master, gives the null field; only a column found nowhere throws.
    const db::Field& fieldValue(const std::string& name) const {
        // Static because a reference to it is returned and must outlive the call.
        static const db::Field null;
        auto lookup = [&](const DataSet* ds, size_t r) -> const db::Field* {
            if (!ds) return nullptr;
            for (size_t i = 0; i < ds->columns.size(); ++i)
                if (equalsNoCase(ds->columns[i], name))
                    return r < ds->rows.size() ? &ds->rows[r][i] : &null;
            return nullptr;
        };
        for (auto* f :
             {lookup(addOns, addOnRow), lookup(data->master, row), lookup(data->company, 0)})
            if (f) return *f;
        throw AppError("Field \"" + name + "\" is not in the data of the layout");
    }
};

std::string evaluate(const std::vector<Piece>& pieces, const Scope& scope) {
    std::string out;
    for (const auto& p : pieces) {
        switch (p.kind) {
            case Piece::Kind::Text:
                out += p.value;
                break;
            case Piece::Kind::Field:
                out += formatValue(scope.fieldValue(p.value), p.format);
                break;
            case Piece::Kind::NewLine:
                out += "\n";
                break;
            case Piece::Kind::Date:
                out += formatDateTime(scope.data->now, "dd/mm/yyyy");
                break;
            case Piece::Kind::Time:
                out += formatDateTime(scope.data->now, "hh:nn:ss");
                break;
            case Piece::Kind::RowNumber:
                // Rows count from 0 but print from 1: row 0 with "%3.3d" prints 001.
                out +=
                    formatValue(db::Field::ofInt(static_cast<int64_t>(scope.row) + 1, 0), p.format);
                break;
            case Piece::Kind::RowCount:
                out += std::to_string(scope.data->master ? scope.data->master->size() : 0);
                break;
            // Totals the column over all master rows, whichever row the scope is at, in decimals
            // rather than doubles so that no rounding creeps in.
            case Piece::Kind::Sum: {
                Decimal total;
                if (scope.data->master) {
                    size_t c = scope.data->master->column(p.value);
                    for (const auto& r : scope.data->master->rows)
                        total = addDecimal(total, r[c].asDecimal());
                }
                out += formatValue(db::Field::ofInt(total.value, total.scale), p.format);
                break;
            }
            case Piece::Kind::Contact:
                out += "Tovak Mobile Server - www.tovak.com.br";
                break;
        }
    }
    return out;
}

// Keeps references only, so the layout, data and options must outlive it; prepare() uses one for a
// single run.
class Preparer {
  public:
    Preparer(const Layout& layout, const ReportData& data, const RunOptions& options)
        : layout_(layout), data_(data), options_(options) {}

    // y is the running bottom of the page: each band is laid out at y and answers the height it
    // took. Without master rows only the title, summary and footer are laid out.
    Prepared run() {
        Prepared page;
        page.width = options_.pageWidth > 0 ? options_.pageWidth : layout_.pageWidth;
        page.leftMargin = options_.leftMargin;
        double y = 0;
        size_t rows = data_.master ? data_.master->size() : 0;
        y += band(layout_.title, Scope{&data_, 0}, y, page);
        for (size_t r = 0; r < rows; ++r) {
            Scope scope{&data_, r};
            y += band(layout_.master, scope, y, page);
            for (const auto& child : layout_.children) y += band(child, scope, y, page);
        }
        // The summary sees the last row, so with 3 rows its fields come from row 2.
        y += band(layout_.summary, Scope{&data_, rows ? rows - 1 : 0}, y, page);
        if (layout_.pageFooter) y += band(*layout_.pageFooter, Scope{&data_, 0}, y, page);
        // At least 1 mm, so the page keeps a usable size even when no band took any height.
        page.height = std::max(y, 1.0);
        return page;
    }

  private:
    bool hidden(const Band& b) const {
        return std::find(options_.hiddenBands.begin(), options_.hiddenBands.end(), b.name) !=
               options_.hiddenBands.end();
    }

    // Lays one band out at y; answers the height it takes.
    double band(const Band& b, const Scope& scope, double y, Prepared& page) {
        // Height 0 leaves no gap: the next band moves up into its place.
        if (hidden(b)) return 0;
        if (!b.shownWhenNotBlank.empty() &&
            trimView(scope.fieldValue(b.shownWhenNotBlank).asString()).empty())
            return 0;
        size_t n = b.boxes.size();
        std::vector<std::string> texts(n);
        std::vector<double> grow(n, 0), shift(n, 0);
        for (size_t i = 0; i < n; ++i) {
            const Box& box = b.boxes[i];
            if (box.kind != Box::Kind::Text) continue;
            texts[i] = evaluate(box.content, scope);
            // Never negative: text shorter than its box does not shrink it.
            if (box.style.grows)
                grow[i] = std::max(0.0, textHeight(texts[i], box.style, box.w) - box.h);
        }
        // A grown box pushes down the boxes below it that overlap it horizontally.
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = i;
        // From top to bottom, because a box's shift is built from the final shifts of the boxes
        // above it.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t c) { return b.boxes[a].t < b.boxes[c].t; });
        for (size_t jj = 0; jj < n; ++jj) {
            size_t j = order[jj];
            const Box& bj = b.boxes[j];
            for (size_t ii = 0; ii < jj; ++ii) {
                size_t i = order[ii];
                const Box& bi = b.boxes[i];
                // The tolerance lets a box that starts exactly where another ends count as below
                // it despite rounding.
                bool below = bi.t + bi.h <= bj.t + 1e-6;
                bool overlap = bi.l < bj.l + std::max(bj.w, 1e-6) && bj.l < bi.l + bi.w;
                // The largest push wins, since boxes side by side do not add up, while boxes
                // stacked in a chain do: if A grows 5 and B below it grows 3, B moves by 5 and C
                // under B by 8.
                if (below && overlap) shift[j] = std::max(shift[j], shift[i] + grow[i]);
            }
        }
        // A growing band follows its lowest push: 10 mm high with a box shifted 5 and grown 3
        // gives 18. Other bands keep their height, apart from what add-on rows add below.
        double height = b.height;
        if (b.grows)
            for (size_t i = 0; i < n; ++i) height = std::max(height, b.height + shift[i] + grow[i]);

        double bottom = y + height;
        for (size_t i = 0; i < n; ++i) {
            const Box& box = b.boxes[i];
            double top = y + box.t + shift[i];
            if (box.kind == Box::Kind::SubReport) {
                // Add-on rows lengthen the band only where they reach beyond its bottom, even when
                // the band itself does not grow.
                bottom = std::max(bottom, addOnRows(box, top, scope, page));
                continue;
            }
            page.items.push_back(
                {box.kind, box.l, top, box.w, box.h + grow[i], texts[i], box.style});
        }
        return bottom - y;
    }

    // The add-on band once per add-on of the current line; answers the bottom.
    double addOnRows(const Box& sub, double top, const Scope& scope, Prepared& page) {
        // Answering top unchanged leaves the band's height as it was.
        if (!layout_.addOn || !data_.addOns) return top;
        int32_t id = scope.fieldValue("ID").asInt();
        const DataSet& adds = *data_.addOns;
        size_t idCol = adds.column("id");
        double y = top;
        // Every add-on row is compared with the line's ID, so the set needs no grouping; matches
        // print in the set's own order.
        for (size_t r = 0; r < adds.size(); ++r) {
            if (adds.rows[r][idCol].asInt() != id) continue;
            Scope inner = scope;
            inner.addOns = &adds;
            inner.addOnRow = r;
            // Positions are relative to the sub-report box and the running y: a box at 2 mm inside
            // a sub-report at 5 mm lands at 7 mm. Heights are taken as given, without measuring.
            for (const Box& box : layout_.addOn->boxes)
                page.items.push_back({box.kind, sub.l + box.l, y + box.t, box.w, box.h,
                                      evaluate(box.content, inner), box.style});
            y += layout_.addOn->height;
        }
        return y;
    }

    const Layout& layout_;
    const ReportData& data_;
    const RunOptions& options_;
};

// Converts millimetres to device units with k, about 47.2 per millimetre at 1200 dpi. The left
// margin moves every item right without widening the page.
void paint(QPainter& p, const Prepared& page, double dpi, bool crisp = false) {
    double k = dpi / 25.4;
    p.setRenderHint(QPainter::Antialiasing, !crisp);
    p.setRenderHint(QPainter::TextAntialiasing, !crisp);
    for (const auto& it : page.items) {
        QRectF r((it.x + page.leftMargin) * k, it.y * k, it.w * k, it.h * k);
        QPen pen(Qt::black);
        pen.setWidthF(kLineWidthMm * k);
        if (it.kind == Box::Kind::Line || it.kind == Box::Kind::DottedLine) {
            pen.setStyle(it.kind == Box::Kind::DottedLine ? Qt::DotLine : Qt::SolidLine);
            p.setPen(pen);
            // A line's rectangle has no height, so clipping to it would leave nothing to see.
            p.setClipping(false);
            p.drawLine(QPointF(r.left(), r.top()), QPointF(r.right(), r.top()));
            continue;
        }
        // Keeps text that is too long for its box from running over its neighbours.
        p.setClipRect(r);
        if (it.style.inverse) p.fillRect(r, Qt::black);
        p.setPen(it.style.inverse ? QPen(Qt::white) : QPen(Qt::black));
        p.setFont(fontOf(it.style, crisp));
        p.drawText(r, flagsOf(it.style), QString::fromStdString(it.text));
        // Borders lie on the box's edge, where the clip would cut part of their width; the black
        // pen is set again because inverse text was drawn in white.
        p.setClipping(false);
        p.setPen(pen);
        if (it.style.lineTop) p.drawLine(r.topLeft(), r.topRight());
        if (it.style.lineBottom) p.drawLine(r.bottomLeft(), r.bottomRight());
    }
}

}  // namespace

Piece text(std::string s) {
    return {Piece::Kind::Text, std::move(s), ""};
}
Piece field(std::string name, std::string format) {
    return {Piece::Kind::Field, std::move(name), std::move(format)};
}
Piece newLine() {
    return {Piece::Kind::NewLine, "", ""};
}
Piece date() {
    return {Piece::Kind::Date, "", ""};
}
Piece time() {
    return {Piece::Kind::Time, "", ""};
}
Piece rowNumber(std::string format) {
    return {Piece::Kind::RowNumber, "", std::move(format)};
}
Piece rowCount() {
    return {Piece::Kind::RowCount, "", ""};
}
Piece sum(std::string f, std::string format) {
    return {Piece::Kind::Sum, std::move(f), std::move(format)};
}
Piece contactLine() {
    return {Piece::Kind::Contact, "", ""};
}

Box textBox(double l, double t, double w, double h, std::vector<Piece> content, Style style) {
    return {Box::Kind::Text, l, t, w, h, std::move(content), style};
}
Box line(double l, double t, double w, bool dotted) {
    return {dotted ? Box::Kind::DottedLine : Box::Kind::Line, l, t, w, 0, {}, {}};
}
Box subReport(double l, double t, double w, double h) {
    return {Box::Kind::SubReport, l, t, w, h, {}, {}};
}

std::string phoneMask(const std::string& digits) {
    std::string out;
    size_t next = 0;
    // Ten characters fill from the left too: "1133334444" gives "(11)33334-444 " with a blank at
    // the end. Characters past the eleventh are dropped.
    for (char m : std::string("(99)99999-9999")) {
        if (m == '9')
            out.push_back(next < digits.size() ? digits[next++] : ' ');
        else
            out.push_back(m);
    }
    return out;
}

// Formats are matched as exact strings; one that is not listed here is taken as a date and time
// pattern.
std::string formatValue(const db::Field& v, const std::string& format) {
    using K = db::Field::Kind;
    // Succeeds only when the decimals dropped are all zero, and writes n only then: 500 at scale 2
    // gives 5, while 550 stops at 55 and answers false.
    auto whole = [&](int64_t& n) {
        if (v.kind() == K::Int) {
            Decimal d = v.asDecimal();
            for (int i = 0; i < d.scale; ++i) {
                if (d.value % 10) return false;
                d.value /= 10;
            }
            n = d.value;
            return true;
        }
        if (v.kind() == K::Text) {
            auto p = parseInt32(trimView(v.asString()));
            if (p) n = *p;
            return p.has_value();
        }
        return false;
    };
    if (format.empty()) {
        if (v.kind() == K::Int && v.asDecimal().scale > 0) return generalNumber(v.asDouble());
        return v.asString();
    }
    if (format == "%3.3d") {
        int64_t n;
        if (!whole(n)) return v.asString();
        char buf[32];
        // Pads to three digits but never cuts: 7 prints 007 and 1234 stays 1234.
        std::snprintf(buf, sizeof buf, "%.3lld", static_cast<long long>(n));
        return buf;
    }
    if (format == "%2.2n") return number2n(v.asDecimal());
    if (format == "0000" || format == "00000") {
        // The format's length is the width, so 42 prints 0042 or 00042. A value that is not whole
        // leaves n at 0 and prints as zeros.
        int64_t n = 0;
        whole(n);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%0*lld", static_cast<int>(format.size()),
                      static_cast<long long>(n));
        return buf;
    }
    if (format == "phone") return phoneMask(v.asString());
    return formatDateTime(v.asDateTime(), format);
}

std::string resolvedFontFamily() {
    return QFontInfo(fontOf(Style{})).family().toStdString();
}

Prepared prepare(const Layout& layout, const ReportData& data, const RunOptions& options) {
    return Preparer(layout, data, options).run();
}

QByteArray toPdf(const Prepared& page, const std::string& title) {
    // The result is not needed; the call makes the program refer to the function, so the linker
    // has to bring in its definition.
    static_cast<void>(fontLookupsLinked());
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        // Painter and writer live in their own block because their destructors finish the
        // document; bytes is complete only after it.
        QPdfWriter writer(&buffer);
        writer.setResolution(static_cast<int>(kPdfDpi));
        writer.setTitle(QString::fromStdString(title));
        writer.setCreator(QStringLiteral("Tovak Mobile Server"));
        QPageLayout pl(QPageSize(QSizeF(page.width, page.height), QPageSize::Millimeter),
                       QPageLayout::Portrait, QMarginsF(0, 0, 0, 0));
        // Puts the origin at the paper's corner, so page millimetres need no offset.
        pl.setMode(QPageLayout::FullPageMode);
        if (!writer.setPageLayout(pl)) throw AppError("Cannot set the page size of the ticket");
        QPainter p(&writer);
        if (!p.isActive()) throw AppError("Cannot render the ticket to PDF");
        paint(p, page, kPdfDpi);
    }
    return bytes;
}

QImage toImage(const Prepared& page, double dpi) {
    double k = dpi / 25.4;
    // Adding 0.5 rounds to the nearest pixel: 70 mm at 96 dpi is 264.57 and becomes 265.
    QImage img(static_cast<int>(page.width * k + 0.5), static_cast<int>(page.height * k + 0.5),
               QImage::Format_RGB32);
    img.setDotsPerMeterX(static_cast<int>(dpi / 0.0254));
    img.setDotsPerMeterY(static_cast<int>(dpi / 0.0254));
    img.fill(Qt::white);
    QPainter p(&img);
    paint(p, page, dpi);
    return img;
}

QImage toBitmap(const Prepared& page, double dotsPerMm, int widthDots) {
    // Rounded up so that the last partial row of dots is kept: 100.2 mm at 8 dots per millimetre
    // is 801.6 and becomes 802.
    int height = std::max(1, static_cast<int>(std::ceil(page.height * dotsPerMm)));
    QImage grey(widthDots, height, QImage::Format_Grayscale8);
    // Font sizes in points follow the image's resolution.
    grey.setDotsPerMeterX(static_cast<int>(std::lround(dotsPerMm * 1000)));
    grey.setDotsPerMeterY(static_cast<int>(std::lround(dotsPerMm * 1000)));
    grey.fill(255);
    {
        QPainter p(&grey);
        paint(p, page, dotsPerMm * 25.4, true);
    }
    QImage bits(widthDots, height, QImage::Format_Mono);
    bits.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    // Index 0 is white, so dots not set below stay white and the padding bits stay zero.
    bits.fill(0);
    // Nothing prints beyond the page's right edge, as on the PDF page.
    int right = std::min(widthDots, static_cast<int>(std::lround(page.width * dotsPerMm)));
    for (int y = 0; y < height; ++y) {
        const uchar* in = grey.constScanLine(y);
        uchar* out = bits.scanLine(y);
        for (int x = 0; x < right; ++x)
            if (in[x] < 128) out[x >> 3] |= static_cast<uchar>(0x80 >> (x & 7));
    }
    return bits;
}

}  // namespace tms::report
