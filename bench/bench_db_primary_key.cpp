// Cost of one prepared primary-key query through the connection layer, next to the
// same query through the bare Firebird OO API (both: execute and fetch in a read-only
// read-committed transaction kept open, as the layer runs a select alone).
// Usage: bench_db_primary_key /abs/path/db.fdb [iterations]
#include <firebird/Interface.h>
#include <ibase.h>

#include "BenchLogin.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/FbDatabase.h"

using namespace Firebird;
using Clock = std::chrono::steady_clock;

namespace {
struct Stats {
    double median, p99;
};
// Sorts the caller's vector in place and picks by index, without interpolation: with 5000 samples
// the median is us[2500] and the p99 us[4950]. The vector must hold at least one sample.
Stats stats(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Connecting, preparing and describing the messages happen once before the loop, so the samples
// hold execute, fetch and cursor close alone. ThrowStatusWrapper turns a failed call into an
// exception, which is why no call here checks the status.
std::vector<double> bare(const std::string& target, int n) {
    IMaster* master = fb_get_master_interface();
    ThrowStatusWrapper st(master->getStatus());
    IXpbBuilder* dpb = master->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&st, isc_dpb_user_name, dbUser());
    dpb->insertString(&st, isc_dpb_password, dbPassword());
    dpb->insertString(&st, isc_dpb_lc_ctype, "ISO8859_1");
    IAttachment* att = master->getDispatcher()->attachDatabase(
        &st, target.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
    static const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                        isc_tpb_rec_version, isc_tpb_wait};
    // This transaction serves only the prepare. The statement belongs to the attachment, so it
    // stays usable after the commit below.
    ITransaction* tra = att->startTransaction(&st, sizeof tpb, tpb);
    IStatement* stmt = att->prepare(&st, tra, 0,
                                    "select codi_pro, desc_pro, unid_pro from produtos where "
                                    "codi_pro = ?",
                                    SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
    tra->commit(&st);
    static const unsigned char readTpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                            isc_tpb_rec_version, isc_tpb_nowait};
    // One read-only transaction spans all iterations, which keeps its start and commit out of
    // every sample.
    tra = att->startTransaction(&st, sizeof readTpb, readTpb);
    IMessageMetadata* in = stmt->getInputMetadata(&st);
    IMessageMetadata* out = stmt->getOutputMetadata(&st);
    // Firebird lays out both messages, so the buffer sizes and the offsets below come from the
    // metadata rather than from a struct.
    std::vector<unsigned char> inBuf(in->getMessageLength(&st)), outBuf(out->getMessageLength(&st));
    int32_t key = 401;
    short notNull = 0;
    // Copies four bytes, which fits a parameter described as a 32-bit integer. The null indicator
    // is a separate short in the same buffer, where 0 means a value is present.
    std::memcpy(inBuf.data() + in->getOffset(&st, 0), &key, sizeof key);
    std::memcpy(inBuf.data() + in->getNullOffset(&st, 0), &notNull, sizeof notNull);
    std::vector<double> us;
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        IResultSet* rs = stmt->openCursor(&st, tra, in, inBuf.data(), out, 0);
        // The first fetch brings the row and the next one reports the end, so a sample for one
        // matching row contains two fetchNext calls.
        while (rs->fetchNext(&st, outBuf.data()) == IStatus::RESULT_OK) {
        }
        // The cursor has to be closed before the next round, because a statement cannot open a
        // second cursor while one is open.
        rs->close(&st);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    tra->commit(&st);
    in->release();
    out->release();
    stmt->free(&st);
    att->detach(&st);
    dpb->dispose();
    return us;
}

std::vector<double> layered(const std::string& path, int n) {
    // The layer takes its target from a callback, which captures path by reference.
    tms::db::Database db([&] {
        return tms::db::ConnectTarget{"localhost", 3050, path, dbUser(), dbPassword()};
    });
    db.open();
    std::vector<double> us;
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        auto rs = db.query("select codi_pro, desc_pro, unid_pro from produtos where codi_pro = :id",
                           {{"id", 401}});
        // Stops the run unless key 401 matches exactly one row, so that a query finding nothing is
        // not timed as a result.
        if (rs.size() != 1) std::abort();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s /abs/path/db.fdb [iterations]\n", argv[0]);
        return 2;
    }
    std::string path = argv[1];
    int n = argc > 2 ? std::atoi(argv[2]) : 5000;
    // Both ways go over TCP to port 3050 on localhost, so the transport is alike.
    auto b = bare("localhost/3050:" + path, n);
    auto l = layered(path, n);
    auto sb = stats(b), sl = stats(l);
    std::printf("primary-key query, %d runs (execute + fetch, read-only transaction kept open)\n",
                n);
    std::printf("  bare OO API : median %7.1f us  p99 %7.1f us\n", sb.median, sb.p99);
    std::printf("  layer       : median %7.1f us  p99 %7.1f us\n", sl.median, sl.p99);
    // A median of 120 us against 100 us prints 1.20, that is, 20 percent more time through the
    // layer.
    std::printf("  layer / bare: %.2f (median)\n", sl.median / sb.median);
    return 0;
}
