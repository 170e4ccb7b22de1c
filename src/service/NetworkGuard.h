#pragma once
// Who may talk to the server: the allow-list of client addresses (setting
// RedesPermitidas), and the throttling of clients that keep presenting wrong
// credentials. Independent of sockets: addresses come in as Asio addresses or as the
// text clientAddressText gives.
#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tms {

// A set of address ranges (CIDR), IPv4 and IPv6. An IPv4 range also covers the same
// addresses in their IPv4-mapped IPv6 form (::ffff:a.b.c.d), which is how a
// dual-stack listener sees IPv4 clients. Immutable once built; safe to share.
class AllowList {
  public:
    // Loopback and the private and link-local ranges: 127.0.0.0/8, ::1, 10.0.0.0/8,
    // 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, fc00::/7, fe80::/10.
    static AllowList defaults();
    // Comma-separated addresses and ranges ("192.168.0.0/16, 10.1.2.3, fe80::/10").
    // Blanks around entries are ignored; an entry that is no address or range is left
    // out and, when `rejected` is given, appended to it. Empty or blank text: defaults().
    static AllowList parse(std::string_view text, std::vector<std::string>* rejected = nullptr);

    bool allows(const boost::asio::ip::address& a) const;
    // The rule as text, one "address/prefix" per range, comma-separated (IPv4 ranges in
    // IPv4 notation); "nenhum endereço" when it allows nothing.
    std::string text() const;
    bool empty() const { return ranges_.empty(); }

  private:
    struct Range {
        std::array<unsigned char, 16> bytes{};  // IPv4 held IPv4-mapped
        unsigned prefix = 0;                    // bits of `bytes` that must match
    };
    std::vector<Range> ranges_;
};

// An address as the log and the throttle name it: IPv4-mapped IPv6 addresses in IPv4
// notation, IPv6 without the scope.
std::string clientAddressText(const boost::asio::ip::address& a);

// The allow-list in force and the throttle of failed logins, shared by all connections.
// Safe to share between threads. Memory stays bounded whatever the number of clients.
class NetworkGuard {
  public:
    using Clock = std::chrono::steady_clock;
    // Failed credential tests from one address that get it throttled, and the window
    // they must fall in.
    static constexpr unsigned kFailuresAllowed = 10;
    static constexpr std::chrono::minutes kFailureWindow{10};
    static constexpr std::chrono::seconds kFirstPause{60};
    static constexpr std::chrono::minutes kLongestPause{15};

    // setting: gives the text of RedesPermitidas, asked at each new connection.
    // log: writes one line to the server log.
    NetworkGuard(std::function<std::string()> setting, std::function<void(const std::string&)> log);
    NetworkGuard(const NetworkGuard&) = delete;
    NetworkGuard& operator=(const NetworkGuard&) = delete;

    // At each new connection: whether this client may talk to the server, by the
    // allow-list as the setting says now. A refused address is logged once an hour.
    bool admit(const boost::asio::ip::address& peer);
    // The allow-list in force (as the setting says now), as text: for the status page.
    std::string ruleText();

    // Seconds the client at this address must wait before its credentials are tested
    // again (0: they are tested now). For the Retry-After of a 429 answer.
    std::chrono::seconds retryAfter(const std::string& peer);
    // A credential test of this client failed: counts it, and throttles the address at
    // the kFailuresAllowed-th failure within kFailureWindow (kFirstPause), then for
    // twice as long at each further failure, up to kLongestPause. Logs one line when the
    // address gets throttled.
    void loginFailed(const std::string& peer);
    // A credential test of this client passed: its count starts again.
    void loginPassed(const std::string& peer);

    // For tests: move the clock forward.
    void advance(Clock::duration by);

  private:
    Clock::time_point now() const { return Clock::now() + skew_; }
    // The parsed list for the setting's text (parsed again only when the text changes).
    const AllowList& current(std::unique_lock<std::mutex>& lock);

    struct Failures {
        std::vector<Clock::time_point> recent;  // within the window, oldest first
        Clock::time_point pausedUntil{};
        Clock::duration pause{};  // the last pause given; zero before the first
        Clock::time_point last{};
    };
    void trimFailures(Clock::time_point t);

    std::function<std::string()> setting_;
    std::function<void(const std::string&)> log_;
    Clock::duration skew_{};

    std::mutex listMutex_;
    std::string listText_;
    bool listParsed_ = false;
    AllowList list_;
    std::unordered_map<std::string, Clock::time_point> refusedLogged_;
    bool refusedOverflowLogged_ = false;

    std::mutex failMutex_;
    std::unordered_map<std::string, Failures> failures_;
};

}  // namespace tms
