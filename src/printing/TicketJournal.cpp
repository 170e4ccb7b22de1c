/*
 * Keeps kitchen tickets on disk until they are ended, so that a restart can hand the unfinished
 * ones back. Tickets, confirmations, print jobs and ends are appended as checksummed records to
 * one file, which the constructor replays and rewrites with just the open tickets. live_ mirrors
 * those tickets' records in memory, and later rewrites are built from it. written_ and durable_
 * count the bytes appended and the bytes known to be on disk; a caller that needs its records on
 * disk waits in syncUpTo until durable_ reaches its target. mutex_ guards this state between
 * threads but is released while a flush runs there.
 */
#include "printing/TicketJournal.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>

#include "base/Errors.h"
#include "base/Text.h"

namespace tms {

namespace {
using json = nlohmann::ordered_json;

constexpr char kMagic[4] = {'T', 'K', 'J', '1'};
// kMagic has no terminating zero, so the length is given; a view made from the bare pointer would
// run past the array.
constexpr std::string_view kMagicText(kMagic, 4);
constexpr char kTicket = 'T', kConfirm = 'C', kJob = 'J', kEnd = 'E';
// Mark, type, number and payload size make 17 bytes, with the number at offset 5 and the size at
// offset 13. The checksum follows the payload, so a record without payload, such as an end, takes
// 21 bytes.
constexpr size_t kHeader = 4 + 1 + 8 + 4, kTrailer = 4;
// When reading, a size field above this (16 MiB) is taken as damage.
constexpr uint32_t kMaxPayload = 16u << 20;

uint32_t checksum(const char* data, size_t size) {
    return static_cast<uint32_t>(::crc32(
        ::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// Lowest byte first whatever the machine's own order: 258 (0x0102) in 4 bytes becomes 02 01 00 00.
void putLE(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint64_t getLE(const char* p, int bytes) {
    uint64_t v = 0;
    // Without the unsigned cast, a byte above 0x7F in a signed char would be sign-extended and
    // overwrite the higher bytes already gathered.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::string makeRecord(char type, uint64_t seq, const std::string& payload) {
    std::string r(kMagic, 4);
    r.push_back(type);
    putLE(r, seq, 8);
    putLE(r, payload.size(), 4);
    r += payload;
    // The sum leaves out the four mark bytes and covers type, number, size and payload, so a
    // damaged number or size is caught too. wholeRecordAt has to check the same range.
    putLE(r, checksum(r.data() + 4, r.size() - 4), 4);
    return r;
}

// Text as JSON wants it: a ticket made from a Latin-1 settings file or database
// text is stored as UTF-8.
std::string utf8(const std::string& s) {
    // The JSON library's dump() throws on text that is not valid UTF-8, which would keep the whole
    // ticket out of the journal.
    return isValidUtf8(s) ? s : latin1ToUtf8(s);
}

std::string toJsonText(const KitchenTicket& t) {
    json lines = json::array(), addOns = json::array();
    // JSON has no NaN or infinity: the library would write null, which fromJson cannot read as a
    // number, and the ticket would be skipped at the next start. Such a quantity is stored as 0.
    for (const TicketLine& l : t.lines)
        lines.push_back({{"id", l.id},
                         {"impressora", utf8(l.impressora)},
                         {"mesa", l.mesa},
                         {"responsavel", utf8(l.responsavel)},
                         {"codProduto", utf8(l.codProduto)},
                         {"descrProduto", utf8(l.descrProduto)},
                         {"quantidade", std::isfinite(l.quantidade) ? l.quantidade : 0.0},
                         {"unidade", utf8(l.unidade)},
                         {"idGarcom", l.idGarcom},
                         {"garcom", utf8(l.garcom)},
                         {"obs", utf8(l.obs)}});
    for (const TicketAddOn& a : t.addOns)
        addOns.push_back({{"id", a.id}, {"descricao", utf8(a.descricao)}, {"tipo", utf8(a.tipo)}});
    json j = {{"printer", utf8(t.printer)}, {"mesa", t.mesa},
              {"grouped", t.grouped},       {"created", t.createdMs},
              {"lines", std::move(lines)},  {"addOns", std::move(addOns)}};
    // Written only when there are lines, because their presence marks a replayed ticket as not yet
    // confirmed. Each line is a two-element array that fromJson reads by position.
    if (!t.orderLines.empty()) {
        json order = json::array();
        for (const OrderLine& l : t.orderLines) order.push_back({l.sequ, l.produto});
        j["order"] = std::move(order);
    }
    return j.dump();
}

// A missing key or a wrong type throws, and read then counts the record as damaged. A key added
// later has to be optional, as "order" is, or tickets already in a file could not be read back.
KitchenTicket fromJson(const json& j) {
    KitchenTicket t;
    t.printer = j.at("printer").get<std::string>();
    t.mesa = j.at("mesa").get<int32_t>();
    t.grouped = j.at("grouped").get<bool>();
    t.createdMs = j.at("created").get<int64_t>();
    for (const auto& l : j.at("lines"))
        t.lines.push_back({l.at("id").get<int32_t>(), l.at("impressora").get<std::string>(),
                           l.at("mesa").get<int32_t>(), l.at("responsavel").get<std::string>(),
                           l.at("codProduto").get<std::string>(),
                           l.at("descrProduto").get<std::string>(),
                           l.at("quantidade").get<double>(), l.at("unidade").get<std::string>(),
                           l.at("idGarcom").get<int32_t>(), l.at("garcom").get<std::string>(),
                           l.at("obs").get<std::string>()});
    for (const auto& a : j.at("addOns"))
        t.addOns.push_back({a.at("id").get<int32_t>(), a.at("descricao").get<std::string>(),
                            a.at("tipo").get<std::string>()});
    if (auto order = j.find("order"); order != j.end())
        for (const auto& l : *order) t.orderLines.push_back({l.at(0), l.at(1)});
    return t;
}

std::string jobRecord(uint64_t seq, const TicketJournal::JobRef& job) {
    return makeRecord(kJob, seq, json{{"queue", utf8(job.queue)}, {"job", job.id}}.dump());
}

// A whole record at `at` with a good checksum: its size, else 0.
size_t wholeRecordAt(const std::string& bytes, size_t at) {
    // Checks room for the smallest record first, so the header can be read without passing the end
    // of the bytes.
    if (at + kHeader + kTrailer > bytes.size()) return 0;
    const char* p = bytes.data() + at;
    if (std::string_view(p, 4) != kMagicText) return 0;
    auto size = static_cast<uint32_t>(getLE(p + 13, 4));
    // The size comes from the file and is still unverified here, so it is bounded before the
    // checksum reads that far.
    if (size > kMaxPayload || at + kHeader + size + kTrailer > bytes.size()) return 0;
    if (checksum(p + 4, kHeader - 4 + size) != static_cast<uint32_t>(getLE(p + kHeader + size, 4)))
        return 0;
    return kHeader + size + kTrailer;
}

std::string localStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}
}  // namespace

std::string TicketJournal::record(uint64_t seq, const KitchenTicket& ticket) {
    return makeRecord(kTicket, seq, toJsonText(ticket));
}

TicketJournal::TicketJournal(const std::filesystem::path& folder, Log log)
    : path_(folder / "tickets.journal"), log_(std::move(log)) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw FileError("Não foi possível criar " + folder.string() + ": " + ec.message());
    std::string bytes;
    // With no file yet, bytes stays empty and read goes on to create an empty journal.
    if (std::filesystem::exists(path_)) {
        std::ifstream in(path_, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    read(std::move(bytes));
}

void TicketJournal::read(std::string bytes) {
    std::vector<Entry> open;
    size_t damaged = 0, skipped = 0;  // stretches skipped before a good record, their bytes
    for (size_t at = 0; at < bytes.size();) {
        size_t size = wholeRecordAt(bytes, at);
        if (size == 0) {
            // Not a whole record here: resume at the next one's start. Nothing whole
            // after it is the end of the file: zeros written ahead, or the last record
            // cut short by a crash.
            size_t next = at;
            // Searching from next + 1 makes every try move forward. The mark alone is not enough,
            // since the same four bytes can stand inside a payload.
            do next = bytes.find(kMagicText, next + 1);
            while (next != std::string::npos && wholeRecordAt(bytes, next) == 0);
            if (next == std::string::npos) {
                bool cutShort = bytes.compare(at, 4, kMagicText) == 0 ||
                                std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                            bytes.end(), [](char c) { return c == 0; });
                if (!cutShort) {
                    ++damaged;
                    skipped += bytes.size() - at;
                }
                break;
            }
            ++damaged;
            skipped += next - at;
            at = next;
            continue;
        }
        const char* p = bytes.data() + at;
        char type = p[4];
        uint64_t seq = getLE(p + 5, 8);
        std::string payload(p + kHeader, size - kHeader - kTrailer);
        // Ended tickets and unreadable payloads count too, so a new ticket does not take a number
        // this file already holds: after a record numbered 7, nextSeq_ is at least 8.
        nextSeq_ = std::max(nextSeq_, seq + 1);
        auto entry =
            std::find_if(open.begin(), open.end(), [seq](const Entry& e) { return e.seq == seq; });
        try {
            if (type == kTicket) {
                // The first ticket record of an open number wins. Confirmations, jobs and ends
                // whose ticket is not open match no branch and are passed over.
                if (entry == open.end()) open.push_back({seq, fromJson(json::parse(payload)), {}});
            } else if (type == kConfirm && entry != open.end()) {
                entry->ticket.orderLines.clear();  // its order is stored
            } else if (type == kJob && entry != open.end()) {
                json j = json::parse(payload);
                entry->job = JobRef{j.at("queue").get<std::string>(), j.at("job").get<int32_t>()};
                if (entry->job->id == 0) entry->job.reset();  // taken back: none in CUPS
            } else if (type == kEnd && entry != open.end()) {
                open.erase(entry);
            }
        } catch (const std::exception&) {
            // a whole record that this program cannot read: skipped, not fatal
            ++damaged;
            skipped += size;
        }
        at += size;
    }

    // This has to come before the rewrite below, which drops whatever could not be read. A copy
    // that fails is logged and does not stop the start.
    if (damaged > 0) {
        // The damaged file is kept as found, for whoever looks into it.
        std::filesystem::path copy = path_;
        copy += "." + localStamp() + ".danificado";
        std::error_code ec = replaceFileContents(copy, bytes);
        if (log_)
            log_("Diário de pedidos danificado: " + std::to_string(damaged) +
                 " trecho(s) ilegível(is), " + std::to_string(skipped) +
                 " bytes ignorados; os pedidos legíveis seguem. Cópia do arquivo: " +
                 (ec ? "não gravada (" + ec.message() + ")" : copy.string()));
    }

    // Start a clean file with only the open tickets, so new records never follow a
    // damaged one.
    for (const auto& e : open) {
        // A confirmed ticket had its order lines cleared during the replay, so it is encoded
        // without them and needs no confirmation record in the clean file.
        Live live{record(e.seq, e.ticket), !e.ticket.orderLines.empty(), false, {}};
        if (e.job) live.job = jobRecord(e.seq, *e.job);
        liveBytes_ += live.ticket.size() + live.job.size();
        live_.emplace(e.seq, std::move(live));
    }
    std::string clean = liveRecords();
    if (auto ec = replaceFileContents(path_, clean))
        throw FileError("Não foi possível gravar " + path_.string() + ": " + ec.message());
    file_ = std::make_unique<AppendOnlyFile>(path_);
    // Both start at the clean file's size but are running totals, not file offsets: later rewrites
    // do not set them back, so a target handed out earlier can still be compared.
    written_ = durable_ = clean.size();
    sinceRewrite_ = 0;
    recovered_ = std::move(open);
}

TicketJournal::~TicketJournal() {
    {
        // Setting the flag under the mutex keeps the flusher from missing it between testing its
        // condition and going to sleep. The thread is joined because it uses this object's
        // members.
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    flushAsked_.notify_all();
    if (flusher_.joinable()) flusher_.join();
}

std::vector<TicketJournal::Entry> TicketJournal::takeRecovered() {
    // Hands the replayed tickets over once; a later call gets an empty list. They stay open in
    // live_ until end is called for them.
    std::lock_guard lock(mutex_);
    return std::move(recovered_);
}

size_t TicketJournal::open() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

// Called with mutex_ held.
std::string TicketJournal::liveRecords() const {
    std::string out;
    out.reserve(liveBytes_ + live_.size() * (kHeader + kTrailer));
    // Within a ticket the order matters: read ignores a confirmation or job that comes before its
    // ticket record.
    for (const auto& [seq, live] : live_) {
        out += live.ticket;
        // A ticket written ahead of its order keeps the order's lines in its record:
        // its confirmation is a record of its own.
        if (live.ahead && live.confirmed) out += makeRecord(kConfirm, seq, {});
        out += live.job;
    }
    return out;
}

// Entered and left with the lock held, also when it throws, but released in between, so callers
// must expect other threads to have changed the state. One thread flushes at a time while the
// others wait and test their target again.
void TicketJournal::syncUpTo(uint64_t target, std::unique_lock<std::mutex>& lock) {
    // One flush serves every append made before it started (group commit).
    while (durable_ < target) {
        if (syncing_) {
            synced_.wait(lock);
            continue;
        }
        syncing_ = true;
        // Taken before unlocking, because bytes appended during the flush may miss it. If written_
        // is 300 here and grows to 350 meanwhile, durable_ becomes 300, and a caller waiting for
        // 350 goes round again.
        uint64_t upTo = written_;
        lock.unlock();
        try {
            file_->sync();
        } catch (...) {
            lock.lock();
            syncing_ = false;
            // Waiters wake with durable_ unchanged, so one of them tries the flush itself and gets
            // its own error if that fails.
            synced_.notify_all();
            throw;
        }
        lock.lock();
        syncing_ = false;
        durable_ = std::max(durable_, upTo);
        synced_.notify_all();
    }
}

void TicketJournal::flushWhenAsked() {
    std::unique_lock lock(mutex_);
    for (;;) {
        flushAsked_.wait(lock, [this] { return closing_ || flushWanted_; });
        if (closing_) return;
        // Cleared before the flush, so a request that arrives while the lock is released starts
        // another round.
        flushWanted_ = false;
        try {
            syncUpTo(written_, lock);
        } catch (const std::exception&) {
            // The caller waiting for these bytes flushes again itself and reports it.
        }
    }
}

// Called with mutex_ held.
void TicketJournal::write(const std::string& bytes) {
    // The counters move only after the append succeeds; if it throws they stay as they were.
    file_->append(bytes);
    written_ += bytes.size();
    sinceRewrite_ += bytes.size();
}

// Called with mutex_ held.
uint64_t TicketJournal::append(const std::vector<KitchenTicket>& tickets,
                               std::vector<uint64_t>& seqs) {
    std::string bytes;
    std::vector<std::pair<uint64_t, size_t>> records;  // number, where its record starts
    for (const auto& t : tickets) {
        records.emplace_back(nextSeq_, bytes.size());
        seqs.push_back(nextSeq_);
        // The number is used up before anything is written, so a failed write leaves a gap rather
        // than a number used twice.
        bytes += record(nextSeq_++, t);
    }
    write(bytes);  // counted as open only once written
    for (size_t i = 0; i < records.size(); ++i) {
        // Cuts the joined bytes back into one record per ticket: with records of 300 and 250
        // bytes, the slices are 0 to 300 and 300 to 550.
        size_t from = records[i].second;
        size_t to = i + 1 < records.size() ? records[i + 1].second : bytes.size();
        Live live{bytes.substr(from, to - from), !tickets[i].orderLines.empty(), false, {}};
        liveBytes_ += live.ticket.size();
        live_.emplace(records[i].first, std::move(live));
    }
    return written_;
}

std::vector<uint64_t> TicketJournal::add(const std::vector<KitchenTicket>& tickets) {
    std::vector<uint64_t> seqs;
    std::unique_lock lock(mutex_);
    // Returns once the tickets are on disk, through this thread's flush or another's.
    syncUpTo(append(tickets, seqs), lock);
    return seqs;
}

TicketJournal::Batch TicketJournal::addAhead(const std::vector<KitchenTicket>& tickets) {
    Batch batch;
    {
        std::lock_guard lock(mutex_);
        batch.upTo = append(tickets, batch.seqs);
        // The flush runs in the background while the caller goes on; confirm later waits for upTo.
        // The thread is started at first use, under the mutex, so two callers cannot both start
        // one.
        flushWanted_ = true;
        if (!flusher_.joinable()) flusher_ = std::thread([this] { flushWhenAsked(); });
    }
    flushAsked_.notify_one();
    return batch;
}

void TicketJournal::confirm(const Batch& batch) {
    std::unique_lock lock(mutex_);
    // The tickets must be on disk before their confirmations are written.
    syncUpTo(batch.upTo, lock);
    std::string bytes;
    for (uint64_t seq : batch.seqs) bytes += makeRecord(kConfirm, seq, {});
    // Not flushed here: if a crash loses this record, the ticket comes back with its order lines,
    // as unconfirmed.
    write(bytes);
    for (uint64_t seq : batch.seqs)
        if (auto it = live_.find(seq); it != live_.end()) it->second.confirmed = true;
}

void TicketJournal::job(uint64_t seq, const JobRef& job) {
    std::unique_lock lock(mutex_);
    std::string bytes = jobRecord(seq, job);
    // Not flushed either, so after a crash the ticket may come back with its earlier job or none.
    write(bytes);
    if (auto it = live_.find(seq); it != live_.end()) {
        // Only the latest job record is kept for rewrites, so the total changes by the difference:
        // 80 bytes replaced by 75 lowers it by 5.
        liveBytes_ += bytes.size() - it->second.job.size();
        it->second.job = std::move(bytes);
    }
}

void TicketJournal::end(const std::vector<uint64_t>& seqs) {
    std::unique_lock lock(mutex_);
    std::vector<std::map<uint64_t, Live>::iterator> ending;
    for (uint64_t seq : seqs)
        if (auto it = live_.find(seq); it != live_.end()) ending.push_back(it);
    if (ending.empty()) return;
    if (ending.size() == live_.size() && sinceRewrite_ > kCompactAfter / 4) {
        // Nothing else open: the file starts again empty instead of growing for ever.
        synced_.wait(lock, [this] { return !syncing_; });
        file_->truncate();
        file_->sync();
        sinceRewrite_ = 0;
        durable_ = written_;
    } else {
        // Waits for the disk, since an end lost in a crash would bring a finished ticket back at
        // the next start.
        std::string bytes;
        for (auto it : ending) bytes += makeRecord(kEnd, it->first, {});
        write(bytes);
        syncUpTo(written_, lock);
    }
    // Counted as ended only once that is on disk.
    for (auto it : ending) {
        liveBytes_ -= it->second.ticket.size() + it->second.job.size();
        live_.erase(it);
    }
    // The second condition spares rewrites that would gain little: with 3 MB of open records, more
    // than 6 MB must have been appended since the last one.
    if (sinceRewrite_ > kCompactAfter && sinceRewrite_ > 2 * liveBytes_) compact(lock);
}

// Rewrites the file with only the open tickets' records. Called with mutex_ held.
void TicketJournal::compact(std::unique_lock<std::mutex>& lock) {
    // A running flush uses file_ without holding the mutex, so the file must not be replaced under
    // it. From here the mutex stays held, and no append can fall between the copy and the
    // reopening.
    synced_.wait(lock, [this] { return !syncing_; });
    std::string clean = liveRecords();
    file_.reset();  // the space written ahead is cut off
    std::error_code ec = replaceFileContents(path_, clean);
    file_ = std::make_unique<AppendOnlyFile>(path_);
    // durable_ stays as it was, so waiting callers still flush the reopened file, and
    // sinceRewrite_ stays high, so a later end can try again.
    if (ec) {
        // The old file is whole and stays: appends go on after its records.
        if (log_) log_("Não foi possível compactar " + path_.string() + ": " + ec.message());
        return;
    }
    // The new file is on disk with every open record.
    durable_ = written_;
    sinceRewrite_ = 0;
}

}  // namespace tms
