// The bill of a table: company header, opening time, table and responsible, one
// numbered line per product line, the count and the total, and the contact line.
#include "printing/layouts/Layouts.h"

namespace tms::report {

namespace {
using H = HAlign;

// The company, the table's opening, number and responsible, and the columns' captions.
Band billTitle() {
    // The labels are right-aligned in a box from 0 to 28 and the values' boxes start at 28, so the
    // colon of "Mesa :" stands right beside its number whatever the label's length.
    const Style head{.pt = 8.25, .align = H::Right, .wrap = false};
    const Style value{.pt = 8.25, .wrap = false};
    // Smaller than the 8.25 pt head, and the same 6.75 pt as the product lines, so that captions
    // and values fill their columns alike.
    const Style caption{.pt = 6.75, .wrap = false};
    // The captions repeat the two-row grid of MasterData1 in RelConta: row 28 here is row 0 there,
    // and row 31 is row 3. The left edges 0, 8, 15.5, 24 and 43 appear in both bands, so a column
    // moved in one must be moved in the other. The last captions end at 31 + 3 = 34, inside the
    // band's 35.
    return Band{
        "ReportTitle1",
        35.0,
        false,
        {textBox(0, 0, 73, 4, {field("FANTASIA")}, {.pt = 8.25, .align = H::Center}),
         textBox(0, 4, 73, 10,
                 {field("ENDERECO"), text(", "), field("NUMERO"), newLine(), field("CIDADE"),
                  text(" / "), field("UF"), newLine(), field("FONE", "phone")},
                 {.pt = 6, .align = H::Center, .wrap = false, .lineBottom = true}),
         textBox(0, 15, 28, 4, {text("Abertura :")}, head),
         textBox(28, 15, 45, 4, {field("ABER_MES", "dd/mm/yyyy hh:mm")}, value),
         textBox(0, 19, 28, 4, {text("Mesa :")}, head),
         textBox(28, 19, 45, 4, {field("CODI_MES", "%3.3d")}, value),
         textBox(0, 23, 28, 4, {text("Responsável :")}, head),
         textBox(28, 23, 45, 4, {field("RESP_MES", "%3.3d")}, value),
         textBox(0, 28, 8, 3, {text("Item")}, caption),
         textBox(8, 28, 65, 3, {text("Mercadoria")}, caption),
         textBox(0, 31, 14.5, 3, {text("Quantidade")}, caption),
         textBox(15.5, 31, 8, 3, {text("Unid.")}, caption),
         textBox(24, 31, 19, 3, {text("Vl.Unitário")},
                 {.pt = 6.75, .align = H::Right, .wrap = false}),
         textBox(43, 31, 30, 3, {text("Vl.Total")},
                 {.pt = 6.75, .align = H::Right, .wrap = false})}};
}
}  // namespace

Layout RelConta() {
    // Wrapping is off so that a long description stays on its one row; a second line of it would
    // run into the quantity and prices at 3.
    const Style row{.pt = 6.75, .bold = false, .wrap = false};
    const Style rowRight{.pt = 6.75, .bold = false, .align = H::Right, .wrap = false};
    // The columns fill the page: the total's box starts at 43 and is 30 wide, ending at the page
    // width of 73. A product line takes two rows of 3 in a band of 7, which leaves 1 between
    // products. The summary adds up VALOR_TOTAL, the field that the lines print, and does not
    // multiply quantity by unit price again.
    return Layout{
        .name = "RelConta",
        .pageWidth = 73,
        .title = billTitle(),
        .master = {"MasterData1",
                   7.0,
                   false,
                   {textBox(0, 0, 8, 3, {rowNumber("0000")}, row),
                    textBox(8, 0, 65, 3,
                            {field("PROD_MES", "00000"), text("  "), field("DESC_PRO")}, row),
                    textBox(0, 3, 14.5, 3, {field("QUAN_MES")}, rowRight),
                    textBox(15.5, 3, 7, 3, {field("UNID_PRO")}, row),
                    textBox(24, 3, 19, 3, {field("UNIT_MES", "%2.2n")}, rowRight),
                    textBox(43, 3, 30, 3, {field("VALOR_TOTAL", "%2.2n")}, rowRight)}},
        .summary = {"ReportSummary1",
                    10.0,
                    false,
                    {line(0, 0.5, 74),
                     textBox(10, 1.2, 33, 4, {text("Itens :")},
                             {.pt = 9.75, .bold = false, .align = H::Right, .wrap = false}),
                     textBox(44, 1.2, 29, 4, {rowCount()},
                             {.pt = 9.75, .align = H::Right, .wrap = false}),
                     textBox(10, 5.2, 33, 4, {text("Valor Total :")},
                             {.pt = 9.75, .bold = false, .align = H::Right, .wrap = false}),
                     textBox(44, 5.2, 29, 4, {sum("VALOR_TOTAL", "%2.2n")},
                             {.pt = 9.75, .align = H::Right, .wrap = false})}},
        .pageFooter = Band{"PageFooter1",
                           6.0,
                           false,
                           {textBox(0, 1, 73, 4, {contactLine()},
                                    {.pt = 6.75,
                                     .bold = false,
                                     .align = H::Center,
                                     .vCenter = true,
                                     .wrap = false,
                                     .lineTop = true})}},
    };
}

}  // namespace tms::report
