#include "display/KitchenScreens.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/DateTime.h"
#include "base/Errors.h"
#include "base/Text.h"
#include "data/datamodule_conexao.h"
#include "model/ObjectDocument.h"

namespace tms {

namespace {

const char* const kFileName = "TelasCozinha.log";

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

uint32_t checksum(const std::string& s) {
    return static_cast<uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string eventText(uint64_t id, const std::string& type, const std::string& data) {
    std::string s;
    s.reserve(data.size() + type.size() + 40);
    if (id) s += "id: " + std::to_string(id) + "\n";
    s += "event: " + type + "\ndata: " + data + "\n\n";
    return s;
}

std::string showKey(uint64_t seq, int64_t createdMs, const std::string& queue) {
    return std::to_string(seq) + "|" + std::to_string(createdMs) + "|" + lowerAscii(queue);
}

}  // namespace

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
                             {"observacao", line.obs}});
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

KitchenScreens::KitchenScreens(const std::filesystem::path& folder, Services services)
    : services_(std::move(services)), path_(folder / kFileName) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // A file read whole and clean goes on as it is, so a screen that reconnects after
    // a restart still resumes from its last event; else it is rewritten first (a line
    // cut short must not be continued).
    bool clean = load();
    prune(nowMs());
    if (!clean || lines_ > kRewriteAfter) {
        rewrite();
    } else {
        file_ = std::fopen(path_.string().c_str(), "ab");
        if (!file_)
            throw FileError("Não foi possível abrir " + path_.string() + ": " +
                            std::strerror(errno));
    }
    std::lock_guard lock(mutex_);
    closeExpired(nowMs());
}

KitchenScreens::~KitchenScreens() {
    if (file_) std::fclose(file_);
}

KitchenScreens::StationState& KitchenScreens::state(const std::string& key) {
    auto [it, added] = stations_.try_emplace(key);
    if (added) it->second.replayFrom = base_;
    return it->second;
}

bool KitchenScreens::load() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return false;
    std::string line;
    size_t damaged = 0;
    bool whole = true;
    while (std::getline(in, line)) {
        whole = !in.eof();  // the last line has its end
        ++lines_;
        if (line.empty()) continue;
        // "crc32-hex json": a line cut short by a crash, or damaged, is skipped.
        size_t space = line.find(' ');
        bool ok = space == 8;
        std::string json = ok ? line.substr(9) : std::string();
        if (ok) {
            const std::string hex = line.substr(0, 8);  // outlives `end`, which points into it
            char* end = nullptr;
            unsigned long crc = std::strtoul(hex.c_str(), &end, 16);
            ok = end && *end == '\0' && crc == checksum(json);
        }
        if (ok) {
            try {
                apply(json, true);
                continue;
            } catch (const std::exception&) {
            }
        }
        ++damaged;
    }
    if (damaged && services_.log)
        services_.log("Telas da cozinha: " + std::to_string(damaged) +
                      " linha(s) danificada(s) ignorada(s) em " + path_.string());
    return damaged == 0 && whole;
}

// Applies one line of the file to the state. replay: read back at opening (the
// events go to the replay lists, nothing is sent).
void KitchenScreens::apply(const std::string& line, bool replay) {
    Json r = Json::parse(line);
    const std::string kind = r.at("k").get<std::string>();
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
    lastEvent_ = std::max(lastEvent_, e);
    const uint64_t id = r.at("id").get<uint64_t>();
    std::string data;
    if (kind == "ticket") {
        Ticket t;
        t.id = id;
        t.json = r.at("t").get<std::string>();
        t.createdMs = r.at("c").get<int64_t>();
        t.event = e;
        t.doneMs = r.value("feito", int64_t{0});
        t.doneEvent = r.value("fe", uint64_t{0});
        t.key = r.at("key").get<std::string>();
        shownKeys_.insert(t.key);
        lastTicket_ = std::max(lastTicket_, id);
        data = t.json;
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
        data = it->second.json;
    } else {
        throw AppError("registro desconhecido");
    }
    // Events folded into a rewrite (at or below the base) cannot be replayed.
    if (replay && e > base_) {
        st.events.push_back({e, std::make_shared<const std::string>(eventText(e, kind, data))});
        if (st.events.size() > kReplayEvents) {
            st.replayFrom = st.events.front().id;
            st.events.pop_front();
        }
    }
}

std::string KitchenScreens::line(const std::string& json) {
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x ", checksum(json));
    return crc + json + "\n";
}

void KitchenScreens::append(const std::string& json) {
    write(line(json), 1);
}

void KitchenScreens::write(const std::string& lines, size_t count) {
    // In the system's cache on return: a crash or kill of the process loses nothing.
    if (!file_ || std::fwrite(lines.data(), 1, lines.size(), file_) != lines.size() ||
        std::fflush(file_) != 0)
        throw FileError("Não foi possível gravar " + path_.string() + ": " + std::strerror(errno));
    lines_ += count;
}

// Writes the state alone to a new file and puts it in place of the old one.
void KitchenScreens::rewrite() {
    std::filesystem::path tmp = path_;
    tmp += ".novo";
    std::string out;
    auto line = [&out](const Json& j) {
        std::string json = toJsonText(j);
        char crc[16];
        std::snprintf(crc, sizeof crc, "%08x ", checksum(json));
        out += crc + json + "\n";
    };
    line(Json{{"k", "base"}, {"e", lastEvent_}, {"t", lastTicket_}});
    for (const auto& [key, st] : stations_)
        for (const auto& [id, t] : st.tickets) {
            Json j{{"k", "ticket"}, {"e", t.event},     {"st", key},
                   {"id", id},      {"c", t.createdMs}, {"t", t.json}};
            if (t.doneMs) {
                j["feito"] = t.doneMs;
                j["fe"] = t.doneEvent;
            }
            j["key"] = t.key;
            line(j);
        }
    {
        std::FILE* f = std::fopen(tmp.string().c_str(), "wb");
        if (!f)
            throw FileError("Não foi possível gravar " + tmp.string() + ": " +
                            std::strerror(errno));
        bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
        ok = std::fflush(f) == 0 && ok;
        std::fclose(f);
        if (!ok) throw FileError("Não foi possível gravar " + tmp.string());
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path_, ec);
    if (ec) throw FileError("Não foi possível gravar " + path_.string() + ": " + ec.message());
    if (file_) std::fclose(file_);
    file_ = std::fopen(path_.string().c_str(), "ab");
    if (!file_)
        throw FileError("Não foi possível abrir " + path_.string() + ": " + std::strerror(errno));
    base_ = lastEvent_;
    for (auto& [key, st] : stations_) {
        st.events.clear();
        st.replayFrom = base_;
    }
    lines_ = 0;
}

// Forgets done tickets older than kKeepDone.
void KitchenScreens::prune(int64_t now) {
    const int64_t limit =
        now - std::chrono::duration_cast<std::chrono::milliseconds>(kKeepDone).count();
    for (auto& [key, st] : stations_)
        std::erase_if(st.tickets, [&](const auto& kv) {
            return kv.second.doneMs != 0 && kv.second.doneMs < limit;
        });
}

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
}

void KitchenScreens::show(uint64_t seq, const KitchenTicket& ticket) {
    std::vector<std::string> targets;
    if (services_.stations)
        for (const auto& station : services_.stations())
            for (const auto& source : station.sources)
                if (equalsNoCase(source, ticket.printer)) {
                    targets.push_back(keyOf(station.name));
                    break;
                }
    if (targets.empty()) return;
    std::string key = showKey(seq, ticket.createdMs, ticket.printer);
    std::lock_guard lock(mutex_);
    closeExpired(nowMs());
    if (shownKeys_.count(key)) return;  // kept before a restart
    // One write for all its stations: kept on all of them, or (on failure) on none.
    std::vector<std::pair<std::string, Ticket>> made;
    std::string records;
    uint64_t id = lastTicket_, event = lastEvent_;
    for (const auto& target : targets) {
        Ticket t;
        t.id = ++id;
        t.json = ticketJson(t.id, ticket);
        t.createdMs = ticket.createdMs;
        t.event = ++event;
        t.key = key;
        records += line(toJsonText(Json{{"k", "ticket"},
                                        {"e", t.event},
                                        {"st", target},
                                        {"id", t.id},
                                        {"c", t.createdMs},
                                        {"t", t.json},
                                        {"key", key}}));
        made.emplace_back(target, std::move(t));
    }
    write(records, made.size());
    lastTicket_ = id;
    lastEvent_ = event;
    for (auto& [target, t] : made) {
        StationState& st = state(target);
        uint64_t e = t.event;
        std::string data = t.json;
        st.tickets[t.id] = std::move(t);
        publish(st, e, "ticket", data);
    }
    shownKeys_.insert(key);
    if (lines_ > kRewriteAfter) {
        prune(nowMs());
        rewrite();
    }
}

bool KitchenScreens::onlyShown(const std::string& queue) {
    std::string key = lowerAscii(queue);
    bool ofStation = false;
    if (services_.stations)
        for (const auto& station : services_.stations())
            for (const auto& source : station.sources)
                if (equalsNoCase(source, queue)) ofStation = true;
    if (!ofStation) return false;
    if (!services_.spooler) return true;
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(askedMutex_);
        auto it = asked_.find(key);
        if (it != asked_.end() && now - it->second.at < kAskSpoolerEvery) return it->second.only;
    }
    bool only;
    try {
        only = !services_.spooler->queueState(queue).exists;
    } catch (const std::exception&) {
        return false;  // the spooler does not answer: cannot tell now
    }
    std::lock_guard lock(askedMutex_);
    asked_[key] = {only, now};
    return only;
}

std::optional<std::string> KitchenScreens::station(const std::string& name) const {
    if (!services_.stations) return std::nullopt;
    for (const auto& s : services_.stations())
        if (equalsNoCase(s.name, name)) return s.name;
    return std::nullopt;
}

std::string KitchenScreens::snapshot(const StationState& st) const {
    std::vector<const Ticket*> open;
    for (const auto& [id, t] : st.tickets)
        if (!t.doneMs) open.push_back(&t);
    std::sort(open.begin(), open.end(), [](const Ticket* a, const Ticket* b) {
        return a->createdMs != b->createdMs ? a->createdMs < b->createdMs : a->id < b->id;
    });
    std::string out;
    for (const Ticket* t : open) out += eventText(lastEvent_, "ticket", t->json);
    // Without any ticket the screen still learns where it stands.
    if (open.empty()) out += "id: " + std::to_string(lastEvent_) + "\n\n";
    return out;
}

void KitchenScreens::subscribe(const std::string& station, std::optional<uint64_t> lastEvent,
                               const std::shared_ptr<ScreenStream>& stream) {
    std::lock_guard lock(mutex_);
    StationState& st = state(keyOf(station));
    std::string text;
    if (!lastEvent) {
        text = snapshot(st);
    } else if (*lastEvent >= st.replayFrom && *lastEvent <= lastEvent_) {
        for (const auto& e : st.events)
            if (e.id > *lastEvent) text += *e.text;
    } else {
        // Too old to replay (or from another life of the file): the screen starts over.
        text = "event: substituir\ndata: {}\n\n" + snapshot(st);
    }
    if (!text.empty()) stream->push(std::make_shared<const std::string>(std::move(text)));
    std::erase_if(st.streams, [](const std::weak_ptr<ScreenStream>& w) { return w.expired(); });
    st.streams.push_back(stream);
}

bool KitchenScreens::bump(const std::string& station, uint64_t id) {
    std::lock_guard lock(mutex_);
    std::string key = keyOf(station);
    auto sit = stations_.find(key);
    if (sit == stations_.end()) return false;
    auto it = sit->second.tickets.find(id);
    if (it == sit->second.tickets.end() || it->second.doneMs) return false;
    close(sit->second, key, it->second, nowMs());
    return true;
}

void KitchenScreens::close(StationState& st, const std::string& key, Ticket& t, int64_t now) {
    uint64_t e = lastEvent_ + 1;
    append(toJsonText(Json{{"k", "pronto"}, {"e", e}, {"st", key}, {"id", t.id}, {"em", now}}));
    lastEvent_ = e;
    t.doneMs = now;
    t.doneEvent = e;
    publish(st, e, "pronto", toJsonText(Json{{"id", t.id}}));
}

// A station nobody bumps must not keep its tickets open for ever.
void KitchenScreens::closeExpired(int64_t now) {
    int hours = services_.expireHours ? services_.expireHours() : 12;
    const int64_t limit = now - int64_t{hours} * 3600 * 1000;
    for (auto& [key, st] : stations_) {
        size_t closed = 0;
        for (auto& [id, t] : st.tickets)
            if (!t.doneMs && t.createdMs < limit) {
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
    std::lock_guard lock(mutex_);
    std::string key = keyOf(station);
    auto sit = stations_.find(key);
    if (sit == stations_.end()) return std::nullopt;
    Ticket* last = nullptr;
    for (auto& [id, t] : sit->second.tickets)
        if (t.doneMs && (!last || t.doneEvent > last->doneEvent)) last = &t;
    if (!last) return std::nullopt;
    uint64_t e = lastEvent_ + 1;
    append(toJsonText(Json{{"k", "volta"}, {"e", e}, {"st", key}, {"id", last->id}}));
    lastEvent_ = e;
    last->doneMs = 0;
    last->doneEvent = 0;
    publish(sit->second, e, "volta", last->json);
    return last->json;
}

std::vector<KitchenScreens::StationStatus> KitchenScreens::status() const {
    std::vector<Station> stations =
        services_.stations ? services_.stations() : std::vector<Station>{};
    std::lock_guard lock(mutex_);
    std::vector<StationStatus> out;
    for (const auto& s : stations) {
        StationStatus x;
        x.name = s.name;
        x.sources = s.sources;
        auto it = stations_.find(keyOf(s.name));
        if (it != stations_.end()) {
            for (const auto& w : it->second.streams)
                if (!w.expired()) ++x.screens;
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

std::unique_ptr<KitchenScreens> startScreens(const std::filesystem::path& folder, TdtmConexao& dtm,
                                             TicketDestination* spooler) {
    return std::make_unique<KitchenScreens>(
        folder,
        KitchenScreens::Services{[&dtm] { return dtm.config().Telas(); }, spooler,
                                 [&dtm](const std::string& m) { dtm.GravarLog(m); },
                                 [&dtm] { return dtm.config().Restaurante().TelaExpira(); }});
}

}  // namespace tms
