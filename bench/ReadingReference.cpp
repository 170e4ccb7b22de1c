// The least any server can do for ListarProdutosGrupo/<g> and GetComanda/<m>, byte for
// byte the server's answer to a valid call (status line, headers in their order,
// envelope, JSON text, numbers, money and dates formatted alike): Beast, a thread per
// connection, one attachment per thread with a read-only read-committed transaction
// kept open, the bare OO API, each answer written straight from the fetched message.
// No credentials checked, no log, no settings, no session store: a presented session
// is echoed, a call without one gets a fresh id of the same form.
#include "ReadingReference.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/detail/conversions/to_chars.hpp>
#include <random>
#include <string_view>
#include <thread>

#include "BenchLogin.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace Firebird;

namespace {

// One interface shared by all threads; each connection takes its own status, attachment and
// transaction from it.
IMaster* master = fb_get_master_interface();
// Read committed lets each statement see what has been committed by the time it runs, so a
// transaction kept open for a whole connection still reads fresh rows. With rec_version, a row
// under change is read in its last committed version.
const unsigned char kReadTpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                  isc_tpb_rec_version, isc_tpb_nowait};
// The server's defaults: company 1, sessions that lapse after 20 minutes.
constexpr int32_t kEmpresa = 1;
// In milliseconds: 20 * 60 * 1000. Appended directly after the session id, hence the leading
// comma.
constexpr const char* kSessionExpires = ",dssessionexpires=1200000";

// The machine's numeric separators, read once as the server reads them.
char decimalSeparator = '.';
// Both separators are set before the first connection thread starts and only read afterwards, so
// they need no lock.
std::string thousandsSeparator;

// ---- JSON text -----------------------------------------------------------------
// Depth 1: a JSON string in the answer; depth 2: a JSON string inside a document that
// the answer carries as a JSON string (escaped twice, in one pass).

template <int Depth>
void putEscape(std::string& out, std::string_view escape) {  // escape: "\\n", "\\u0001"...
    if constexpr (Depth == 1) {
        out += escape;
    } else {
        // Each backslash and quote of the escape gets a backslash of its own: \n goes out as \\n,
        // and \" as \\\". The outer JSON parser takes one layer off, the parser of the inner
        // document the other.
        for (char c : escape) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
    }
}

// Latin-1 bytes from the database as a quoted JSON string of UTF-8.
template <int Depth>
void putText(std::string& out, std::string_view latin1) {
    const std::string_view quote = Depth == 2 ? "\\\"" : "\"";
    out += quote;
    // The bytes must be taken as unsigned: as a signed char, anything from 0x80 up would be
    // negative and miss the first test.
    for (unsigned char c : latin1) {
        // Latin-1 codes equal the first 256 Unicode code points, so two UTF-8 bytes are enough:
        // 0xE7 becomes 0xC3 0xA7.
        if (c >= 0x80) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0x20 && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Starts as a backslash and the character itself, which is already right for a quote
            // or a backslash; the other cases replace the second byte.
            char e[7] = {'\\', static_cast<char>(c), 0};
            switch (c) {
                case '\b':
                    e[1] = 'b';
                    break;
                case '\f':
                    e[1] = 'f';
                    break;
                case '\n':
                    e[1] = 'n';
                    break;
                case '\r':
                    e[1] = 'r';
                    break;
                case '\t':
                    e[1] = 't';
                    break;
                case '"':
                case '\\':
                    break;
                default:
                    std::snprintf(e, sizeof e, "\\u%04x", c);
            }
            putEscape<Depth>(out, e);
        }
    }
    out += quote;
}

// The longest value, the smallest int64_t, takes 20 characters, so the conversion cannot run out
// of room.
void putInt(std::string& out, int64_t v) {
    char b[24];
    out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
}

// A floating value as the server writes one: integral values as integers, others in
// the JSON library's shortest form.
void putNumber(std::string& out, double v) {
    // The limit lies just below 2^53 (about 9.007e15), where each integer is still exact in a
    // double and the cast cannot overflow. 2.0 goes out as 2 and -0.0 as 0.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15)
        return putInt(out, static_cast<int64_t>(v));
    char b[64];
    out.append(b, nlohmann::detail::to_chars(b, b + sizeof b, v));
}

// ---- Values of a fetched message -------------------------------------------------

struct Column {
    // Filled by Reader::prepare: type without its nullable bit, offsets in bytes from the start of
    // the message, scale as a positive count of decimals.
    unsigned type, offset, nullOffset, length;
    int scale;
};

// One row of a result. The columns stay as prepared while each fetch overwrites buf, so a view
// returned by text() holds only until the next fetch. Columns are addressed by their position in
// the select list, from 0.
struct Message {
    std::vector<Column> cols;
    std::vector<unsigned char> buf;
    bool null(size_t i) const {
        // Copied out with memcpy, here and in get(), so that reading from the byte buffer breaks
        // no alignment or aliasing rule.
        short n;
        std::memcpy(&n, buf.data() + cols[i].nullOffset, sizeof n);
        return n != 0;
    }
    // T must have the width of the stored value; nothing here checks it against the column's type.
    template <class T>
    T get(size_t i) const {
        T v;
        std::memcpy(&v, buf.data() + cols[i].offset, sizeof v);
        return v;
    }
    // An exact number (integer columns, scaled or not); NULL is 0.
    int64_t unscaled(size_t i) const {
        if (null(i)) return 0;
        switch (cols[i].type) {
            case SQL_SHORT:
                return get<int16_t>(i);
            case SQL_LONG:
                return get<int32_t>(i);
            // Every type other than SHORT and LONG is read as 64 bits, so this may be asked only
            // of exact numeric columns that fit in them.
            default:
                return get<int64_t>(i);
        }
    }
    // NULL has scale 0 to go with its value 0, which sends it down the short path in number().
    int scale(size_t i) const { return null(i) ? 0 : cols[i].scale; }
    int64_t integer(size_t i) const {
        int64_t v = unscaled(i);
        // Decimals are cut off towards zero: 1250 at scale 2 gives 12, and -199 gives -1.
        for (int s = scale(i); s > 0; --s) v /= 10;
        return v;
    }
    // The double nearest the exact decimal.
    double number(size_t i) const {
        int64_t v = unscaled(i);
        int s = scale(i);
        if (s == 0) return static_cast<double>(v);
        // Up to 2^53 the integer is exact as a double, and so is the power of ten, so only the
        // division rounds: 5890 at scale 2 gives the double nearest 58.9.
        if (v > -(int64_t{1} << 53) && v < (int64_t{1} << 53)) {
            double p = 1;  // exact operands: one correctly rounded division
            for (int k = 0; k < s; ++k) p *= 10;
            return static_cast<double>(v) / p;
        }
        // A larger value would be rounded once on conversion and again by the division. Written as
        // text, for example 9007199254740993e-3, it is rounded once by from_chars.
        char t[32];
        int n = std::snprintf(t, sizeof t, "%lde-%d", static_cast<long>(v), s);
        double d = 0;
        std::from_chars(t, t + n, d);
        return d;
    }
    // Text as the server reads it: CHAR without its padding, NULL empty.
    std::string_view text(size_t i) const {
        if (null(i)) return {};
        const char* at = reinterpret_cast<const char*>(buf.data() + cols[i].offset);
        // A VARCHAR is stored as a 16-bit length followed by its bytes.
        if (cols[i].type == SQL_VARYING) return {at + 2, get<uint16_t>(i)};
        std::string_view s(at, cols[i].length);
        // For a value of blanks only, find_last_not_of returns npos, and adding 1 wraps it to 0,
        // which leaves an empty view.
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
};

// Money text: two places, halves away from zero, the machine's separators.
void putMoney(std::string& out, const Message& m, size_t i) {
    // 128 bits leave room for multiplying any 64-bit value by 100 and for doubling the remainder
    // below.
    __extension__ typedef __int128 Wide;
    Wide v = m.unscaled(i);
    int s = m.scale(i);
    for (; s < 2; ++s) v *= 10;
    // With scale 4, div is 100: 12345 leaves remainder 45 and stays 123 (1.23), while 12350 leaves
    // 50 and becomes 124 (1.24). The remainder has the sign of v, so -12350 becomes -124.
    if (s > 2) {
        Wide div = 1;
        for (int k = 2; k < s; ++k) div *= 10;
        Wide q = v / div, r = v % div;
        if (2 * (r < 0 ? -r : r) >= div) q += v < 0 ? -1 : 1;
        v = q;
    }
    out += '"';
    // The sign is decided after rounding, so -0.004 goes out as zero without a minus. From here on
    // v is not negative, as the digit arithmetic needs.
    if (v < 0) {
        out += '-';
        v = -v;
    }
    char digits[48];
    int n = 0;
    Wide whole = v / 100;
    // Digits are gathered from the last to the first. The loop body runs at least once, so an
    // amount below 1 still gets its leading 0.
    do digits[n++] = static_cast<char>('0' + static_cast<int>(whole % 10));
    while ((whole /= 10) != 0);
    for (int k = n - 1; k >= 0; --k) {
        out += digits[k];
        // k digits are still to come, so a separator follows wherever that is a multiple of three:
        // 1234567 is split after the 1 and after the 4.
        if (k > 0 && k % 3 == 0) out += thousandsSeparator;
    }
    auto cents = static_cast<int>(v % 100);
    out += decimalSeparator;
    out += static_cast<char>('0' + cents / 10);
    out += static_cast<char>('0' + cents % 10);
    out += '"';
}

// A TIMESTAMP as the server writes it: ISO 8601 with milliseconds and the machine's
// offset at that local moment, null for NULL and the zero date (30/12/1899 00:00).
void putTimestamp(std::string& out, const Message& m, size_t i) {
    using namespace std::chrono;
    if (m.null(i)) {
        out += "null";
        return;
    }
    const auto ts = m.get<ISC_TIMESTAMP>(i);
    const sys_days day = sys_days{year{1858} / November / 17} + days{ts.timestamp_date};
    // Firebird counts the time of day in ten-thousandths of a second; the last digit is dropped.
    const unsigned ms = ts.timestamp_time / 10;
    if (day == sys_days{year{1899} / December / 30} && ms == 0) {
        out += "null";
        return;
    }
    const year_month_day ymd{day};
    struct tm t {};
    t.tm_year = static_cast<int>(ymd.year()) - 1900;
    t.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    t.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    t.tm_hour = static_cast<int>(ms / 3'600'000);
    t.tm_min = static_cast<int>(ms / 60'000 % 60);
    t.tm_sec = static_cast<int>(ms / 1000 % 60);
    // Leaves it to mktime to find out whether daylight saving time applied at that moment.
    t.tm_isdst = -1;
    // mktime normalises the struct it is given and would shift a local time that a clock change
    // skipped. The copy takes that, and t keeps the stored time for printing.
    struct tm copy = t;
    time_t utc = mktime(&copy);
    struct tm lt {};
    localtime_r(&utc, &lt);
    long off = lt.tm_gmtoff;
    char b[48];
    // The quotes carry a backslash because the value goes inside the order document, which is
    // itself a JSON string.
    int n = std::snprintf(b, sizeof b, "\\\"%04d-%02d-%02dT%02d:%02d:%02d.%03u", t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms % 1000);
    out.append(b, static_cast<size_t>(n));
    if (off == 0) {
        out += "Z";
    } else {
        // The sign is written apart, so hours and minutes come from a positive number: -12600
        // seconds gives -03:30.
        long a = off < 0 ? -off : off;
        n = std::snprintf(b, sizeof b, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
        out.append(b, static_cast<size_t>(n));
    }
    out += "\\\"";
}

// ---- The database ------------------------------------------------------------------

struct Statement {
    // A prepared statement with the layout of its input and output messages and one buffer for
    // each, reused from call to call.
    IStatement* stmt = nullptr;
    IMessageMetadata* in = nullptr;
    IMessageMetadata* out = nullptr;
    std::vector<unsigned char> inBuf;
    Message row;
};

// One connection's access to the database. Both queries share the status, the attachment and the
// open transaction, and each reuses its own message buffers, so a Reader serves one thread and one
// call at a time. A call binds its parameters, opens a cursor, appends JSON to the caller's string
// row by row and closes the cursor. API errors come out as FbException, possibly with part of the
// text already appended.
class Reader {
  public:
    explicit Reader(const std::string& path) : st_(master->getStatus()) {
        IXpbBuilder* dpb =
            master->getUtilInterface()->getXpbBuilder(&st_, IXpbBuilder::DPB, nullptr, 0);
        dpb->insertString(&st_, isc_dpb_user_name, dbUser());
        dpb->insertString(&st_, isc_dpb_password, dbPassword());
        // putText relies on this: it takes each byte it is given as one Latin-1 character.
        dpb->insertString(&st_, isc_dpb_lc_ctype, "ISO8859_1");
        std::string target = "localhost/3050:" + path;
        att_ = master->getDispatcher()->attachDatabase(
            &st_, target.c_str(), dpb->getBufferLength(&st_), dpb->getBuffer(&st_));
        // Only after attaching, since the parameter buffer passed above belongs to the builder.
        dpb->dispose();
        // Has to precede the statements, which are prepared within this transaction.
        tra_ = att_->startTransaction(&st_, sizeof kReadTpb, kReadTpb);
        // produtos() reads these columns by position, so a change of their order must be made
        // there too. A product without a stock row for the company has a NULL price, which
        // putMoney writes as zero.
        produtos_ = prepare(
            "select produtos.codi_pro, produtos.desc_pro, produtos.unid_pro, estoque.vend_est, "
            "produtos.bala_pro, produtos.grup_pro, case produtos.unid_pro when 'KG' then 'S' "
            "else 'N' end, produtos.rest_pro from produtos left join estoque on "
            "prod_est=codi_pro and empr_est=? where produtos.GRUP_PRO = ? and stat_pro='A' "
            "order by 2");
        // comanda() reads these columns by position. A line whose product does not exist is left
        // out by the inner join.
        comanda_ = prepare(
            "select lanca_mesa.codi_mes, lanca_mesa.resp_mes, lanca_mesa.aber_mes, "
            "lanca_mesa.func_mes, lanca_mesa.prod_mes, produtos.desc_pro, lanca_mesa.quan_mes, "
            "lanca_mesa.unit_mes from lanca_mesa inner join produtos on (produtos.CODI_PRO = "
            "lanca_mesa.PROD_MES) where lanca_mesa.CODI_MES = ? order by lanca_mesa.SEQU_MES");
    }
    ~Reader() {
        // Firebird's exceptions are no std::exception; one out of a destructor ends the
        // process (as it did at 16 connections, when wrk closed them all at once).
        try {
            // The transaction has to end before its attachment can be closed.
            tra_->commit(&st_);
            att_->detach(&st_);
        } catch (...) {
            std::fprintf(stderr, "reference: a connection's attachment did not end cleanly\n");
        }
    }

    // {"Id":..,...} for each active product of the group, by description.
    void produtos(std::string& out, int32_t grupo) {
        Statement& p = produtos_;
        setParam(p, 0, kEmpresa);
        setParam(p, 1, grupo);
        IResultSet* rs = p.stmt->openCursor(&st_, tra_, p.in, p.inBuf.data(), p.out, 0);
        const Message& m = p.row;
        out += '[';
        bool first = true;
        // The end of the rows is a return value, while an error throws. Each fetch replaces the
        // row that m refers to, so its texts are appended before the next one.
        while (rs->fetchNext(&st_, p.row.buf.data()) == IStatus::RESULT_OK) {
            out += first ? "{\"Id\":" : ",{\"Id\":";
            first = false;
            putInt(out, m.integer(0));
            out += ",\"Descricao\":";
            putText<1>(out, m.text(1));
            out += ",\"Unidade\":";
            putText<1>(out, m.text(2));
            out += ",\"ValorUnitario\":";
            // putMoney adds its own quotes: the price is a JSON string, not a number.
            putMoney(out, m, 3);
            out += m.text(4) == "S" ? ",\"Balanca\":true" : ",\"Balanca\":false";
            out += m.text(6) == "S" ? ",\"Pesado\":true" : ",\"Pesado\":false";
            out += ",\"impressora\":";
            putText<1>(out, m.text(7));
            out += ",\"IdGrupo\":";
            putInt(out, m.integer(5));
            out += '}';
        }
        rs->close(&st_);
        out += ']';
    }

    // The table's lines as the server's order document, as a JSON string.
    void comanda(std::string& out, int32_t mesa) {
        Statement& p = comanda_;
        setParam(p, 0, mesa);
        IResultSet* rs = p.stmt->openCursor(&st_, tra_, p.in, p.inBuf.data(), p.out, 0);
        const Message& m = p.row;
        // The total comes before the lines in the document but is known only after the last of
        // them, so the lines are collected apart and appended at the end.
        std::string items;
        double total = 0;
        bool first = true;
        while (rs->fetchNext(&st_, p.row.buf.data()) == IStatus::RESULT_OK) {
            if (first) {  // the head from the first line
                out += "\"{\\\"idconta\\\":";
                putInt(out, m.integer(0));
                out += ",\\\"mesa\\\":";
                putInt(out, m.integer(0));
                out += kGarcom;
                out += ",\\\"hrabertura\\\":";
                putTimestamp(out, m, 2);
                out += ",\\\"responsavel\\\":";
                putText<2>(out, m.text(1));
            }
            items += first ? "{\\\"id\\\":0,\\\"idgarcom\\\":" : ",{\\\"id\\\":0,\\\"idgarcom\\\":";
            first = false;
            putInt(items, m.integer(3));
            items += ",\\\"nomegarcom\\\":\\\"\\\",\\\"idproduto\\\":";
            putInt(items, m.integer(4));
            items += ",\\\"nomeproduto\\\":";
            putText<2>(items, m.text(5));
            const double q = m.number(6), v = m.number(7);
            // The product is formed in long double and rounded to double once; that rounded value
            // is both printed and added to the total. Other arithmetic could change the last
            // digits of the answer.
            const auto line = static_cast<double>(static_cast<long double>(q) * v);
            total += line;
            items += ",\\\"quantidade\\\":";
            putNumber(items, q);
            items += ",\\\"unidade\\\":\\\"\\\",\\\"valorunitario\\\":";
            putNumber(items, v);
            items +=
                ",\\\"observacao\\\":\\\"\\\",\\\"impressora\\\":0,\\\"novo\\\":false,"
                "\\\"valortotal\\\":";
            putNumber(items, line);
            items += ",\\\"adicionais\\\":[]}";
        }
        rs->close(&st_);
        // A table without lines still gets a complete document: zero ids, a null time, an empty
        // name, and then the shared tail with total 0 and an empty list.
        if (first) {
            out += "\"{\\\"idconta\\\":0,\\\"mesa\\\":0";
            out += kGarcom;
            out += ",\\\"hrabertura\\\":null,\\\"responsavel\\\":\\\"\\\"";
        }
        out += ",\\\"valortotal\\\":";
        putNumber(out, total);
        out += ",\\\"itens\\\":[";
        out += items;
        out += "]}\"";
    }

  private:
    // Already escaped for the inner document, so it is appended as it stands, without putText.
    static constexpr const char* kGarcom =
        ",\\\"garcom\\\":{\\\"id\\\":0,\\\"nome\\\":\\\"\\\",\\\"senha\\\":\\\"\\\","
        "\\\"idfuncionario\\\":0,\\\"podecancelar\\\":false,\\\"podereimprimir\\\":false,"
        "\\\"podetransferir\\\":false}";

    Statement prepare(const char* sql) {
        Statement p;
        // Fetching the metadata along with the prepare spares separate requests to the server for
        // the layouts read below.
        p.stmt = att_->prepare(&st_, tra_, 0, sql, SQL_DIALECT_V6,
                               IStatement::PREPARE_PREFETCH_METADATA);
        p.in = p.stmt->getInputMetadata(&st_);
        p.out = p.stmt->getOutputMetadata(&st_);
        p.inBuf.assign(p.in->getMessageLength(&st_), 0);
        p.row.buf.assign(p.out->getMessageLength(&st_), 0);
        // Clearing the lowest bit removes the nullable flag, so that types compare equal to the
        // SQL_ constants. Firebird gives decimals as a negative scale, turned here: -2 becomes 2.
        for (unsigned i = 0, n = p.out->getCount(&st_); i < n; ++i)
            p.row.cols.push_back({p.out->getType(&st_, i) & ~1u, p.out->getOffset(&st_, i),
                                  p.out->getNullOffset(&st_, i), p.out->getLength(&st_, i),
                                  -p.out->getScale(&st_, i)});
        return p;
    }
    // The integer parameters as declared (INTEGER columns).
    void setParam(Statement& p, unsigned i, int32_t v) {
        // Writes four bytes, so the parameter must be declared as a 32-bit integer. The null flag
        // is cleared along with it.
        std::memcpy(p.inBuf.data() + p.in->getOffset(&st_, i), &v, sizeof v);
        std::memset(p.inBuf.data() + p.in->getNullOffset(&st_, i), 0, sizeof(short));
    }

    ThrowStatusWrapper st_;
    IAttachment* att_ = nullptr;
    ITransaction* tra_ = nullptr;
    Statement produtos_, comanda_;
};

// ---- HTTP ----------------------------------------------------------------------------

// The session presented in a Pragma header ("dssession=<id>"), as the server finds it.
std::string_view presentedSession(std::string_view pragma) {
    // The last item with a non-empty id wins. The result points into the header text and is valid
    // only as long as that is.
    std::string_view id;
    while (!pragma.empty()) {
        size_t comma = pragma.find(',');
        std::string_view item = pragma.substr(0, comma);
        pragma = comma == std::string_view::npos ? std::string_view{} : pragma.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        // The ten characters include the equals sign, so in
        // "dssession=1.2.3,dssessionexpires=1200000" the second item does not match and the id is
        // 1.2.3.
        if (item.size() > 10 && beast::iequals(item.substr(0, 10), "dssession="))
            id = item.substr(10);
    }
    return id;
}

// The whole segment has to be a number that fits: "20" and "-5" pass, while "", "+20", "20x" and
// an overflowing value fail.
bool integerSegment(std::string_view s, int32_t& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

// Runs one connection from start to end. The database is attached before the first request is
// read, and a database error leaves through the caller's handlers, closing the connection without
// an answer to the current request.
void serve(tcp::socket s, const std::string& path) {
    Reader db(path);
    std::mt19937 ids{std::random_device{}()};
    // Outlives the single request, because a read may already take in the first bytes of the next
    // one.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    constexpr std::string_view api = "/datasnap/rest/TTovakMobileServer/";
    for (;;) {
        http::request<http::string_body> req;
        http::read(s, buffer, req, ec);
        if (ec) break;
        std::string_view target = req.target();
        target = target.substr(0, target.find('?'));
        int32_t id = 0;
        http::response<http::string_body> res{http::status::ok, req.version()};
        std::string& body = res.body();
        if (target.starts_with(api)) target.remove_prefix(api.size());
        // 20 and 11 are the lengths of the two names with their slash. A group must be positive,
        // but any table number is looked up, and one without lines yields the empty document.
        if (target.starts_with("ListarProdutosGrupo/") && integerSegment(target.substr(20), id) &&
            id > 0) {
            body = "{\"result\":[";
            db.produtos(body, id);
            body += "]}";
        } else if (target.starts_with("GetComanda/") && integerSegment(target.substr(11), id)) {
            body = "{\"result\":[";
            db.comanda(body, id);
            body += "]}";
        } else {
            res.result(http::status::not_found);  // not a call this reference knows
        }
        // Fields are sent in the order they are set, so these calls keep the server's header
        // order.
        res.set(http::field::server, "TovakMobileServer");
        if (res.result() == http::status::ok) {
            res.set(http::field::content_type, "application/json");
            std::string pragma = "dssession=";
            // The view points into req, which lives until the end of this pass.
            std::string_view session = presentedSession(req[http::field::pragma]);
            if (session.empty())
                pragma += std::to_string(ids()) + "." + std::to_string(ids()) + "." +
                          std::to_string(ids());
            else
                pragma += session;
            pragma += kSessionExpires;
            res.set(http::field::pragma, pragma);
        }
        res.keep_alive(req.keep_alive());
        // Sets Content-Length from the body, so it must come after the body is complete.
        res.prepare_payload();
        http::write(s, res, ec);
        if (ec || !req.keep_alive()) break;
    }
}

}  // namespace

// The order matters: locale first, then the signal mask, then threads. The locale is process-wide
// state, and threads inherit the mask they are started with.
void readingReference(unsigned short port, const std::string& path) {
    if (std::setlocale(LC_NUMERIC, "")) {
        const std::lconv* lc = std::localeconv();
        // The separators are copied out before the next setlocale call, which may overwrite what
        // lc points to. Only the first byte of the decimal point is kept.
        if (lc->decimal_point && lc->decimal_point[0]) decimalSeparator = lc->decimal_point[0];
        thousandsSeparator = lc->thousands_sep ? lc->thousands_sep : "";
    }
    // Back to the C locale, so that library calls which format or parse numbers keep using a
    // point.
    std::setlocale(LC_NUMERIC, "C");
    // The Firebird client takes SIGTERM and SIGINT over once attached: they are waited
    // for here instead, so that the reference ends when told to.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before any thread is started here, so that all of them inherit it and the signals
    // are left for sigwait.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::thread([stop] {
        int sig = 0;
        sigwait(&stop, &sig);
        // Ends the process at once, without running destructors or exit handlers while connection
        // threads may still be working.
        std::_Exit(0);
    }).detach();
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, {tcp::v4(), port});
    for (;;) {
        tcp::socket socket = acceptor.accept();
        // The socket moves into the thread, but path is held by reference, so the caller's string
        // must outlive the connection threads.
        std::thread([s = std::move(socket), &path]() mutable {
            try {
                serve(std::move(s), path);
            } catch (const std::exception& e) {
                // An exception leaving a thread's function would end the whole process. Both kinds
                // are caught here, so a failure costs only its own connection.
                std::fprintf(stderr, "reference: %s\n", e.what());
            } catch (const FbException& e) {
                char text[512];
                master->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
                std::fprintf(stderr, "reference: %s\n", text);
            }
        }).detach();
    }
}
