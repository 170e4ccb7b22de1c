#pragma once
// A small band report engine: layouts are data (bands of boxes placed in
// millimetres), prepared from data sets into one page of endless height and
// painted through QPainter to PDF (what is printed) or to an image (previews).
#include <QByteArray>
#include <QImage>
#include <optional>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "data/FbDatabase.h"

namespace tms::report {

using DataSet = db::ResultSet;

enum class HAlign { Left, Center, Right };

// One piece of a box's text.
struct Piece {
    enum class Kind { Text, Field, NewLine, Date, Time, RowNumber, RowCount, Sum, Contact };
    Kind kind = Kind::Text;
    std::string value;   // the text, or the field name
    std::string format;  // "%3.3d", "%2.2n", "dd/mm/yyyy hh:mm", "0000", "00000", "phone"
};
Piece text(std::string s);
Piece field(std::string name, std::string format = "");
Piece newLine();
Piece date();
Piece time();
Piece rowNumber(std::string format);
Piece rowCount();
Piece sum(std::string field, std::string format);
Piece contactLine();

struct Style {
    double pt = 12;
    bool bold = true;
    bool underline = false;
    HAlign align = HAlign::Left;
    bool vCenter = false;
    bool wrap = true;
    bool grows = false;
    bool inverse = false;  // white text on black fill
    bool lineTop = false;
    bool lineBottom = false;
};

struct Box {
    enum class Kind { Text, Line, DottedLine, SubReport };
    Kind kind = Kind::Text;
    double l = 0, t = 0, w = 0, h = 0;  // millimetres, relative to the band
    std::vector<Piece> content;
    Style style;
};
Box textBox(double l, double t, double w, double h, std::vector<Piece> content, Style style);
Box line(double l, double t, double w, bool dotted = false);
Box subReport(double l, double t, double w, double h);

struct Band {
    std::string name;
    double height = 0;  // millimetres
    bool grows = false;
    std::vector<Box> boxes;
    // When set, the band prints only while this field of the row is not blank
    // (spaces and control characters trimmed).
    std::string shownWhenNotBlank;
};

struct Layout {
    std::string name;
    double pageWidth = 70;  // millimetres
    Band title;
    Band master;
    std::vector<Band> children;  // in chain order
    Band summary;
    std::optional<Band> pageFooter;
    std::optional<Band> addOn;  // printed once per add-on of the current line
};

// The data of one run: the master rows (DBPedido or DBMesa), the add-ons
// (DBAdicionais, matched on id = ID) and the company row (DBEmpresa).
struct ReportData {
    const DataSet* master = nullptr;
    const DataSet* addOns = nullptr;
    const DataSet* company = nullptr;
    DateTime now = DateTime::now();
};

// One text or line laid out on the page, in millimetres from the top-left corner.
struct Placed {
    Box::Kind kind;
    double x, y, w, h;
    std::string text;
    Style style;
};

// The prepared output: one page as tall as its content.
struct Prepared {
    double width = 0, height = 0, leftMargin = 0;  // millimetres
    std::vector<Placed> items;
};

// Options of one run that the printing module sets on a layout.
struct RunOptions {
    double pageWidth = 0;  // 0: the layout's own width
    std::vector<std::string> hiddenBands;
    double leftMargin = 0;  // millimetres
};

// Lays the layout out over the data. Throws AppError when a field is missing.
Prepared prepare(const Layout& layout, const ReportData& data, const RunOptions& options);
// The page as PDF with the exact page size.
// The cheaper FreeType look-ups the PDF's fonts take (FontLookups.cpp): true.
bool fontLookupsLinked();
QByteArray toPdf(const Prepared& page, const std::string& title);
// The page as an image at dpi dots per inch (white background).
QImage toImage(const Prepared& page, double dpi);
// The page as a thermal printer prints it: a Format_Mono image `widthDots` wide at
// `dotsPerMm` (what lies right of the page or of the image is cut), as tall as the page, drawn
// without anti-aliasing so every dot is plainly black or white. Pixel index 1 is black, 0 white;
// rows are most significant bit first, padding bits zero.
QImage toBitmap(const Prepared& page, double dotsPerMm, int widthDots);

// The text of one value through a format of the layouts.
std::string formatValue(const db::Field& v, const std::string& format);
// "(99)99999-9999": the characters in order into the eleven digit positions;
// positions left over stay blank.
std::string phoneMask(const std::string& digits);
// The font family that "Arial" resolves to on this machine.
std::string resolvedFontFamily();

}  // namespace tms::report
