// The record log on its own: what reading a damaged or cut file keeps, logs and
// repairs; an older format converted; compaction keeping only what is live, and the
// file read again after it. And the ticket journal reading a file written in its
// format byte by byte as the server has always written it.
#include "tickets/RecordLog.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <mutex>

#include "support/TestSupport.h"
#include "tickets/TicketJournal.h"

using namespace tms;
using namespace tms::test;

namespace {

constexpr RecordLog::Format kFormat{"TST1", "Arquivo de teste"};

struct Opened {
    std::vector<uint64_t> keys;  // of the records read back, in order
    std::vector<std::string> payloads;
    std::vector<std::string> logged;
};

// Opens the log at `file`; `unreadable`: keys of the records the owner cannot read.
Opened openLog(const std::filesystem::path& file, std::vector<uint64_t> unreadable = {},
               const RecordLog::ReadOlder& older = {}) {
    Opened o;
    RecordLog log(
        file, kFormat, [&o](const std::string& m) { o.logged.push_back(m); },
        [&](const RecordLog::Record& r) {
            if (std::find(unreadable.begin(), unreadable.end(), r.key) != unreadable.end())
                throw std::runtime_error("unreadable");
            o.keys.push_back(r.key);
            o.payloads.emplace_back(r.payload);
        },
        older);
    return o;
}

std::vector<std::filesystem::path> copies(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().string().ends_with(".danificado")) out.push_back(e.path());
    return out;
}

std::string record(uint64_t key, const std::string& payload) {
    return RecordLog::encode(kFormat.magic, 'R', key, payload);
}

}  // namespace

TEST(RecordLogRead, DamageIsSkippedAndLoggedACutEndIsNotAndTheFileIsRepaired) {
    // Four records of 60 bytes of payload each; where each starts.
    std::string four;
    std::vector<size_t> at;
    for (uint64_t key = 1; key <= 4; ++key) {
        at.push_back(four.size());
        four += record(key, std::string(60, static_cast<char>('a' + key)));
    }
    const std::string fifth = record(5, std::string(60, 'z'));
    struct Case {
        const char* name;
        std::function<std::string()> file;
        std::vector<uint64_t> unreadable;
        std::vector<uint64_t> keys;  // read back
        size_t stretches;            // damaged stretches logged, 0: no log line, no copy
    } cases[] = {
        {"whole", [&] { return four; }, {}, {1, 2, 3, 4}, 0},
        {"the last record cut short",
         [&] { return four + fifth.substr(0, 30); },
         {},
         {1, 2, 3, 4},
         0},
        {"cut in its header", [&] { return four + fifth.substr(0, 6); }, {}, {1, 2, 3, 4}, 0},
        {"zeros written ahead",
         [&] { return four + std::string(4096, '\0'); },
         {},
         {1, 2, 3, 4},
         0},
        {"a cut record then zeros",
         [&] { return four + fifth.substr(0, 40) + std::string(100, '\0'); },
         {},
         {1, 2, 3, 4},
         0},
        {"a flipped byte in the middle of the second",
         [&] {
             std::string f = four;
             f[at[1] + 30] ^= 0x01;
             return f;
         },
         {},
         {1, 3, 4},
         1},
        {"the second's size flipped",
         [&] {
             std::string f = four;
             f[at[1] + 13] ^= 0x40;
             return f;
         },
         {},
         {1, 3, 4},
         1},
        {"stray bytes before the first",
         [&] { return "0123456789abcdef" + four; },
         {},
         {1, 2, 3, 4},
         1},
        {"stray bytes at the end", [&] { return four + "not a record"; }, {}, {1, 2, 3, 4}, 1},
        {"two damaged stretches",
         [&] {
             std::string f = four;
             f[at[0] + 20] ^= 0x01;
             f[at[2] + 20] ^= 0x01;
             return f;
         },
         {},
         {2, 4},
         2},
        {"a record its owner cannot read", [&] { return four; }, {3}, {1, 2, 4}, 1},
        {"another log's record",
         [&] { return four + RecordLog::encode("XXX1", 'R', 9, "x") + fifth; },
         {},
         {1, 2, 3, 4, 5},
         1},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto file = dir.path() / "log";
        const std::string found = c.file();
        writeFile(file, found);
        Opened o = openLog(file, c.unreadable);
        EXPECT_EQ(o.keys, c.keys) << c.name;
        if (c.stretches == 0) {
            EXPECT_TRUE(o.logged.empty()) << c.name << ": " << o.logged.at(0);
            EXPECT_TRUE(copies(dir.path()).empty()) << c.name;
        } else {
            ASSERT_EQ(o.logged.size(), 1u) << c.name;
            EXPECT_EQ(
                o.logged[0].rfind("Arquivo de teste danificado: " + std::to_string(c.stretches) +
                                      " trecho(s) ilegível(is), ",
                                  0),
                0u)
                << c.name << ": " << o.logged[0];
            auto kept = copies(dir.path());
            ASSERT_EQ(kept.size(), 1u) << c.name;
            EXPECT_EQ(readFile(kept[0]), found) << c.name;  // as found
            EXPECT_NE(o.logged[0].find(kept[0].string()), std::string::npos) << c.name;
        }
        // Repaired: the good records alone, so an append follows a whole record and the
        // next opening reads everything without a word.
        {
            std::mutex m;
            std::unique_lock lock(m);
            RecordLog log(file, kFormat, {}, [](const RecordLog::Record&) {});
            log.syncUpTo(log.append(record(7, "after")), lock);
        }
        Opened again = openLog(file);
        std::vector<uint64_t> expected = c.keys;  // an unreadable record was left out
        expected.push_back(7);
        EXPECT_EQ(again.keys, expected) << c.name;
        EXPECT_TRUE(again.logged.empty()) << c.name;
    }
}

TEST(RecordLogCompaction, OnlyTheLiveRecordsStayAndTheFileGoesOnAfterAReopen) {
    TempDir dir;
    auto file = dir.path() / "log";
    std::string live;
    {
        std::mutex m;
        std::unique_lock lock(m);
        RecordLog log(file, kFormat, {}, [](const RecordLog::Record&) {});
        for (uint64_t key = 1; key <= 200; ++key) {
            std::string r = record(key, std::string(100, 'x'));
            log.append(r);
            if (key % 50 == 0) live += r;  // 50, 100, 150, 200 stay
        }
        log.syncUpTo(log.written(), lock);
        log.rewrite(live, lock);
        EXPECT_EQ(readFile(file), live);  // on disk alone, nothing written ahead after it
        log.syncUpTo(log.append(record(201, "new")), lock);
    }
    Opened o = openLog(file);
    EXPECT_EQ(o.keys, (std::vector<uint64_t>{50, 100, 150, 200, 201}));
    EXPECT_EQ(o.payloads.back(), "new");
    EXPECT_TRUE(o.logged.empty());
    // And once more: a file rewritten empty takes appends as a new one.
    {
        std::mutex m;
        std::unique_lock lock(m);
        RecordLog log(file, kFormat, {}, [](const RecordLog::Record&) {});
        log.clear(lock);
        log.syncUpTo(log.append(record(300, "again")), lock);
    }
    EXPECT_EQ(openLog(file).keys, std::vector<uint64_t>{300});
}

TEST(RecordLogCompaction, ARewritePaysPastTheThresholdAndTwiceTheLiveRecords) {
    constexpr uint64_t kAfter = RecordLog::kCompactAfter;
    struct Case {
        uint64_t appended, live;
        bool worth;
    } cases[] = {
        {kAfter, 1000, false},                      // not past the threshold
        {kAfter + 1000, 1000, true},                // past it, mostly dead
        {kAfter + 1000, kAfter / 2 + 1000, false},  // past it, but over half of it is live
        {kAfter + 1000, kAfter / 3, true},
        {kAfter / 4, 0, false},  // nothing live: a quarter of the threshold
        {kAfter / 4 + 1, 0, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        RecordLog log(dir.path() / "log", kFormat, {}, [](const RecordLog::Record&) {});
        const std::string r = record(1, std::string(c.appended - record(1, "").size(), 'x'));
        log.append(r);
        EXPECT_EQ(log.worthRewriting(c.live), c.worth) << c.appended << " " << c.live;
        std::mutex m;
        std::unique_lock lock(m);
        log.rewrite("", lock);
        EXPECT_FALSE(log.worthRewriting(c.live)) << "after a rewrite";
    }
}

TEST(RecordLogRead, AFileOfAnOlderFormatIsConvertedWithEveryRecordOnce) {
    TempDir dir;
    auto file = dir.path() / "log";
    // An older format: one "key payload" per line; a line without a space is damage.
    int asked = 0;
    RecordLog::ReadOlder lines = [&asked](const std::string& bytes) {
        ++asked;
        std::optional<RecordLog::Older> out;
        if (bytes.find(' ') == std::string::npos) return out;
        out.emplace();
        for (size_t at = 0; at < bytes.size();) {
            size_t end = bytes.find('\n', at);
            std::string line = bytes.substr(at, end - at);
            at = end + 1;
            size_t space = line.find(' ');
            if (space == std::string::npos) {
                ++out->damaged;
                out->skipped += line.size() + 1;
                continue;
            }
            out->records += record(std::stoull(line.substr(0, space)), line.substr(space + 1));
        }
        return out;
    };
    writeFile(file, "1 um\n2 dois\nDANIFICADO\n3 tres\n");
    Opened o = openLog(file, {}, lines);
    EXPECT_EQ(o.keys, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(o.payloads, (std::vector<std::string>{"um", "dois", "tres"}));
    ASSERT_EQ(o.logged.size(), 1u);
    EXPECT_EQ(
        o.logged[0].rfind("Arquivo de teste danificado: 1 trecho(s) ilegível(is), 11 bytes", 0), 0u)
        << o.logged[0];
    EXPECT_EQ(readFile(file), record(1, "um") + record(2, "dois") + record(3, "tres"));
    // Converted once: the next opening reads this format and does not ask again.
    Opened again = openLog(file, {}, lines);
    EXPECT_EQ(again.keys, o.keys);
    EXPECT_EQ(asked, 1);
}

namespace {
// A journal record as the server has always written it: "TKJ1", type, ticket number
// and payload size little endian, the payload, and the CRC-32 of all after the magic.
std::string journalRecord(char type, uint64_t seq, const std::string& payload) {
    std::string r = "TKJ1";
    r.push_back(type);
    for (int i = 0; i < 8; ++i) r.push_back(static_cast<char>(seq >> (8 * i)));
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>(payload.size() >> (8 * i)));
    r += payload;
    uLong crc =
        ::crc32(0L, reinterpret_cast<const Bytef*>(r.data() + 4), static_cast<uInt>(r.size() - 4));
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>(crc >> (8 * i)));
    return r;
}
std::string ticketPayload(int mesa, const std::string& product, const std::string& order = "") {
    return R"({"printer":"Cozinha","mesa":)" + std::to_string(mesa) +
           R"(,"grouped":true,"created":1765000000000,"lines":[{"id":1,"impressora":"Cozinha","mesa":)" +
           std::to_string(mesa) + R"(,"responsavel":"MARIA","codProduto":"10","descrProduto":")" +
           product +
           R"(","quantidade":2.0,"unidade":"UN","idGarcom":10,"garcom":"ANA","obs":""}],"addOns":[{"id":1,"descricao":"BATATA","tipo":"+"}])" +
           order + "}";
}
}  // namespace

TEST(TicketJournalFormat, AJournalWrittenAsTheServerAlwaysHasIsReadBackAndKeptByteForByte) {
    TempDir dir;
    auto file = dir.path() / "tickets.journal";
    // Five tickets: one printed (ended), one with a job, one taken back from its job, one
    // written ahead of its order and confirmed, one ahead and never confirmed; then
    // zeros written ahead, as a crash leaves them.
    writeFile(file, journalRecord('T', 1, ticketPayload(1, "FILÉ")) +
                        journalRecord('T', 2, ticketPayload(2, "SOPA")) +
                        journalRecord('J', 2, R"({"queue":"Cozinha","job":41})") +
                        journalRecord('T', 3, ticketPayload(3, "SUCO")) +
                        journalRecord('J', 3, R"({"queue":"Cozinha","job":42})") +
                        journalRecord('J', 3, R"({"queue":"","job":0})") +
                        journalRecord('T', 4, ticketPayload(4, "ARROZ", R"(,"order":[[7,10]])")) +
                        journalRecord('C', 4, "") +
                        journalRecord('T', 5, ticketPayload(5, "FEIJÃO", R"(,"order":[[8,11]])")) +
                        journalRecord('E', 1, "") + std::string(1000, '\0'));
    std::vector<std::string> logged;
    TicketJournal journal(dir.path(), [&](const std::string& m) { logged.push_back(m); });
    auto back = journal.takeRecovered();
    EXPECT_TRUE(logged.empty());
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[0].seq, 2u);
    EXPECT_EQ(back[0].ticket.lines.at(0).descrProduto, "SOPA");
    EXPECT_EQ(back[0].ticket.lines.at(0).quantidade, 2.0);
    EXPECT_EQ(back[0].ticket.addOns.at(0).descricao, "BATATA");
    ASSERT_TRUE(back[0].job);
    EXPECT_EQ(back[0].job->id, 41);
    EXPECT_FALSE(back[1].job);
    EXPECT_TRUE(back[2].ticket.orderLines.empty());  // confirmed
    EXPECT_EQ(back[3].ticket.orderLines, (std::vector<OrderLine>{{8, 11}}));
    EXPECT_EQ(back[3].ticket.lines.at(0).descrProduto, "FEIJÃO");
    // Rewritten with the open tickets in the same format: the ticket records as they
    // were, a taken-back job left out.
    const std::string rewritten = readFile(file);
    EXPECT_EQ(rewritten.rfind(journalRecord('T', 2, ticketPayload(2, "SOPA")) +
                                  journalRecord('J', 2, R"({"queue":"Cozinha","job":41})") +
                                  journalRecord('T', 3, ticketPayload(3, "SUCO")),
                              0),
              0u);
    // New tickets go on from the greatest number.
    EXPECT_EQ(journal.add({back[0].ticket}).at(0), 6u);
}

// A paper copy made for a station without screens, and the ticket it copies, come back
// from the journal as they were written: the copy still marked, the ticket still
// naming the station (so neither is shown or printed as something else after a crash).
TEST(TicketJournalFormat, APaperCopyAndItsTicketAreReadBackAsWritten) {
    TempDir dir;
    KitchenTicket ticket;
    ticket.printer = "TelaGrelha";
    ticket.mesa = 7;
    ticket.createdMs = 1765000000000;
    ticket.lines.push_back({1, "TelaGrelha", 7, "MARIA", "10", "PICANHA", 1, "UN", 10, "ANA", ""});
    ticket.onPaper = {"Grelha"};
    KitchenTicket copy = ticket;
    copy.printer = "Cozinha";
    copy.unwatched = "Grelha";
    copy.onPaper.clear();
    {
        TicketJournal journal(dir.path(), {});
        journal.add({ticket, copy});
    }
    TicketJournal journal(dir.path(), {});
    auto back = journal.takeRecovered();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].ticket.onPaper, std::vector<std::string>{"Grelha"});
    EXPECT_EQ(back[0].ticket.unwatched, "");
    EXPECT_EQ(back[1].ticket.printer, "Cozinha");
    EXPECT_EQ(back[1].ticket.unwatched, "Grelha");
    EXPECT_TRUE(back[1].ticket.onPaper.empty());
}
