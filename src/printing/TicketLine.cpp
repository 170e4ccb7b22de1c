/*
 * Copies a ticket's lines and add-ons into two data sets, one row per element in the order given.
 * For the lines, a single table pairs each column name with the function that reads its value, and
 * both the column list and the cells come from it, so they cannot drift apart. The add-ons spell
 * out their three columns by hand.
 */
#include "printing/TicketLine.h"

#include <functional>
#include <map>

#include "base/Regional.h"
#include "base/Text.h"

namespace tms {

namespace {
db::Field text(const std::string& s, size_t length) {
    return db::Field::ofText(utf8Prefix(s, length));  // longer text is cut, as the work tables do
}

using LineField = std::function<db::Field(const TicketLine&)>;
// The order of the entries is the order of the columns. Built on the first call and only read
// afterwards, so threads can share it.
const std::vector<std::pair<std::string, LineField>>& lineFields() {
    static const std::vector<std::pair<std::string, LineField>> fields = {
        {"ID", [](const TicketLine& l) { return db::Field::ofInt(l.id, 0); }},
        {"IMPRESSORA", [](const TicketLine& l) { return text(l.impressora, 100); }},
        {"MESA", [](const TicketLine& l) { return db::Field::ofInt(l.mesa, 0); }},
        {"RESPONSAVEL", [](const TicketLine& l) { return text(l.responsavel, 50); }},
        {"COD_PRODUTO", [](const TicketLine& l) { return text(l.codProduto, 50); }},
        {"DESCR_PRODUTO", [](const TicketLine& l) { return text(l.descrProduto, 200); }},
        {"QUANTIDADE", [](const TicketLine& l) { return db::Field::ofDouble(l.quantidade); }},
        {"UNIDADE", [](const TicketLine& l) { return text(l.unidade, 5); }},
        {"ID_GARCOM", [](const TicketLine& l) { return db::Field::ofInt(l.idGarcom, 0); }},
        {"GARCOM", [](const TicketLine& l) { return text(l.garcom, 50); }},
        {"OBS", [](const TicketLine& l) { return text(l.obs, 100); }},
    };
    return fields;
}
}  // namespace

report::DataSet tmpPedidoOf(const std::vector<TicketLine>& lines) {
    report::DataSet d;
    // Columns come first because each row is sized from them; with no lines the result still has
    // its 11 columns and no rows.
    for (const auto& [name, get] : lineFields()) d.columns.push_back(name);
    for (const auto& line : lines) {
        std::vector<db::Field> row(d.columns.size());
        for (const auto& [name, get] : lineFields()) row[d.column(name)] = get(line);
        d.rows.push_back(std::move(row));
    }
    return d;
}

report::DataSet tmpAdicionaisOf(const std::vector<TicketAddOn>& addOns) {
    report::DataSet d;
    // A name changed here must change in the lookups below too, since their result indexes the row
    // unchecked.
    d.columns = {"id", "Descricao", "Tipo"};
    for (const auto& a : addOns) {
        std::vector<db::Field> row(d.columns.size());
        row[d.column("id")] = db::Field::ofInt(a.id, 0);
        row[d.column("Descricao")] = text(a.descricao, 50);
        row[d.column("Tipo")] = text(a.tipo, 1);
        d.rows.push_back(std::move(row));
    }
    return d;
}

}  // namespace tms
