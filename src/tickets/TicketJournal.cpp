/*
 * Keeps kitchen tickets through a restart by appending small records to one log and replaying them
 * at the next start. Replay builds recovered_, which the constructor encodes again into live_
 * before it rewrites the file; from then on live_ mirrors the open tickets as ready-made record
 * bytes, so a rewrite only joins strings. New tickets enter through append(), confirm() and job()
 * add to them, and end() removes them. mutex_ guards this state, shared with a flusher thread that
 * starts with the first addAhead().
 */
#include "tickets/TicketJournal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "base/Text.h"

namespace tms {

namespace {
using json = nlohmann::ordered_json;

constexpr RecordLog::Format kFormat{"TKJ1", "Diário de pedidos"};
// These letters are stored on disk: if one changed, read() would pass over the matching records of
// an existing journal.
constexpr char kTicket = 'T', kConfirm = 'C', kJob = 'J', kEnd = 'E';

std::string makeRecord(char type, uint64_t seq, const std::string& payload) {
    return RecordLog::encode(kFormat.magic, type, seq, payload);
}

// Text as JSON wants it: a ticket made from a Latin-1 settings file or database
// text is stored as UTF-8.
std::string utf8(const std::string& s) {
    // nlohmann's dump() throws on invalid UTF-8 by default, so one stray byte would otherwise keep
    // the whole ticket out of the journal.
    return isValidUtf8(s) ? s : latin1ToUtf8(s);
}

std::string toJsonText(const KitchenTicket& t) {
    json lines = json::array(), addOns = json::array();
    // JSON has no NaN or infinity: dump() would write null, which get<double>() in fromJson
    // refuses, so such a quantity is stored as 0.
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
    // The presence of this key is what marks a ticket as written ahead of its order when the
    // journal is read again.
    if (!t.orderLines.empty()) {
        json order = json::array();
        // Each pair becomes a two-element array, read back by position in fromJson, so the order
        // of the two values matters.
        for (const OrderLine& l : t.orderLines) order.push_back({l.sequ, l.produto});
        j["order"] = std::move(order);
    }
    if (!t.unwatched.empty()) j["unwatched"] = utf8(t.unwatched);
    if (!t.onPaper.empty()) {
        json stations = json::array();
        for (const auto& s : t.onPaper) stations.push_back(utf8(s));
        j["onPaper"] = std::move(stations);
    }
    return j.dump();
}

// A missing required key or a wrong type throws, and the exception passes out through read(). The
// keys that toJsonText leaves out when empty are looked up leniently and come back empty.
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
    t.unwatched = j.value("unwatched", std::string());
    if (auto paper = j.find("onPaper"); paper != j.end())
        for (const auto& s : *paper) t.onPaper.push_back(s.get<std::string>());
    return t;
}

std::string jobRecord(uint64_t seq, const TicketJournal::JobRef& job) {
    return makeRecord(kJob, seq, json{{"queue", utf8(job.queue)}, {"job", job.id}}.dump());
}

}  // namespace

std::string TicketJournal::record(uint64_t seq, const KitchenTicket& ticket) {
    return makeRecord(kTicket, seq, toJsonText(ticket));
}

TicketJournal::TicketJournal(const std::filesystem::path& folder, Log log)
    : path_(folder / "tickets.journal"),
      log_(std::move(log)),
      records_(path_, kFormat, log_, [this](const RecordLog::Record& r) { read(r); }) {
    // A clean file with only the open tickets, so new records never follow an ended one.
    for (const auto& e : recovered_) {
        // A ticket confirmed earlier had its order lines cleared by read(), so it is encoded here
        // as a plain ticket and needs no confirmation record any more.
        Live live{record(e.seq, e.ticket), !e.ticket.orderLines.empty(), false, {}};
        if (e.job) live.job = jobRecord(e.seq, *e.job);
        liveBytes_ += live.ticket.size() + live.job.size();
        live_.emplace(e.seq, std::move(live));
    }
    std::unique_lock lock(mutex_);
    records_.rewrite(liveRecords(), lock);
}

// One record read back at opening.
void TicketJournal::read(const RecordLog::Record& r) {
    // Ended tickets count too: after keys up to 7 the next number is 8, even if 7 has ended. The
    // rewrite drops ended records, so with only ticket 3 left open the following start would
    // continue at 4.
    nextSeq_ = std::max(nextSeq_, r.key + 1);
    // A confirmation, job or end whose ticket is not found here changes nothing.
    auto entry = std::find_if(recovered_.begin(), recovered_.end(),
                              [&r](const Entry& e) { return e.seq == r.key; });
    if (r.type == kTicket) {
        // The first record of a number wins; a repeated one is ignored.
        if (entry == recovered_.end())
            recovered_.push_back({r.key, fromJson(json::parse(r.payload)), {}});
    } else if (r.type == kConfirm && entry != recovered_.end()) {
        entry->ticket.orderLines.clear();  // its order is stored
    } else if (r.type == kJob && entry != recovered_.end()) {
        json j = json::parse(r.payload);
        entry->job = JobRef{j.at("queue").get<std::string>(), j.at("job").get<int32_t>()};
        if (entry->job->id == 0) entry->job.reset();  // taken back: none in CUPS
    } else if (r.type == kEnd && entry != recovered_.end()) {
        recovered_.erase(entry);
    }
}

TicketJournal::~TicketJournal() {
    {
        // Set under the lock, so the flusher cannot miss it between testing its condition and
        // going to sleep. It must be joined before the members it uses are destroyed.
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    flushAsked_.notify_all();
    if (flusher_.joinable()) flusher_.join();
}

std::vector<TicketJournal::Entry> TicketJournal::takeRecovered() {
    std::lock_guard lock(mutex_);
    // Moved out, so a second call answers an empty list; live_ keeps its own encoded copy.
    return std::move(recovered_);
}

size_t TicketJournal::open() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

// Called with mutex_ held.
std::string TicketJournal::liveRecords() const {
    std::string out;
    // Confirmations are not counted in liveBytes_; by the layout in the header one takes 4+1+8+4+4
    // = 21 bytes, well within the 64 spare. This is only a capacity hint.
    out.reserve(liveBytes_ + live_.size() * 64);
    for (const auto& [seq, live] : live_) {
        // The ticket must come first, because read() ignores a confirmation or job that precedes
        // its ticket.
        out += live.ticket;
        // A ticket written ahead of its order keeps the order's lines in its record:
        // its confirmation is a record of its own.
        if (live.ahead && live.confirmed) out += makeRecord(kConfirm, seq, {});
        out += live.job;
    }
    return out;
}

void TicketJournal::flushWhenAsked() {
    std::unique_lock lock(mutex_);
    for (;;) {
        flushAsked_.wait(lock, [this] { return closing_ || flushWanted_; });
        if (closing_) return;
        // Cleared before the flush, so that a request made meanwhile leads to another round.
        flushWanted_ = false;
        try {
            // written() covers everything appended so far, so one flush can serve several
            // requests.
            records_.syncUpTo(records_.written(), lock);
        } catch (const std::exception&) {
            // The caller waiting for these bytes flushes again itself and reports it.
        }
    }
}

// Called with mutex_ held.
uint64_t TicketJournal::append(const std::vector<KitchenTicket>& tickets,
                               std::vector<uint64_t>& seqs) {
    std::string bytes;
    std::vector<std::pair<uint64_t, size_t>> records;  // number, where its record starts
    for (const auto& t : tickets) {
        // If the write below throws, live_ is unchanged but the numbers taken here are not reused.
        records.emplace_back(nextSeq_, bytes.size());
        seqs.push_back(nextSeq_);
        bytes += record(nextSeq_++, t);
    }
    uint64_t upTo = records_.append(bytes);  // counted as open only once written
    for (size_t i = 0; i < records.size(); ++i) {
        size_t from = records[i].second;
        // A record ends where the next begins: two records of 300 and 200 bytes give the ranges 0
        // to 300 and 300 to 500.
        size_t to = i + 1 < records.size() ? records[i + 1].second : bytes.size();
        Live live{bytes.substr(from, to - from), !tickets[i].orderLines.empty(), false, {}};
        liveBytes_ += live.ticket.size();
        live_.emplace(records[i].first, std::move(live));
    }
    return upTo;
}

std::vector<uint64_t> TicketJournal::add(const std::vector<KitchenTicket>& tickets) {
    std::vector<uint64_t> seqs;
    std::unique_lock lock(mutex_);
    records_.syncUpTo(append(tickets, seqs), lock);
    return seqs;
}

TicketJournal::Batch TicketJournal::addAhead(const std::vector<KitchenTicket>& tickets) {
    Batch batch;
    {
        std::lock_guard lock(mutex_);
        batch.upTo = append(tickets, batch.seqs);
        flushWanted_ = true;
        // Started once, under the lock. The flag is already set, so the new thread sees the
        // request even if the notification comes before it waits.
        if (!flusher_.joinable()) flusher_ = std::thread([this] { flushWhenAsked(); });
    }
    flushAsked_.notify_one();
    return batch;
}

void TicketJournal::confirm(const Batch& batch) {
    std::unique_lock lock(mutex_);
    // The tickets reach the disk before their confirmation is appended; if this throws, they stay
    // unconfirmed. TicketQueue::settle passes recovered tickets with upTo 0, which names no bytes
    // to wait for.
    records_.syncUpTo(batch.upTo, lock);
    std::string bytes;
    for (uint64_t seq : batch.seqs) bytes += makeRecord(kConfirm, seq, {});
    records_.append(bytes);
    for (uint64_t seq : batch.seqs)
        if (auto it = live_.find(seq); it != live_.end()) it->second.confirmed = true;
}

void TicketJournal::job(uint64_t seq, const JobRef& job) {
    std::unique_lock lock(mutex_);
    std::string bytes = jobRecord(seq, job);
    records_.append(bytes);
    if (auto it = live_.find(seq); it != live_.end()) {
        // The difference may be negative; with a 64-bit size_t the unsigned wrap-around still
        // gives the right sum. A 60-byte record replaced by a 45-byte one lowers liveBytes_ by 15.
        liveBytes_ += bytes.size() - it->second.job.size();
        it->second.job = std::move(bytes);
    }
}

void TicketJournal::end(const std::vector<uint64_t>& seqs) {
    std::unique_lock lock(mutex_);
    // Map iterators stay valid while other tickets are added or erased, so these can be kept until
    // after the disk write.
    std::vector<std::map<uint64_t, Live>::iterator> ending;
    for (uint64_t seq : seqs)
        if (auto it = live_.find(seq); it != live_.end()) ending.push_back(it);
    if (ending.empty()) return;
    if (ending.size() == live_.size() && records_.worthRewriting(0)) {
        // Nothing else open: the file starts again empty instead of growing for ever.
        records_.clear(lock);
    } else {
        std::string bytes;
        for (auto it : ending) bytes += makeRecord(kEnd, it->first, {});
        records_.syncUpTo(records_.append(bytes), lock);
    }
    // Counted as ended only once that is on disk.
    for (auto it : ending) {
        liveBytes_ -= it->second.ticket.size() + it->second.job.size();
        live_.erase(it);
    }
    // Tested after the erasing, so that the rewritten file leaves out the tickets just ended.
    if (records_.worthRewriting(liveBytes_)) records_.compact(liveRecords(), lock);
}

}  // namespace tms
