/*
 * Decides which client addresses may connect and how long an address with failing logins must
 * wait. The setting's text is parsed into ranges held as 16-byte IPv6 prefixes, so one bit
 * comparison serves both address families; admit and ruleText parse it again when it has changed.
 * The two halves of the guard keep separate state under separate mutexes: the list and the log of
 * refusals under one, the failed logins under the other. A caller asks retryAfter before testing
 * credentials, then reports the outcome with loginFailed or loginPassed, using the same peer text
 * each time.
 */
#include "service/NetworkGuard.h"

#include <algorithm>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "base/Text.h"

namespace tms {

namespace ip = boost::asio::ip;

namespace {

// Addresses remembered at most, for the refusal log and for the throttle: a flood from
// ever new addresses costs bounded memory.
constexpr size_t kMaxRemembered = 20000;
constexpr std::chrono::hours kRefusalLogInterval{1};

std::array<unsigned char, 16> mappedBytes(const ip::address& a) {
    if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
    return a.to_v6().to_bytes();
}

bool samePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b,
                unsigned bits) {
    unsigned whole = bits / 8;
    if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
    unsigned rest = bits % 8;
    // With 128 bits, whole is 16 and this return keeps a[16], past the end, from being read.
    if (rest == 0) return true;
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::string clientAddressText(const ip::address& a) {
    if (a.is_v6()) {
        ip::address_v6 v6 = a.to_v6();
        if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
        // The scope names a local interface; without this one host could appear under several
        // texts and be counted separately.
        v6.scope_id(0);
        return v6.to_string();
    }
    return a.to_string();
}

AllowList AllowList::defaults() {
    return parse(
        "127.0.0.0/8, ::1, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, "
        "fc00::/7, fe80::/10");
}

AllowList AllowList::parse(std::string_view text, std::vector<std::string>* rejected) {
    // Just blank text gives the defaults. Text with no usable entry, such as a lone comma, gives
    // an empty list, which allows nobody.
    if (trimView(text).empty()) return defaults();
    AllowList list;
    size_t start = 0;
    // After the last entry start is text.size() + 1, which ends the loop; a trailing comma yields
    // one more, empty entry, which is skipped.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string entry(trimView(text.substr(start, comma - start)));
        start = comma + 1;
        if (entry.empty()) continue;
        boost::system::error_code ec;
        Range r;
        size_t slash = entry.find('/');
        std::string addressPart = entry.substr(0, slash);
        ip::address a = ip::make_address(addressPart, ec);
        unsigned bits = a.is_v4() ? 32 : 128;
        if (!ec && slash != std::string::npos) {
            std::string_view n = std::string_view(entry).substr(slash + 1);
            auto v = parseInt32(std::string(n));
            if (!v || *v < 0 || static_cast<unsigned>(*v) > bits || n.empty() ||
                n.find_first_not_of("0123456789") != std::string_view::npos)
                ec = make_error_code(boost::system::errc::invalid_argument);
            else
                bits = static_cast<unsigned>(*v);
        }
        // A scope cannot be kept in the 16 bytes, so an entry such as fe80::1 with a scope is
        // rejected rather than widened to all interfaces.
        if (ec || (a.is_v6() && a.to_v6().scope_id() != 0)) {
            if (rejected) rejected->push_back(entry);
            continue;
        }
        r.bytes = mappedBytes(a);
        // An IPv4 /16 is stored as 112. IPv4 /0 becomes 96 and covers just IPv4, while ::/0 stays
        // 0 and matches both families.
        r.prefix = a.is_v4() ? 96 + bits : bits;
        list.ranges_.push_back(r);
    }
    return list;
}

bool AllowList::allows(const ip::address& a) const {
    auto bytes = mappedBytes(a);
    for (const auto& r : ranges_)
        if (samePrefix(bytes, r.bytes, r.prefix)) return true;
    return false;
}

std::string AllowList::text() const {
    if (ranges_.empty()) return "nenhum endereço";
    std::string out;
    for (const auto& r : ranges_) {
        if (!out.empty()) out += ", ";
        ip::address_v6 v6(r.bytes);
        // The prefix test keeps the unsigned subtraction below from wrapping. A mapped base with a
        // shorter prefix reaches beyond IPv4 and is written as IPv6.
        if (v6.is_v4_mapped() && r.prefix >= 96) {
            auto v4 = ip::make_address_v4(ip::v4_mapped, v6);
            out += ip::make_network_v4(v4, r.prefix - 96).canonical().to_string();
        } else {
            out += ip::make_network_v6(v6, r.prefix).canonical().to_string();
        }
    }
    return out;
}

NetworkGuard::NetworkGuard(std::function<std::string()> setting,
                           std::function<void(const std::string&)> log)
    : setting_(std::move(setting)), log_(std::move(log)) {}

// The lock parameter makes callers hold listMutex_; the returned reference is to list_, so it may
// be used just while the lock is held. setting_, and log_ for rejected entries, run under that
// lock and must not call back into admit or ruleText.
const AllowList& NetworkGuard::current(std::unique_lock<std::mutex>&) {
    std::string text = setting_();
    // listParsed_ matters when the first setting is empty: it equals the initial listText_, and
    // without the flag the list would stay empty instead of becoming the defaults.
    if (!listParsed_ || text != listText_) {
        std::vector<std::string> rejected;
        list_ = AllowList::parse(text, &rejected);
        listText_ = std::move(text);
        listParsed_ = true;
        // Once per change of the setting: an entry that is no address is said, not guessed at.
        for (const auto& e : rejected)
            log_("RedesPermitidas: \"" + e + "\" não é um endereço nem uma faixa; ignorado");
    }
    return list_;
}

bool NetworkGuard::admit(const ip::address& peer) {
    std::unique_lock lock(listMutex_);
    const AllowList& list = current(lock);
    if (list.allows(peer)) return true;

    // Refused: one line per address per hour.
    auto t = now();
    std::string who = clientAddressText(peer);
    auto it = refusedLogged_.find(who);
    // The stored time is not renewed here, so a client that keeps trying is still logged again
    // after an hour.
    if (it != refusedLogged_.end() && t - it->second < kRefusalLogInterval) return false;
    if (it == refusedLogged_.end() && refusedLogged_.size() >= kMaxRemembered) {
        // The sweep runs just when a new address meets a full map, which spares ordinary refusals
        // a walk over all entries.
        std::erase_if(refusedLogged_,
                      [&](const auto& e) { return t - e.second >= kRefusalLogInterval; });
        if (refusedLogged_.size() >= kMaxRemembered) {
            if (!refusedOverflowLogged_)
                log_(
                    "Conexões recusadas de endereços demais: as próximas não são registradas "
                    "uma a uma");
            refusedOverflowLogged_ = true;
            return false;
        }
        // There is room again, so a later overflow gets its own notice.
        refusedOverflowLogged_ = false;
    }
    refusedLogged_[who] = t;
    std::string line =
        "Conexão recusada de " + who + ": fora de RedesPermitidas (" + list.text() + ")";
    // The line is built before this because `list` refers to guarded state; the log is written
    // after it so that other connections need not wait.
    lock.unlock();
    log_(line);
    return false;
}

std::string NetworkGuard::ruleText() {
    std::unique_lock lock(listMutex_);
    return current(lock).text();
}

std::chrono::seconds NetworkGuard::retryAfter(const std::string& peer) {
    if (peer.empty()) return {};
    std::lock_guard lock(failMutex_);
    auto it = failures_.find(peer);
    if (it == failures_.end()) return {};
    auto left = it->second.pausedUntil - now();
    if (left <= Clock::duration::zero()) return {};
    // Rounded up: with 200 ms left the answer is 1 s, so a running pause never reads as zero.
    return std::chrono::ceil<std::chrono::seconds>(left);
}

// The caller holds failMutex_. An entry goes when both its last failure and the end of its pause
// are more than the window ago, so a pause that can still be doubled is kept.
void NetworkGuard::trimFailures(Clock::time_point t) {
    std::erase_if(failures_, [&](const auto& e) {
        return t - e.second.last > kFailureWindow && t - e.second.pausedUntil > kFailureWindow;
    });
}

void NetworkGuard::loginFailed(const std::string& peer) {
    if (peer.empty()) return;
    std::string line;
    {
        std::lock_guard lock(failMutex_);
        auto t = now();
        auto it = failures_.find(peer);
        if (it == failures_.end()) {
            if (failures_.size() >= kMaxRemembered) trimFailures(t);
            // Still full of live entries: this address is not counted (memory is bounded).
            if (failures_.size() >= kMaxRemembered) return;
            it = failures_.emplace(peer, Failures{}).first;
        }
        Failures& f = it->second;
        // Also true while the pause is running, since the difference is then negative. Successive
        // pauses are 60, 120, 240, 480 and 900 s, the last cut from 960.
        if (f.pause > Clock::duration::zero() && t - f.pausedUntil <= kFailureWindow) {
            // A further failure after a pause: twice the pause, up to the longest.
            f.pause = std::min<Clock::duration>(2 * f.pause, kLongestPause);
            f.pausedUntil = t + f.pause;
        } else {
            if (f.pause > Clock::duration::zero()) f = Failures{};  // an old offence
            std::erase_if(f.recent, [&](auto p) { return t - p > kFailureWindow; });
            f.recent.push_back(t);
            if (f.recent.size() >= kFailuresAllowed) {
                // From here `pause` alone carries the state: the next failure doubles it without
                // consulting `recent`.
                f.recent.clear();
                f.pause = kFirstPause;
                f.pausedUntil = t + f.pause;
                line = "Credenciais erradas de " + peer + ": " + std::to_string(kFailuresAllowed) +
                       " falhas em " + std::to_string(kFailureWindow.count()) +
                       " minutos; novas tentativas recusadas por " +
                       std::to_string(kFirstPause.count()) + " s";
            }
        }
        f.last = t;
    }
    if (!line.empty()) log_(line);
}

void NetworkGuard::loginPassed(const std::string& peer) {
    if (peer.empty()) return;
    std::lock_guard lock(failMutex_);
    failures_.erase(peer);
}

void NetworkGuard::advance(Clock::duration by) {
    // admit reads skew_ under one mutex and the login methods under the other, so changing it
    // needs both.
    std::scoped_lock lock(listMutex_, failMutex_);
    skew_ += by;
}

}  // namespace tms
