// The bare Firebird OO API doing what an operation does in the database, with no
// HTTP, no JSON and no printing: the limit the server is measured against.
// Usage: bench_db_bare /abs/db.fdb MODE THREADS SECONDS [FIRST_TABLE, default 900]
//   produtos  - the product list of group 90 (40 products), fetched
//   comanda   - the lines of table 20, fetched
//               (each read in one read-only read-committed transaction kept open, as
//               the server reads; with -own-transaction, e.g. comanda-own-transaction,
//               in a read-write transaction started and committed for it)
//   orders-distinct / orders-same - what the server does in the database for an
//               order of 3 lines with 2 add-ons each, in one transaction: one read of
//               the table's highest line number, customer and sum, then the lines
//               (every column the server fills, the note included) and add-ons, every
//               value a parameter bound as the server binds it, one commit; a table per thread from
//               FIRST_TABLE on, or FIRST_TABLE for all
// Prints operations per second and latency percentiles.
#include <firebird/Interface.h>
#include <ibase.h>

#include "BenchLogin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace Firebird;
using Clock = std::chrono::steady_clock;

namespace {
IMaster* master = fb_get_master_interface();
const unsigned char kTpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                              isc_tpb_rec_version, isc_tpb_wait};
const unsigned char kReadTpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                  isc_tpb_rec_version, isc_tpb_nowait};

struct Conn {
    ThrowStatusWrapper st{master->getStatus()};
    IAttachment* att = nullptr;
    explicit Conn(const std::string& path) {
        IXpbBuilder* dpb =
            master->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
        dpb->insertString(&st, isc_dpb_user_name, dbUser());
        dpb->insertString(&st, isc_dpb_password, dbPassword());
        dpb->insertString(&st, isc_dpb_lc_ctype, "ISO8859_1");
        std::string target = "localhost/3050:" + path;
        att = master->getDispatcher()->attachDatabase(
            &st, target.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
        dpb->dispose();
    }
    ~Conn() { att->detach(&st); }
    // Prepared statement with its messages; integer parameters only.
    struct Stmt {
        IStatement* s;
        IMessageMetadata *in, *out;
        std::vector<unsigned char> inBuf, outBuf;
    };
    Stmt prepare(const char* sql) {
        ITransaction* tra = att->startTransaction(&st, sizeof kTpb, kTpb);
        Stmt p{
            att->prepare(&st, tra, 0, sql, SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA),
            nullptr,
            nullptr,
            {},
            {}};
        tra->commit(&st);
        p.in = p.s->getInputMetadata(&st);
        p.out = p.s->getOutputMetadata(&st);
        p.inBuf.assign(p.in->getMessageLength(&st), 0);
        p.outBuf.assign(p.out->getMessageLength(&st), 0);
        return p;
    }
    // The input message as the server builds it for a statement: every value a
    // parameter, of these kinds ('i' 64-bit integer, 'd' double, 't' text of up to
    // 64 bytes, 's' timestamp, 'n' null in the declared slot). Replaces p's message.
    void bindAs(Stmt& p, const char* kinds) {
        IMetadataBuilder* b = p.in->getBuilder(&st);
        auto slot = [&](unsigned i, unsigned type, unsigned length) {
            b->setType(&st, i, type + 1);  // + 1: nullable
            b->setLength(&st, i, length);
            if (type == SQL_VARYING)
                b->setCharSet(&st, i, 21);  // ISO8859_1
            else
                b->setScale(&st, i, 0);
        };
        for (unsigned i = 0; kinds[i]; ++i) switch (kinds[i]) {
                case 'i':
                    slot(i, SQL_INT64, sizeof(int64_t));
                    break;
                case 'd':
                    slot(i, SQL_DOUBLE, sizeof(double));
                    break;
                case 't':
                    slot(i, SQL_VARYING, 64);
                    break;
                case 's':
                    slot(i, SQL_TIMESTAMP, sizeof(ISC_TIMESTAMP));
                    break;
            }
        IMessageMetadata* built = b->getMetadata(&st);
        b->release();
        p.in->release();
        p.in = built;
        p.inBuf.assign(p.in->getMessageLength(&st), 0);
    }
    // A value of the slot's type (an int32_t for a declared INTEGER, ...).
    template <typename T>
    void put(Stmt& p, unsigned i, const T& v) {
        std::memcpy(p.inBuf.data() + p.in->getOffset(&st, i), &v, sizeof v);
        putNullFlag(p, i, false);
    }
    void putText(Stmt& p, unsigned i, const std::string& v) {
        unsigned char* at = p.inBuf.data() + p.in->getOffset(&st, i);
        auto n = static_cast<uint16_t>(v.size());
        std::memcpy(at, &n, sizeof n);
        std::memcpy(at + sizeof n, v.data(), v.size());
        putNullFlag(p, i, false);
    }
    void putNull(Stmt& p, unsigned i) { putNullFlag(p, i, true); }
    void putNullFlag(Stmt& p, unsigned i, bool null) {
        short flag = null ? -1 : 0;
        std::memcpy(p.inBuf.data() + p.in->getNullOffset(&st, i), &flag, sizeof flag);
    }
    int fetchAll(Stmt& p, ITransaction* tra) {
        IResultSet* rs = p.s->openCursor(&st, tra, p.in, p.inBuf.data(), p.out, 0);
        int n = 0;
        while (rs->fetchNext(&st, p.outBuf.data()) == IStatus::RESULT_OK) ++n;
        rs->close(&st);
        return n;
    }
};
}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s /abs/db.fdb MODE THREADS SECONDS\n", argv[0]);
        return 2;
    }
    std::string path = argv[1], mode = argv[2];
    int threads = std::atoi(argv[3]);
    double seconds = std::atof(argv[4]);
    std::atomic<long> ops{0};
    std::mutex m;
    std::vector<double> lat;
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            Conn c(path);
            std::vector<double> mine;
            const std::string_view suffix = "-own-transaction";
            const bool own = std::string_view(mode).ends_with(suffix);
            const std::string read = own ? mode.substr(0, mode.size() - suffix.size()) : mode;
            if (read == "produtos" || read == "comanda") {
                auto p = c.prepare(
                    read == "produtos"
                        ? "select produtos.codi_pro, produtos.desc_pro, produtos.unid_pro, "
                          "estoque.vend_est, produtos.bala_pro, produtos.grup_pro, case "
                          "produtos.unid_pro when 'KG' then 'S' else 'N' end, produtos.rest_pro "
                          "from produtos left join estoque on prod_est=codi_pro and empr_est=? "
                          "where produtos.GRUP_PRO = ? and stat_pro='A' order by 2"
                        : "select lanca_mesa.*, PRODUTOS.DESC_PRO, lanca_mesa.quan_mes * "
                          "lanca_mesa.unit_mes from lanca_mesa inner join produtos on ( "
                          "produtos.CODI_PRO = lanca_mesa.PROD_MES ) where lanca_mesa.CODI_MES = "
                          "? order by lanca_mesa.SEQU_MES");
                if (read == "produtos") {
                    c.put(p, 0, int32_t{1});
                    c.put(p, 1, int32_t{90});
                } else {
                    c.put(p, 0, int32_t{20});
                }
                ITransaction* standing =
                    own ? nullptr : c.att->startTransaction(&c.st, sizeof kReadTpb, kReadTpb);
                while (Clock::now() < deadline) {
                    auto t0 = Clock::now();
                    if (own) {
                        ITransaction* tra = c.att->startTransaction(&c.st, sizeof kTpb, kTpb);
                        c.fetchAll(p, tra);
                        tra->commit(&c.st);
                    } else {
                        c.fetchAll(p, standing);
                    }
                    mine.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    ++ops;
                }
                if (standing) standing->commit(&c.st);
            } else {
                int first = argc > 5 ? std::atoi(argv[5]) : 900;
                int mesa = mode == "orders-same" ? first : first + t;
                auto table = c.prepare(
                    "select coalesce(max(SEQU_MES), 0), (select first 1 coalesce(CLIE_MES, 0) "
                    "from mesas where CODI_MES = ?), sum(quan_mes * unit_mes) from LANCA_MESA "
                    "where CODI_MES = ?");
                // The values are parameters, bound as the server binds an order's.
                auto ins = c.prepare(
                    "INSERT INTO LANCA_MESA (CODI_MES, PROD_MES, QUAN_MES, UNIT_MES, RESP_MES, "
                    "FUNC_MES, ABER_MES, COMP_MES, IMPR_MES, SEQU_MES, DATA_MES, EMPR_MES, "
                    "CLIE_MES) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
                c.bindAs(ins, "iiddtisttisin");
                auto add = c.prepare(
                    "INSERT INTO ITENS_ADICIONAIS (MESA_ITE, CODI_ITE, SEQU_ITE, ADIC_ITE, "
                    "DESC_ITE, VALO_ITE, STAT_ITE) VALUES (?, ?, (select coalesce(max(SEQU_ITE), "
                    "0) + 1 from ITENS_ADICIONAIS where 1=1 and ITENS_ADICIONAIS.MESA_ITE = ? and "
                    "ITENS_ADICIONAIS.CODI_ITE = ?), ?, ?, ?, ?)");
                c.bindAs(add, "iiiiitdt");
                c.bindAs(table, "ii");
                ISC_TIMESTAMP opened{master->getUtilInterface()->encodeDate(2026, 12, 12),
                                     master->getUtilInterface()->encodeTime(20, 0, 0, 0)};
                static std::mutex sameTable;  // one table: numbering must be serialised
                while (Clock::now() < deadline) {
                    auto t0 = Clock::now();
                    // One order, one transaction (as the server stores it).
                    ITransaction* tra = c.att->startTransaction(&c.st, sizeof kTpb, kTpb);
                    std::unique_lock<std::mutex> numbering(sameTable, std::defer_lock);
                    if (mode == "orders-same") numbering.lock();  // from the read to the commit
                    c.put(table, 0, int64_t{mesa});
                    c.put(table, 1, int64_t{mesa});
                    IResultSet* rs =
                        table.s->openCursor(&c.st, tra, table.in, table.inBuf.data(), table.out, 0);
                    rs->fetchNext(&c.st, table.outBuf.data());
                    int32_t n;
                    std::memcpy(&n, table.outBuf.data() + table.out->getOffset(&c.st, 0), sizeof n);
                    rs->close(&c.st);
                    for (int line = 0; line < 3; ++line) {
                        c.put(ins, 0, int64_t{mesa});
                        c.put(ins, 1, int64_t{401});
                        c.put(ins, 2, 1.0);
                        c.put(ins, 3, 58.9);
                        c.putText(ins, 4, "BENCH");
                        c.put(ins, 5, int64_t{101});
                        c.put(ins, 6, opened);
                        c.putText(ins, 7, "sem sal");
                        c.putText(ins, 8, "1");
                        c.put(ins, 9, int64_t{++n});
                        c.put(ins, 10, opened);
                        c.put(ins, 11, int64_t{1});
                        c.putNull(ins, 12);
                        ins.s->execute(&c.st, tra, ins.in, ins.inBuf.data(), nullptr, nullptr);
                        for (int a = 0; a < 2; ++a) {
                            c.put(add, 0, int64_t{mesa});
                            c.put(add, 1, int64_t{n});
                            c.put(add, 2, int64_t{mesa});
                            c.put(add, 3, int64_t{n});
                            c.put(add, 4, int64_t{4});
                            c.putText(add, 5, "BACON EXTRA");
                            c.put(add, 6, 6.0);
                            c.putText(add, 7, "+");
                            add.s->execute(&c.st, tra, add.in, add.inBuf.data(), nullptr, nullptr);
                        }
                    }
                    tra->commit(&c.st);
                    mine.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    ++ops;
                }
            }
            std::lock_guard l(m);
            lat.insert(lat.end(), mine.begin(), mine.end());
        });
    for (auto& t : pool) t.join();
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) {
        return lat.empty() ? 0 : lat[static_cast<size_t>(p * (lat.size() - 1))];
    };
    std::printf("bare %-16s threads %2d: %8.1f ops/s  p50 %6.2f ms  p99 %6.2f ms\n", mode.c_str(),
                threads, ops / seconds, pct(0.5), pct(0.99));
    return 0;
}
