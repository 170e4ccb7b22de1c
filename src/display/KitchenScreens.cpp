/*
 * Keeps the open and recently done tickets of each kitchen station and sends their changes to the
 * connected screens as server-sent events. A change is appended to the record log first, then made
 * in memory, then published, all under mutex_, so that reading the file back at the next start
 * rebuilds the same state. Event numbers rise across all stations together, and a reconnecting
 * screen names the last one it saw to get what it missed. Passes are stations whose cards are put
 * together from the tickets of the stations they follow; closing or recalling a ticket there
 * updates them. A thread notes which stations have no screen connected, and their new tickets then
 * also go to a paper queue.
 */
#include "display/KitchenScreens.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>

#include "base/DateTime.h"
#include "base/Errors.h"
#include "base/Text.h"
#include "data/datamodule_conexao.h"
#include "model/ObjectDocument.h"

namespace tms {

namespace {

const char* const kFileName = "TelasCozinha.log";
constexpr RecordLog::Format kFormat{"TLC1", "Arquivo das telas da cozinha"};
constexpr char kChange = 'S';  // every record is one change of the state, its JSON

// "2024-07-15T20:30:00-03:00": the machine's time with its offset.
std::string isoWithOffset(int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string s = text;
    if (s.size() >= 5) s.insert(s.size() - 2, ":");  // +hhmm -> +hh:mm
    return s;
}

// The JSON of a line of the file as it was written before the record log,
// "crc32-hex json"; nothing when its checksum does not match.
std::optional<std::string> checkedLine(std::string_view line) {
    // Eight hex digits and a space come before the JSON. The checksum covers the JSON alone, and
    // strtoul must use up all eight digits, so a stray letter among them rejects the line.
    if (line.size() < 9 || line[8] != ' ') return std::nullopt;
    const std::string hex(line.substr(0, 8));
    char* end = nullptr;
    unsigned long crc = std::strtoul(hex.c_str(), &end, 16);
    std::string_view json = line.substr(9);
    if (!end || *end != '\0' ||
        crc != ::crc32(0L, reinterpret_cast<const Bytef*>(json.data()),
                       static_cast<uInt>(json.size())))
        return std::nullopt;
    return std::string(json);
}

// That file read line by line: its changes as records. A last line cut short by a
// crash is the end of the file; nothing when no line is good (not that format).
std::optional<RecordLog::Older> readLines(const std::string& bytes) {
    RecordLog::Older out;
    bool any = false;
    for (size_t at = 0; at < bytes.size();) {
        // Without a further line break find gives npos and the end becomes the file's size. So
        // last is true only for text with no line break after it, the one place where a bad line
        // is taken for an unfinished write.
        size_t end = std::min(bytes.find('\n', at), bytes.size());
        std::string_view line(bytes.data() + at, end - at);
        bool last = end == bytes.size();
        at = end + 1;
        if (line.empty()) continue;
        if (auto json = checkedLine(line)) {
            // Parsed without exceptions: text that is no JSON gives a discarded value, which is no
            // object, and the record goes out with key 0.
            Json change = Json::parse(*json, nullptr, false);
            uint64_t event = 0;  // the record's key; an unreadable change is skipped later
            if (change.is_object())
                if (auto e = change.find("e"); e != change.end() && e->is_number_unsigned())
                    event = e->get<uint64_t>();
            out.records += KitchenScreens::record(event, *json);
            any = true;
        } else if (!last) {
            // A bad line in the middle is counted and passed over; the one byte more is its line
            // break.
            ++out.damaged;
            out.skipped += line.size() + 1;
        }
    }
    if (!any) return std::nullopt;
    return out;
}

// Builds one server-sent event, ended by the empty line. With id 0 the id line is left out, and
// the client keeps the last number it had. The data must be a single line, since text after a line
// break would be read as another field.
std::string eventText(uint64_t id, const std::string& type, const std::string& data) {
    std::string s;
    s.reserve(data.size() + type.size() + 40);
    if (id) s += "id: " + std::to_string(id) + "\n";
    s += "event: " + type + "\ndata: " + data + "\n\n";
    return s;
}

// Names a queued ticket the same way before and after a restart, so that show can tell a repeat.
// Ticket 12 created at 1721086200000 for "Cozinha" gives "12|1721086200000|cozinha"; the lower
// case makes the queue's spelling irrelevant.
std::string showKey(uint64_t seq, int64_t createdMs, const std::string& queue) {
    return std::to_string(seq) + "|" + std::to_string(createdMs) + "|" + lowerAscii(queue);
}

// Sets the state of line `linha` (from 1) in a ticket's JSON; false when it has none.
bool setLine(std::string& json, size_t linha, bool done) {
    // The ticket is held as JSON text, so a crossed line means parsing it, changing "feito" and
    // writing it back. The text is left as it was when the answer is false.
    Json t = Json::parse(json);
    Json& itens = t["itens"];
    if (!itens.is_array() || linha < 1 || linha > itens.size()) return false;
    itens[linha - 1]["feito"] = done;
    json = toJsonText(t);
    return true;
}

// The card's JSON, marked "impresso" when the ticket also printed for this station
// (its screens were not watched when it came).
std::string printedMark(std::string json, const KitchenTicket& ticket, const std::string& station) {
    // The names in onPaper are lowered before the comparison but station is not, so it must come
    // in lower case already.
    for (const auto& s : ticket.onPaper)
        if (lowerAscii(s) == station) {
            Json j = Json::parse(json);
            j["impresso"] = true;
            return toJsonText(j);
        }
    return json;
}

bool showsQueue(const Station& station, const std::string& queue) {
    for (const auto& source : station.sources)
        if (equalsNoCase(source, queue)) return true;
    return false;
}

constexpr auto kWatchEvery = std::chrono::seconds(1);

}  // namespace

// Add-ons are matched to their line by id. The waiter is taken from the first line, and is empty
// for a ticket without lines. Each line starts with "feito" false; setLine changes it later in the
// stored text.
std::string KitchenScreens::ticketJson(uint64_t id, const KitchenTicket& t) {
    Json itens = Json::array();
    for (const auto& line : t.lines) {
        Json adds = Json::array();
        for (const auto& a : t.addOns)
            if (a.id == line.id) adds.push_back(a.descricao);
        itens.push_back(Json{{"quantidade", line.quantidade},
                             {"produto", line.descrProduto},
                             {"unidade", line.unidade},
                             {"adicionais", std::move(adds)},
                             {"observacao", line.obs},
                             {"feito", false}});
    }
    std::string garcom = t.lines.empty() ? "" : t.lines.front().garcom;
    return toJsonText(Json{{"id", id},
                           {"mesa", t.mesa},
                           {"garcom", garcom},
                           {"hora", isoWithOffset(t.createdMs)},
                           {"criado", t.createdMs},
                           {"fila", t.printer},
                           {"itens", std::move(itens)}});
}

// The event number goes into the record's key, and apply reads it again from the JSON's "e".
// Callers must give the same number in both places.
std::string KitchenScreens::record(uint64_t event, const std::string& json) {
    return RecordLog::encode(kFormat.magic, kChange, event, json);
}

KitchenScreens::KitchenScreens(const std::filesystem::path& folder, Services services)
    : services_(std::move(services)),
      startedMs_(nowMs()),
      records_(
          folder / kFileName, kFormat, services_.log,
          [this](const RecordLog::Record& r) {
              if (r.type != kChange) throw AppError("registro desconhecido");
              apply(std::string(r.payload), true);
          },
          readLines) {
    // The file goes on as it was read (repaired if need be), so a screen that reconnects
    // after a restart still resumes from its last event.
    std::unique_lock lock(mutex_);
    // The order matters: tickets done long ago go first, then closeExpired and reconcile may
    // append changes of their own, and only then is the size of the live state measured for
    // compactIfWorth. speed_ can come after them because close does not use it. The thread starts
    // last, with the lock released, as its first step is to take mutex_.
    prune(nowMs());
    closeExpired(nowMs());
    reconcile();
    liveBytes_ = stateRecords().size();
    compactIfWorth(lock);
    lock.unlock();
    speed_ = std::make_unique<StationSpeed>(folder, services_.log);
    watcher_ = std::thread([this] { watchScreens(); });
}

KitchenScreens::~KitchenScreens() {
    {
        // stopping_ is what watchScreens tests before it sleeps. Changed without the lock, it
        // could miss the notification and hold up the join until kWatchEvery has passed.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    watchWake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
}

KitchenScreens::StationState& KitchenScreens::state(const std::string& key) {
    auto [it, added] = stations_.try_emplace(key);
    // A station first met now has lost no event after base_, so a screen that stands at base_ or
    // later may resume there.
    if (added) it->second.replayFrom = base_;
    return it->second;
}

// Applies one change read from the file to the state. replay: read back at opening
// (the events go to the replay lists, nothing is sent).
void KitchenScreens::apply(const std::string& change, bool replay) {
    Json r = Json::parse(change);
    const std::string kind = r.at("k").get<std::string>();
    // The first record of a rewritten file. It carries the last ticket number as well, or the
    // numbers of tickets forgotten since would be given out again after a restart.
    if (kind == "base") {
        base_ = r.at("e").get<uint64_t>();
        lastEvent_ = std::max(lastEvent_, base_);
        lastTicket_ = std::max(lastTicket_, r.at("t").get<uint64_t>());
        for (auto& [key, st] : stations_) {
            st.events.clear();
            st.replayFrom = base_;
        }
        return;
    }
    const uint64_t e = r.at("e").get<uint64_t>();
    StationState& st = state(keyOf(r.at("st").get<std::string>()));
    // Counted before the ticket is looked up: a change to a ticket no longer held is dropped
    // below, but its number stays used.
    lastEvent_ = std::max(lastEvent_, e);
    const uint64_t id = r.at("id").get<uint64_t>();
    std::string data;
    if (kind == "ticket") {
        Ticket t;
        t.id = id;
        t.json = r.at("t").get<std::string>();
        t.createdMs = r.at("c").get<int64_t>();
        t.event = e;
        // "feito" and "fe" are written only by stateRecords, for done tickets. A ticket record
        // from show or toPasses has neither and comes in open.
        t.doneMs = r.value("feito", int64_t{0});
        t.doneEvent = r.value("fe", uint64_t{0});
        t.key = r.at("key").get<std::string>();
        // Done tickets count too, so that show does not bring one back when the queue offers it
        // again.
        shownKeys_.insert(t.key);
        lastTicket_ = std::max(lastTicket_, id);
        data = t.json;
        // An id already held is replaced. A pass's card that gains a part is written again whole
        // under its own id and relies on this.
        st.tickets[id] = std::move(t);
    } else if (kind == "pronto") {
        auto it = st.tickets.find(id);
        if (it == st.tickets.end()) return;
        it->second.doneMs = r.at("em").get<int64_t>();
        it->second.doneEvent = e;
        data = toJsonText(Json{{"id", id}});
    } else if (kind == "volta") {
        auto it = st.tickets.find(id);
        if (it == st.tickets.end()) return;
        it->second.doneMs = 0;
        it->second.doneEvent = 0;
        // A recalled ticket is sent whole, while "pronto" and "item" send only what identifies the
        // change.
        data = it->second.json;
    } else if (kind == "item") {
        auto it = st.tickets.find(id);
        if (it == st.tickets.end()) return;
        const size_t linha = r.at("l").get<size_t>();
        const bool done = r.at("f").get<bool>();
        if (!setLine(it->second.json, linha, done)) return;
        data = toJsonText(Json{{"id", id}, {"linha", linha}, {"feito", done}});
    } else {
        throw AppError("registro desconhecido");
    }
    // Events folded into a rewrite (at or below the base) cannot be replayed.
    if (replay && e > base_) {
        st.events.push_back({e, std::make_shared<const std::string>(eventText(e, kind, data))});
        if (st.events.size() > kReplayEvents) {
            // The number of the event dropped becomes the lowest one to resume from. With event 40
            // dropped, a screen that saw 40 needs 41 onwards and still gets them; one that saw 39
            // starts over.
            st.replayFrom = st.events.front().id;
            st.events.pop_front();
        }
    }
}

// The state alone, as records: where the events stand, then every kept ticket.
std::string KitchenScreens::stateRecords() const {
    // The base comes first, so that reading back clears the replay lists and then finds the
    // tickets' own event numbers at or below it, which keeps them out of the lists. Crossed lines
    // need no records of their own, as they are already in each ticket's JSON.
    std::string out =
        record(lastEvent_, toJsonText(Json{{"k", "base"}, {"e", lastEvent_}, {"t", lastTicket_}}));
    for (const auto& [key, st] : stations_)
        for (const auto& [id, t] : st.tickets) {
            Json j{{"k", "ticket"}, {"e", t.event},     {"st", key},
                   {"id", id},      {"c", t.createdMs}, {"t", t.json}};
            // Both are kept: prune goes by the time, recall by the event number.
            if (t.doneMs) {
                j["feito"] = t.doneMs;
                j["fe"] = t.doneEvent;
            }
            j["key"] = t.key;
            out += record(t.event, toJsonText(j));
        }
    return out;
}

// Rewrites the file as the state alone once the log holds that to be worth it. liveBytes_ is exact
// after a rewrite and grows as tickets are added, so in between it is an estimate. The pruning
// here erases tickets: callers must not use a pointer or reference to one after this call.
void KitchenScreens::compactIfWorth(std::unique_lock<std::mutex>& lock) {
    if (!records_.worthRewriting(liveBytes_)) return;
    prune(nowMs());
    std::string state = stateRecords();
    if (!records_.compact(state, lock)) return;  // logged; the file goes on as it is
    liveBytes_ = state.size();
    // The events so far are folded into the state: a screen behind them starts over.
    base_ = lastEvent_;
    for (auto& [key, st] : stations_) {
        st.events.clear();
        st.replayFrom = base_;
    }
}

// Forgets done tickets older than kKeepDone.
void KitchenScreens::prune(int64_t now) {
    // Open tickets have doneMs 0 and stay, however old. shownKeys_ is left alone, so a ticket
    // forgotten here is still known as shown.
    const int64_t limit =
        now - std::chrono::duration_cast<std::chrono::milliseconds>(kKeepDone).count();
    for (auto& [key, st] : stations_)
        std::erase_if(st.tickets, [&](const auto& kv) {
            return kv.second.doneMs != 0 && kv.second.doneMs < limit;
        });
}

// Adds an event to the station's replay list and hands it to its screens; the ticket itself must
// have been changed before. The text is built once and shared by the list and the streams. Streams
// are held weakly, so one whose connection has ended is dropped here, and a station left with at
// least one counts as seen now.
void KitchenScreens::publish(StationState& st, uint64_t id, const std::string& type,
                             const std::string& data) {
    auto text = std::make_shared<const std::string>(eventText(id, type, data));
    st.events.push_back({id, text});
    if (st.events.size() > kReplayEvents) {
        st.replayFrom = st.events.front().id;
        st.events.pop_front();
    }
    std::erase_if(st.streams, [&text](const std::weak_ptr<ScreenStream>& w) {
        auto s = w.lock();
        if (!s) return true;
        s->push(text);
        return false;
    });
    if (!st.streams.empty()) st.seenMs = nowMs();
}

void KitchenScreens::show(uint64_t seq, const KitchenTicket& ticket) {
    // The settings are read before mutex_ is taken. The break keeps a station with two matching
    // sources from getting the ticket twice.
    std::vector<std::string> targets;
    if (services_.stations)
        for (const auto& station : services_.stations())
            for (const auto& source : station.sources)
                if (equalsNoCase(source, ticket.printer)) {
                    targets.push_back(keyOf(station.name));
                    break;
                }
    // A paper copy: the station shows the ticket it copies.
    if (targets.empty() || !ticket.unwatched.empty()) return;
    std::string key = showKey(seq, ticket.createdMs, ticket.printer);
    std::unique_lock lock(mutex_);
    closeExpired(nowMs());
    if (shownKeys_.count(key)) return;  // kept before a restart
    // One write for all its stations: kept on all of them, or (on failure) on none.
    std::vector<std::pair<std::string, Ticket>> made;
    std::string records;
    // Numbers are drawn on copies and stored only after the append, so a failed write leaves
    // counters and tickets as they were. With the last ticket 7 and the last event 20, two
    // stations get tickets 8 and 9 with events 21 and 22.
    uint64_t id = lastTicket_, event = lastEvent_;
    for (const auto& target : targets) {
        Ticket t;
        t.id = ++id;
        t.json = printedMark(ticketJson(t.id, ticket), ticket, target);
        t.createdMs = ticket.createdMs;
        t.event = ++event;
        t.key = key;
        records += record(t.event, toJsonText(Json{{"k", "ticket"},
                                                   {"e", t.event},
                                                   {"st", target},
                                                   {"id", t.id},
                                                   {"c", t.createdMs},
                                                   {"t", t.json},
                                                   {"key", key}}));
        made.emplace_back(target, std::move(t));
    }
    // In the system's cache on return: a crash or kill of the process loses nothing.
    records_.append(records);
    liveBytes_ += records.size();
    // Must be set before the loop: toPasses draws its own numbers from lastTicket_ and lastEvent_
    // and would otherwise give out those of the tickets just written.
    lastTicket_ = id;
    lastEvent_ = event;
    for (auto& [target, t] : made) {
        StationState& st = state(target);
        // The event number and the text are taken out first, because the ticket is moved into the
        // station's map next.
        uint64_t e = t.event;
        std::string data = t.json;
        Ticket& kept = st.tickets[t.id] = std::move(t);
        publish(st, e, "ticket", data);
        toPasses(target, kept);
    }
    shownKeys_.insert(key);
    compactIfWorth(lock);
}

// Goes by the settings alone: a queue counts as shown even while no screen of the station is
// connected.
bool KitchenScreens::shows(const std::string& queue) {
    if (!services_.stations) return false;
    for (const auto& station : services_.stations())
        for (const auto& source : station.sources)
            if (equalsNoCase(source, queue)) return true;
    return false;
}

// Answers the name as the settings spell it, whatever the case asked with. Stations are searched
// before passes.
std::optional<std::string> KitchenScreens::station(const std::string& name) const {
    if (!services_.stations) return std::nullopt;
    for (const auto& s : services_.stations())
        if (equalsNoCase(s.name, name)) return s.name;
    for (const auto& p : passes())
        if (equalsNoCase(p.name, name)) return p.name;
    return std::nullopt;
}

std::string KitchenScreens::snapshot(const StationState& st) const {
    std::vector<const Ticket*> open;
    // Done tickets are left out. The rest go oldest first, and tickets of the same millisecond in
    // the order of their ids.
    for (const auto& [id, t] : st.tickets)
        if (!t.doneMs) open.push_back(&t);
    std::sort(open.begin(), open.end(), [](const Ticket* a, const Ticket* b) {
        return a->createdMs != b->createdMs ? a->createdMs < b->createdMs : a->id < b->id;
    });
    std::string out;
    // Each event carries lastEvent_, not the ticket's own number. If a ticket came as event 5 and
    // 90 is the last, a screen that got this snapshot resumes after 90 instead of receiving 6 to
    // 90 on top of it.
    for (const Ticket* t : open) out += eventText(lastEvent_, "ticket", t->json);
    // Without any ticket the screen still learns where it stands.
    if (open.empty()) out += "id: " + std::to_string(lastEvent_) + "\n\n";
    return out;
}

void KitchenScreens::subscribe(const std::string& station, std::optional<uint64_t> lastEvent,
                               const std::shared_ptr<ScreenStream>& stream) {
    std::vector<Station> settings =
        services_.stations ? services_.stations() : std::vector<Station>{};
    // Held from the choice of the text until the stream is registered, so that no event can fall
    // between what is sent here and the first one published to the stream.
    std::lock_guard lock(mutex_);
    StationState& st = state(keyOf(station));
    std::string text;
    if (!lastEvent) {
        text = snapshot(st);
    } else if (*lastEvent >= st.replayFrom && *lastEvent <= lastEvent_) {
        // A screen that is up to date gets no text, and nothing is pushed. A number above
        // lastEvent_ does not come this way but starts over below, since this file has not given
        // it out.
        for (const auto& e : st.events)
            if (e.id > *lastEvent) text += *e.text;
    } else {
        // Too old to replay (or from another life of the file): the screen starts over.
        text = "event: substituir\ndata: {}\n\n" + snapshot(st);
    }
    if (!text.empty()) stream->push(std::make_shared<const std::string>(std::move(text)));
    std::erase_if(st.streams, [](const std::weak_ptr<ScreenStream>& w) { return w.expired(); });
    st.streams.push_back(stream);
    st.seenMs = nowMs();
    // Ends the paper copies as soon as a screen is back, without waiting for the watching thread.
    // A pass is not among these settings and has no paper.
    for (const auto& s : settings)
        if (keyOf(s.name) == keyOf(station)) paperNow(st, s, nowMs());  // watched again
}

// False for an unknown station, an unknown ticket or one already done, so a second tap on the same
// card changes nothing.
bool KitchenScreens::bump(const std::string& station, uint64_t id) {
    std::unique_lock lock(mutex_);
    std::string key = keyOf(station);
    auto sit = stations_.find(key);
    if (sit == stations_.end()) return false;
    auto it = sit->second.tickets.find(id);
    if (it == sit->second.tickets.end() || it->second.doneMs) return false;
    const int64_t now = nowMs();
    close(sit->second, key, it->second, now);
    // Only the speed figure is covered by the try. A failed append inside close goes to the
    // caller, with the ticket still open.
    try {
        speed_->record(key, id, it->second.createdMs, now);
    } catch (const std::exception& e) {
        // The bump stands; only its figure is missing.
        if (services_.log) services_.log(e.what());
    }
    compactIfWorth(lock);
    return true;
}

// Marks a ticket done, for a bump, an expiry or a last line crossed. The append comes first: if it
// throws, neither lastEvent_ nor the ticket has changed. The passes come last, because
// passPartChanged reads doneMs to tell whether the station's part is finished.
void KitchenScreens::close(StationState& st, const std::string& key, Ticket& t, int64_t now) {
    uint64_t e = lastEvent_ + 1;
    records_.append(record(
        e, toJsonText(Json{{"k", "pronto"}, {"e", e}, {"st", key}, {"id", t.id}, {"em", now}})));
    lastEvent_ = e;
    t.doneMs = now;
    t.doneEvent = e;
    publish(st, e, "pronto", toJsonText(Json{{"id", t.id}}));
    passPartChanged(key, t.id);
}

// A station nobody bumps must not keep its tickets open for ever.
void KitchenScreens::closeExpired(int64_t now) {
    int hours = services_.expireHours ? services_.expireHours() : 12;
    // Counted in 64 bits, since 32 would overflow from 597 hours on. With the default of 12 hours,
    // tickets created more than 43,200,000 ms ago are closed.
    const int64_t limit = now - int64_t{hours} * 3600 * 1000;
    for (auto& [key, st] : stations_) {
        size_t closed = 0;
        for (auto& [id, t] : st.tickets)
            if (!t.doneMs && t.createdMs < limit) {
                // close may rewrite cards of passes during these loops, but it adds and removes
                // none, so the loops stay valid.
                close(st, key, t, now);
                ++closed;
            }
        if (closed && services_.log)
            services_.log("Tela " + key + ": " + std::to_string(closed) +
                          (closed == 1 ? " pedido aberto" : " pedidos abertos") + " há mais de " +
                          std::to_string(hours) + " h ([RESTAURANTE] TelaExpira) " +
                          (closed == 1 ? "fechado" : "fechados") + " automaticamente");
    }
}

std::optional<std::string> KitchenScreens::recall(const std::string& station) {
    std::unique_lock lock(mutex_);
    std::string key = keyOf(station);
    auto sit = stations_.find(key);
    if (sit == stations_.end()) return std::nullopt;
    Ticket* last = nullptr;
    // The latest is found by event number, since two tickets can be closed in the same millisecond
    // but never by the same event.
    for (auto& [id, t] : sit->second.tickets)
        if (t.doneMs && (!last || t.doneEvent > last->doneEvent)) last = &t;
    if (!last) return std::nullopt;
    uint64_t e = lastEvent_ + 1;
    records_.append(
        record(e, toJsonText(Json{{"k", "volta"}, {"e", e}, {"st", key}, {"id", last->id}})));
    lastEvent_ = e;
    last->doneMs = 0;
    last->doneEvent = 0;
    publish(sit->second, e, "volta", last->json);
    passPartChanged(key, last->id);
    std::string json = last->json;
    compactIfWorth(lock);  // may forget tickets done long ago, not this one
    return json;
}

// Gives an entry for each station in the settings, also for one that has had no ticket or screen
// yet; that one counts as unwatched since the server's start.
std::vector<KitchenScreens::StationStatus> KitchenScreens::status() const {
    std::vector<Station> stations =
        services_.stations ? services_.stations() : std::vector<Station>{};
    std::lock_guard lock(mutex_);
    std::vector<StationStatus> out;
    for (const auto& s : stations) {
        StationStatus x;
        x.name = s.name;
        x.sources = s.sources;
        x.fallback = s.fallback;
        x.unwatchedSinceMs = startedMs_;
        auto it = stations_.find(keyOf(s.name));
        if (it != stations_.end()) {
            for (const auto& w : it->second.streams)
                if (!w.expired()) ++x.screens;
            // Asking counts as seeing: with a screen connected the time is moved on, which later
            // decides when paper begins.
            if (x.screens > 0) it->second.seenMs = nowMs();
            x.lastSeenMs = it->second.seenMs;
            x.onPaper = it->second.onPaper;
            // Zero while a screen is connected. Otherwise it is the later of the last screen seen
            // and the server's start, the same point paperNow counts from.
            x.unwatchedSinceMs = x.screens ? 0 : std::max(it->second.seenMs, startedMs_);
            for (const auto& [id, t] : it->second.tickets) {
                if (t.doneMs) continue;
                ++x.open;
                if (!x.oldestMs || t.createdMs < x.oldestMs) x.oldestMs = t.createdMs;
            }
        }
        out.push_back(std::move(x));
    }
    return out;
}

std::vector<KitchenScreens::PassStatus> KitchenScreens::passStatus() const {
    std::lock_guard lock(mutex_);
    std::vector<PassStatus> out;
    for (const auto& p : passes()) {
        // The remaining fields keep their defaults for a pass that has had no card or screen yet.
        PassStatus x{p.name, p.names};
        auto it = stations_.find(p.key);
        if (it != stations_.end()) {
            for (const auto& w : it->second.streams)
                if (!w.expired()) ++x.screens;
            if (x.screens > 0) it->second.seenMs = nowMs();
            x.lastSeenMs = it->second.seenMs;
            for (const auto& [id, c] : it->second.tickets) {
                if (c.doneMs) continue;
                ++x.open;
                if (!x.oldestMs || c.createdMs < x.oldestMs) x.oldestMs = c.createdMs;
                // Ready to serve: every station that has a part of the order bumped it.
                const Json parts = Json::parse(c.json)["itens"];
                if (!parts.empty() && std::all_of(parts.begin(), parts.end(), [](const Json& part) {
                        return part.value("feito", false);
                    }))
                    ++x.ready;
            }
        }
        out.push_back(std::move(x));
    }
    return out;
}

// The same tickets in the same order as a snapshot, but as plain JSON without the event text. An
// unknown station gives an empty list.
std::vector<std::string> KitchenScreens::openTickets(const std::string& station) const {
    std::lock_guard lock(mutex_);
    std::vector<const Ticket*> open;
    auto it = stations_.find(keyOf(station));
    if (it != stations_.end())
        for (const auto& [id, t] : it->second.tickets)
            if (!t.doneMs) open.push_back(&t);
    std::sort(open.begin(), open.end(), [](const Ticket* a, const Ticket* b) {
        return a->createdMs != b->createdMs ? a->createdMs < b->createdMs : a->id < b->id;
    });
    std::vector<std::string> out;
    for (const Ticket* t : open) out.push_back(t->json);
    return out;
}

uint64_t KitchenScreens::lastEvent() const {
    std::lock_guard lock(mutex_);
    return lastEvent_;
}

namespace {

// Whether every line of a station's ticket is crossed out (one without lines never is;
// a pass's card leaves only when bumped at the pass).
bool allCrossed(const std::string& json) {
    // The stored text is parsed at each call, so the answer includes a line crossed just before. A
    // missing "itens" reads as null and counts as not crossed.
    Json t = Json::parse(json);
    const Json& itens = t["itens"];
    if (t.value("passe", false) || !itens.is_array() || itens.empty()) return false;
    return std::all_of(itens.begin(), itens.end(),
                       [](const Json& it) { return it.value("feito", false); });
}

bool holds(const Json& part, uint64_t id) {
    for (const auto& p : part["pedidos"])
        if (p.get<uint64_t>() == id) return true;
    return false;
}

}  // namespace

bool KitchenScreens::isPass(const std::string& name) const {
    for (const auto& p : passes())
        if (equalsNoCase(p.name, name)) return true;
    return false;
}

// Builds the passes anew from the settings at each call. It takes no lock, because toPasses and
// passStatus call it with mutex_ held and station without.
std::vector<KitchenScreens::Pass> KitchenScreens::passes() const {
    std::vector<Pass> out;
    std::vector<Station> listed = services_.passes ? services_.passes() : std::vector<Station>{};
    if (listed.empty()) return out;  // the usual case: nothing more to read
    std::vector<Station> stations =
        services_.stations ? services_.stations() : std::vector<Station>{};
    auto spelled = [&stations](const std::string& name) -> const std::string* {
        for (const auto& s : stations)
            if (equalsNoCase(s.name, name)) return &s.name;
        return nullptr;
    };
    for (const auto& p : listed) {
        if (spelled(p.name)) continue;  // a station of [TELAS] is that station, no pass
        Pass x{keyOf(p.name), p.name, {}, {}};
        for (const auto& f : p.sources) {
            const std::string* name = spelled(f);
            // follows and names are filled in step: toPasses finds a station's place in the first
            // and takes the spelling to show from the second. A followed name that is no station
            // keeps the spelling of the pass's own list.
            x.follows.push_back(keyOf(f));
            x.names.push_back(name ? *name : f);
        }
        out.push_back(std::move(x));
    }
    return out;
}

// Writes a "ticket" or "item" change, applies it and tells the screens. The JSON takes the same
// way through apply as at a restart, so both give the same state. It is applied with replay false
// because publish adds the event to the replay list; true would put it there twice.
void KitchenScreens::change(uint64_t e, const std::string& json) {
    std::string bytes = record(e, json);
    records_.append(bytes);
    apply(json, false);
    Json r = Json::parse(json);
    const std::string kind = r.at("k").get<std::string>();
    StationState& st = state(keyOf(r.at("st").get<std::string>()));
    const uint64_t id = r.at("id").get<uint64_t>();
    if (kind == "ticket") {
        // Only ticket records count here. A card written again counts in full each time, until the
        // next rewrite measures the state exactly.
        liveBytes_ += bytes.size();
        publish(st, e, "ticket", st.tickets.at(id).json);
    } else if (kind == "item") {
        publish(st, e, "item",
                toJsonText(Json{{"id", id}, {"linha", r.at("l")}, {"feito", r.at("f")}}));
    }
}

std::optional<bool> KitchenScreens::crossLine(const std::string& station, uint64_t id,
                                              size_t linha) {
    std::unique_lock lock(mutex_);
    const std::string key = keyOf(station);
    auto sit = stations_.find(key);
    // A pass's lines are not crossed by hand: passPartChanged sets them from the tickets of the
    // stations.
    if (sit == stations_.end() || isPass(station)) return std::nullopt;
    auto it = sit->second.tickets.find(id);
    if (it == sit->second.tickets.end() || it->second.doneMs) return std::nullopt;
    Json t = Json::parse(it->second.json);
    const Json& itens = t["itens"];
    if (!itens.is_array() || linha < 1 || linha > itens.size()) return std::nullopt;
    // Each call turns the line over, so a second tap takes the mark away again. The new state is
    // the answer.
    const bool done = !itens[linha - 1].value("feito", false);
    const uint64_t e = lastEvent_ + 1;
    change(e, toJsonText(Json{
                  {"k", "item"}, {"e", e}, {"st", key}, {"id", id}, {"l", linha}, {"f", done}}));
    // change has already updated the stored text that allCrossed reads. On a ticket of three lines
    // with two crossed, crossing the third writes "item" as event 31 and then "pronto" as event
    // 32.
    if (done && allCrossed(it->second.json)) close(sit->second, key, it->second, nowMs());
    compactIfWorth(lock);
    return done;
}

// A table's order is the tickets of one answer: the same table and creation time (the
// queue stamps all tickets of an order with the time of its answer). Its card's lines
// are the parts of the stations, in the pass's order; each part lists its tickets.
void KitchenScreens::toPasses(const std::string& station, const Ticket& t) {
    // Brings one station's ticket into the order's card at each pass that follows the station.
    // Repeating it for the same ticket changes nothing, which reconcile relies on.
    const std::vector<Pass> all = passes();
    if (all.empty()) return;
    Json tj = Json::parse(t.json);
    if (tj.value("passe", false)) return;
    // The key is what joins the tickets of an order: table 12 at 1721086200000 gives
    // "passe|12|1721086200000". It begins with a word and showKey's with a number, so the two
    // kinds cannot meet in shownKeys_.
    const std::string order =
        "passe|" + std::to_string(tj.value("mesa", 0)) + "|" + std::to_string(t.createdMs);
    Json lines = tj["itens"];
    for (auto& line : lines) line.erase("feito");  // the station's own, not followed here
    for (const auto& p : all) {
        auto f = std::find(p.follows.begin(), p.follows.end(), station);
        if (f == p.follows.end()) continue;
        const size_t at = static_cast<size_t>(f - p.follows.begin());
        StationState& ps = state(p.key);
        const Ticket* card = nullptr;
        bool there = false;
        // Done cards are searched for the ticket too, so that one already served is not put up
        // again. Only an open card can take a further part; if the order's card is done, a late
        // ticket starts a new one.
        for (const auto& [id, c] : ps.tickets) {
            if (c.key != order) continue;
            const Json held = Json::parse(c.json);
            for (const auto& part : held["itens"])
                if (keyOf(part.value("estacao", "")) == station && holds(part, t.id)) there = true;
            if (!c.doneMs) card = &c;
        }
        if (there) continue;
        // A new card takes the next ticket number; lastTicket_ itself moves when change applies
        // the record.
        Json j =
            card ? Json::parse(card->json)
                 : Json{{"id", lastTicket_ + 1}, {"mesa", tj["mesa"]},    {"garcom", tj["garcom"]},
                        {"hora", tj["hora"]},    {"criado", t.createdMs}, {"fila", p.name},
                        {"passe", true},         {"itens", Json::array()}};
        Json& parts = j["itens"];
        auto same = std::find_if(parts.begin(), parts.end(), [&](const Json& part) {
            return keyOf(part.value("estacao", "")) == station;
        });
        // A further ticket of a station already on the card joins its part. The part then stays
        // done only if it was done and this ticket is as well.
        if (same != parts.end()) {
            (*same)["pedidos"].push_back(t.id);
            for (const auto& line : lines) (*same)["itens"].push_back(line);
            (*same)["feito"] = (*same)["feito"].get<bool>() && t.doneMs != 0;
        } else {
            // Finds the first part that belongs behind this one. With follows bar, grill, fryer
            // and a card holding bar and fryer, grill has place 1 and goes before fryer, at 2. A
            // station no longer followed gets the place after the last, so its part stays behind.
            auto later = std::find_if(parts.begin(), parts.end(), [&](const Json& part) {
                auto g =
                    std::find(p.follows.begin(), p.follows.end(), keyOf(part.value("estacao", "")));
                return static_cast<size_t>(g - p.follows.begin()) > at;
            });
            parts.insert(later, Json{{"estacao", p.names[at]},
                                     {"pedidos", Json::array({t.id})},
                                     {"feito", t.doneMs != 0},
                                     {"itens", lines}});
        }
        const uint64_t e = lastEvent_ + 1;
        change(e, toJsonText(Json{{"k", "ticket"},
                                  {"e", e},
                                  {"st", p.key},
                                  {"id", j["id"]},
                                  {"c", t.createdMs},
                                  {"t", toJsonText(j)},
                                  {"key", order}}));
    }
}

// Called after a ticket of the station was closed or recalled: works out anew whether the
// station's part is done on each open card that holds the ticket, and writes an "item" change
// where that differs.
void KitchenScreens::passPartChanged(const std::string& station, uint64_t id) {
    auto sit = stations_.find(station);
    if (sit == stations_.end()) return;
    const StationState& own = sit->second;
    for (const auto& p : passes()) {
        if (std::find(p.follows.begin(), p.follows.end(), station) == p.follows.end()) continue;
        auto psit = stations_.find(p.key);
        if (psit == stations_.end()) continue;
        for (auto& [cid, c] : psit->second.tickets) {
            if (c.doneMs) continue;
            // A copy taken before the loop: change rewrites the card's text meanwhile, but the
            // parts being walked stay as they were read.
            const Json parts = Json::parse(c.json)["itens"];
            for (size_t i = 0; i < parts.size(); ++i) {
                if (keyOf(parts[i].value("estacao", "")) != station || !holds(parts[i], id))
                    continue;
                // Done when every ticket of the part is (one forgotten long ago is).
                bool done = true;
                // For a part with tickets 8 and 11, closing 8 alone changes nothing, closing 11 as
                // well marks the part done, and recalling 8 takes the mark away.
                for (const auto& pid : parts[i]["pedidos"]) {
                    auto t = own.tickets.find(pid.get<uint64_t>());
                    if (t != own.tickets.end() && !t->second.doneMs) done = false;
                }
                // No change, no event: closing one of several tickets would otherwise send the
                // screens the same mark again.
                if (done == parts[i].value("feito", false)) continue;
                const uint64_t e = lastEvent_ + 1;
                change(e, toJsonText(Json{{"k", "item"},
                                          {"e", e},
                                          {"st", p.key},
                                          {"id", cid},
                                          {"l", i + 1},
                                          {"f", done}}));
            }
        }
    }
}

// Mends at the start what a stop between two writes can leave behind: a ticket with its last line
// crossed but no "pronto", or a ticket that has not reached its pass. It also brings in open
// tickets for a pass added to the settings since.
void KitchenScreens::reconcile() {
    const int64_t now = nowMs();
    for (auto& [key, st] : stations_)
        for (auto& [id, t] : st.tickets)
            if (!t.doneMs && allCrossed(t.json)) close(st, key, t, now);
    if (passes().empty()) return;
    // The tickets are listed first because toPasses can add stations and cards, which must not
    // happen to the maps while they are being walked. Each is then looked up again by key and id.
    std::vector<std::pair<std::string, uint64_t>> kept;
    for (const auto& [key, st] : stations_)
        for (const auto& [id, t] : st.tickets) kept.emplace_back(key, id);
    for (const auto& [key, id] : kept) {
        const Ticket& t = stations_.at(key).tickets.at(id);
        // Only open tickets are brought to a card, while the part's mark is checked for done ones
        // too.
        if (!t.doneMs) toPasses(key, t);
        passPartChanged(key, id);
    }
}

// Paper when no screen is watching.

bool KitchenScreens::paperNow(StationState& st, const Station& station, int64_t now) {
    const bool connected = std::any_of(st.streams.begin(), st.streams.end(),
                                       [](const auto& w) { return !w.expired(); });
    if (connected) st.seenMs = now;
    // A server just started has seen no screen yet: it counts from its start.
    const int64_t since = std::max(st.seenMs, startedMs_);
    const int limit = services_.unwatchedSeconds ? services_.unwatchedSeconds() : 60;
    const bool paper = !connected && !station.fallback.empty() && limit > 0 &&
                       now - since >= int64_t{limit} * 1000;
    // A line is logged only when something changes: paper begins, moves to another queue or ends.
    // The state is stored after the text is made, because the last message names the queue used
    // until now.
    std::string line;
    if (paper && !st.onPaper)
        line = "Tela " + station.name + " sem conexão há " + std::to_string((now - since) / 1000) +
               " s ([RESTAURANTE] TelaSemConexao=" + std::to_string(limit) +
               "): pedidos novos impressos também em " + station.fallback;
    else if (paper && !equalsNoCase(st.paperQueue, station.fallback))
        line = "Tela " + station.name + " sem conexão: pedidos novos impressos agora em " +
               station.fallback;
    else if (!paper && st.onPaper)
        line = "Tela " + station.name +
               (connected ? " conectada de novo" : ": impressão de reserva desligada") +
               ": pedidos deixam de ser impressos em " + st.paperQueue;
    if (!line.empty() && services_.log) services_.log(line);
    st.onPaper = paper;
    st.paperQueue = paper ? station.fallback : std::string();
    return paper;
}

// Adds the paper copies to an order's tickets and notes in onPaper which stations they stand in
// for. This must come before show, whose printedMark reads onPaper to put "impresso" on the card.
void KitchenScreens::addPaperCopies(std::vector<KitchenTicket>& tickets) {
    if (!services_.stations || tickets.empty()) return;
    std::vector<Station> paper;
    {
        std::vector<Station> stations = services_.stations();
        std::lock_guard lock(mutex_);
        const int64_t now = nowMs();
        for (auto& s : stations)
            if (!s.fallback.empty() && paperNow(state(keyOf(s.name)), s, now))
                paper.push_back(std::move(s));
    }
    // Fixed before the loop, so that the copies added at the end are not gone through themselves.
    const size_t count = tickets.size();
    for (size_t i = 0; i < count; ++i) {
        if (!tickets[i].unwatched.empty()) continue;
        std::vector<std::string> queues;  // one copy per queue, whatever the stations
        for (const auto& s : paper) {
            // Copied, not referred to: the push_back below may move the tickets in memory. The
            // loop goes by index for the same reason.
            const std::string queue = tickets[i].printer;
            // Printed there already, or shown elsewhere: no copy.
            if (!showsQueue(s, queue) || equalsNoCase(s.fallback, queue)) continue;
            // Noted before the test for a copy already made. If two unwatched stations show the
            // same queue and share a fallback, one copy is printed but both cards are marked.
            tickets[i].onPaper.push_back(s.name);
            if (std::any_of(queues.begin(), queues.end(),
                            [&](const std::string& q) { return equalsNoCase(q, s.fallback); }))
                continue;
            queues.push_back(s.fallback);
            // The copy is the original with another queue. A name in unwatched marks it as a copy,
            // which show passes over; onPaper is cleared because it belongs to the original.
            KitchenTicket copy = tickets[i];
            copy.printer = s.fallback;
            copy.unwatched = s.name;
            copy.onPaper.clear();
            tickets.push_back(std::move(copy));
        }
    }
}

// Looks at each station about once a second, so that seenMs stays current while a screen is
// connected and the log tells of a lost one even when no ticket comes. The lock is released while
// the settings are read; if stopping_ is set meanwhile, the wait ends at once.
void KitchenScreens::watchScreens() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        std::vector<Station> stations =
            services_.stations ? services_.stations() : std::vector<Station>{};
        lock.lock();
        const int64_t now = nowMs();
        for (const auto& s : stations) paperNow(state(keyOf(s.name)), s, now);
        watchWake_.wait_for(lock, kWatchEvery, [this] { return stopping_; });
    }
}

// The callbacks are matched to the services by position, and two of them answer a list of stations
// and two a number, so a swap would still compile. They read the settings at each call, which lets
// changes take effect without a restart. They hold dtm by reference, so it must outlive the
// screens.
std::unique_ptr<KitchenScreens> startScreens(const std::filesystem::path& folder,
                                             TdtmConexao& dtm) {
    return std::make_unique<KitchenScreens>(
        folder,
        KitchenScreens::Services{[&dtm] { return dtm.config().Telas(); },
                                 [&dtm](const std::string& m) { dtm.GravarLog(m); },
                                 [&dtm] { return dtm.config().Restaurante().TelaExpira(); },
                                 [&dtm] { return dtm.config().TelasPasse(); },
                                 [&dtm] { return dtm.config().Restaurante().TelaSemConexao(); }});
}

}  // namespace tms
