#pragma once
// The kitchen screens: per station of [TELAS], the tickets it shows, open until a cook
// bumps them, and the live event streams of its screens. The station's state is the
// truth and lives on disk (a record log beside the ticket journal, one record per
// change, see tickets/RecordLog.h); streams only mirror it, and a screen that reconnects resumes
// from the last event id it saw. Ticket and event ids only grow, across restarts too. A ticket on a
// screen is never dropped for its age: it stays until bumped. Done tickets are kept kKeepDone for
// recall, then forgotten. Safe to share between threads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/EventStream.h"
#include "base/Text.h"
#include "display/StationSpeed.h"
#include "settings/ConfigIni.h"
#include "tickets/Destination.h"
#include "tickets/RecordLog.h"

namespace tms {

// One screen's live stream: the HTTP host's event stream.
using ScreenStream = EventStream;

class KitchenScreens : public TicketScreens {
  public:
    static constexpr std::chrono::hours kKeepDone{12};
    // Events kept per station for a screen that reconnects; one that missed more
    // gets "substituir" and every open ticket again.
    static constexpr size_t kReplayEvents = 1000;
    // The file is rewritten with the state alone when the record log's rule says it pays.

    struct Services {
        // The stations as the settings say now.
        std::function<std::vector<Station>()> stations;
        std::function<void(const std::string&)> log;
        // Hours after which an open ticket is closed by itself (TelaExpira; null: 12).
        std::function<int()> expireHours;
        // The passes ([TELAS_PASSE]): each one's name and the stations it follows.
        std::function<std::vector<Station>()> passes = {};
        // Seconds a station with a paper fallback may go without a connected screen
        // before its new tickets also print there (TelaSemConexao; null: 60; 0: never).
        std::function<int()> unwatchedSeconds = {};
    };

    // Opens (or creates) the screens' file in the folder and reads the state back (also
    // from a file of one checksummed line per change, as it was written before); a
    // damaged record is skipped with a log line. Throws FileError.
    KitchenScreens(const std::filesystem::path& folder, Services services);
    ~KitchenScreens() override;
    KitchenScreens(const KitchenScreens&) = delete;
    KitchenScreens& operator=(const KitchenScreens&) = delete;

    // TicketScreens.
    void show(uint64_t seq, const KitchenTicket& ticket) override;
    bool shows(const std::string& queue) override;
    void addPaperCopies(std::vector<KitchenTicket>& tickets) override;

    // The station's name as the settings spell it, matched without regard to case;
    // nothing when there is no such station.
    std::optional<std::string> station(const std::string& name) const;

    // Starts a screen's stream: under one lock, pushes what the screen lacks (with
    // `lastEvent`: the events after it, or "substituir" and every open ticket when
    // they are no longer kept; without: every open ticket), then every later event
    // until the stream is gone (held weakly).
    void subscribe(const std::string& station, std::optional<uint64_t> lastEvent,
                   const std::shared_ptr<ScreenStream>& stream);
    // Bumps an open ticket of the station on all its screens. False when the station
    // has no such ticket open (already done, or unknown). Throws FileError.
    bool bump(const std::string& station, uint64_t id);
    // Brings back the station's last bumped ticket, with its original time; its JSON,
    // or nothing when none is left to recall. Throws FileError.
    std::optional<std::string> recall(const std::string& station);
    // Crosses out line `linha` (from 1, its place in the ticket's `itens`) of an open
    // ticket on all the station's screens, or brings it back when crossed; when every
    // line is crossed the ticket is bumped. The line's new state; nothing when the
    // station has no such ticket open or the ticket no such line, and on a pass (its
    // cards' parts follow their stations). Throws FileError.
    std::optional<bool> crossLine(const std::string& station, uint64_t id, size_t linha);
    // Whether the name is a pass's ([TELAS_PASSE], not also a station of [TELAS]).
    bool isPass(const std::string& name) const;

    struct StationStatus {
        std::string name;
        std::vector<std::string> sources;
        size_t screens = 0;            // streams connected now
        size_t open = 0;               // tickets not yet bumped
        int64_t oldestMs = 0;          // creation of the oldest open ticket, 0 none
        int64_t lastSeenMs = 0;        // a screen last seen connected (now while one is), 0 none
        std::string fallback;          // its paper fallback ([TELAS_RESERVA]), "" none
        bool onPaper = false;          // its new tickets print there now
        int64_t unwatchedSinceMs = 0;  // with no screen: since when (0 while one is connected)
    };
    std::vector<StationStatus> status() const;
    // A pass ([TELAS_PASSE]) now: the stations it follows, its screens and its cards.
    struct PassStatus {
        std::string name;
        std::vector<std::string> follows;  // as the settings spell them
        size_t screens = 0;                // streams connected now
        size_t open = 0;                   // cards not yet cleared at the pass
        size_t ready = 0;                  // of those, every station's part bumped
        int64_t oldestMs = 0;              // creation of the oldest open card, 0 none
        int64_t lastSeenMs = 0;            // a screen last seen connected, 0 none
    };
    std::vector<PassStatus> passStatus() const;
    // The JSON of the station's open tickets, oldest first (tests, documentation).
    std::vector<std::string> openTickets(const std::string& station) const;
    const std::filesystem::path& file() const { return records_.file(); }
    // The last event id given.
    uint64_t lastEvent() const;
    // How fast each station bumps its tickets (kept beside the state).
    const StationSpeed& speed() const { return *speed_; }

    // The `ticket` event's JSON of a kitchen ticket (id: the screen's ticket number).
    static std::string ticketJson(uint64_t id, const KitchenTicket& ticket);
    // The record bytes of a change of the state (exposed for tests that write the file).
    static std::string record(uint64_t event, const std::string& json);

  private:
    struct Ticket {
        uint64_t id = 0;
        std::string json;  // the `ticket` event's data
        int64_t createdMs = 0;
        uint64_t event = 0;      // the event that brought it
        int64_t doneMs = 0;      // 0: open
        uint64_t doneEvent = 0;  // the `pronto` event (order of the bumps)
        std::string key;         // journal number, creation time and queue it came with
    };
    struct Event {
        uint64_t id;
        std::shared_ptr<const std::string> text;
    };
    struct StationState {
        std::map<uint64_t, Ticket> tickets;  // by id
        std::deque<Event> events;            // the last ones, for reconnects
        uint64_t replayFrom = 0;             // events after this id are all in `events`
        std::vector<std::weak_ptr<ScreenStream>> streams;
        mutable int64_t seenMs = 0;  // when a stream was last found connected, 0 never
        bool onPaper = false;        // its new tickets also print (logged when it changed)
        std::string paperQueue;      // where, while onPaper
    };
    StationState& state(const std::string& key);
    std::string keyOf(const std::string& station) const { return lowerAscii(station); }
    void apply(const std::string& change, bool replay);
    std::string stateRecords() const;
    // Rewrites the file with the state alone when that pays. With mutex_ held.
    void compactIfWorth(std::unique_lock<std::mutex>& lock);
    // Records the event and sends it to the station's screens. With mutex_ held.
    void publish(StationState& st, uint64_t id, const std::string& type, const std::string& data);
    std::string snapshot(const StationState& st) const;
    void prune(int64_t nowMs);
    // Closes, as a bump does, the tickets open longer than expireHours, and logs it.
    // With mutex_ held. Throws FileError.
    void closeExpired(int64_t nowMs);
    void close(StationState& st, const std::string& key, Ticket& t, int64_t nowMs);
    // Paper when no screen is watching: whether the station's new tickets print now
    // (a fallback queue, no screen connected for unwatchedSeconds); logs each change.
    // With mutex_ held.
    bool paperNow(StationState& st, const Station& station, int64_t nowMs);
    // Every second: notices screens gone and stations that start printing.
    void watchScreens();

    // Line states and passes (with mutex_ held; they throw FileError).
    // The passes as the settings say now, by lower-case name: the lower-case names of
    // the stations each follows, in its order, and the station names as spelled.
    struct Pass {
        std::string key, name;
        std::vector<std::string> follows, names;
    };
    std::vector<Pass> passes() const;
    // Writes one change (its event id and JSON), applies it and sends its event.
    void change(uint64_t event, const std::string& json);
    // Puts the station's ticket on every pass that follows the station: its part on the
    // open card of its order, a new card when there is none.
    void toPasses(const std::string& station, const Ticket& t);
    // Brings the station's part that holds the ticket up to date on every open pass card
    // (bumped, recalled).
    void passPartChanged(const std::string& station, uint64_t id);
    // At opening: what a crash between two writes left behind (a ticket whose lines are
    // all crossed, a pass card that lacks a part or its state).
    void reconcile();

    Services services_;
    mutable std::mutex mutex_;
    std::map<std::string, StationState> stations_;  // by lower-case name
    std::set<std::string>
        shownKeys_;  // journal number, creation time and queue of each kept ticket
    uint64_t lastEvent_ = 0, lastTicket_ = 0;
    uint64_t base_ = 0;        // events up to here were folded into the state by a rewrite
    uint64_t liveBytes_ = 0;   // what the state's own records take in the file
    const int64_t startedMs_;  // when the screens started
    // After the members that reading it fills.
    RecordLog records_;
    std::unique_ptr<StationSpeed> speed_;
    std::condition_variable watchWake_;
    bool stopping_ = false;
    std::thread watcher_;  // last: it starts once everything else is ready
};

class TdtmConexao;
// The screens of the settings of `dtm` ([TELAS]), their file in `folder` (beside the
// ticket journal), their log lines in its log. Throws FileError.
std::unique_ptr<KitchenScreens> startScreens(const std::filesystem::path& folder, TdtmConexao& dtm);

}  // namespace tms
