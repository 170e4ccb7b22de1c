#pragma once
// The database module: the server's database connections, the server log and the
// numbering of stock-taking counts. One instance for the whole process; safe to
// share between threads.
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Platform.h"
#include "data/FbDatabase.h"
#include "data/ServerLog.h"
#include "settings/ConfigIni.h"
#include "settings/SettingRules.h"

namespace tms {

// A lock that lets its waiters in the order they came: a plain mutex lets a new
// caller in ahead of those already asleep on it, so a waiter could wait many turns.
class FifoMutex {
  public:
    void lock() {
        std::unique_lock l(mutex_);
        uint64_t mine = next_++;
        turn_.wait(l, [&] { return serving_ == mine; });
    }
    void unlock() {
        {
            std::lock_guard l(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t next_ = 0, serving_ = 0;
};

class TdtmConexao {
  public:
    // logFolder: the server log's folder (ServerLogs next to the executable). Logs a
    // missing settings file and each setting whose text is not a valid value, and
    // removes the day logs older than DiasLog. A thread of its own then logs the
    // settings that become invalid when the file changes (within kLookEvery), removes
    // old day logs when the day changes, and the database's connection lost and back.
    TdtmConexao(TConfigFile& config, std::filesystem::path logFolder);
    ~TdtmConexao();  // closes the connection
    static constexpr std::chrono::seconds kLookEvery{2};
    TdtmConexao(const TdtmConexao&) = delete;
    TdtmConexao& operator=(const TdtmConexao&) = delete;

    db::Database& FDConnection1() { return FDConnection1_; }
    // Opens the connection once as a test and closes it again; logs the database's
    // location and whether it answered ("Conexão ATIVA", or "Conexão INATIVA" with the
    // reason). Answers whether it did. Never throws.
    bool TestarConexao();
    TConfigFile& config() { return config_; }

    // Appends one line to today's server log. Never throws: a line that cannot be
    // written goes to standard error, so logging never changes a call's answer.
    void GravarLog(const std::string& AMensagem) { log_.write(AMensagem); }
    ServerLog& log() { return log_; }

    // The current count number, drawn once (one more than the highest stored)
    // on first use, also when the first uses come at the same moment.
    int32_t CODI_TBA();
    // The company of count entries: the setting empresa when above 0, else 1.
    int32_t EMPR_TBA();
    // The next entry number of the current count. Entry numbers are handed out
    // under a lock and never twice in one run.
    int32_t GetNextSEQU_TBA();

    // Held while an order of the table is stored: its line numbers are drawn from
    // the table's highest, so two orders of one table at once would draw the same.
    // Orders of one table go in the order they came. Tables share a lock only when
    // their numbers are 64 apart.
    FifoMutex& mesaLock(int32_t mesa) {
        return mesaLocks_[static_cast<uint32_t>(mesa) % mesaLocks_.size()];
    }

    static std::filesystem::path defaultLogFolder();

  private:
    // Logs the settings problems not logged for the file as it was before.
    void reportSettings();
    // Removes the day logs older than DiasLog, saying which.
    void removeOldLogs();
    void lookAfter();  // the thread: settings changes and the day's change

    // Reads ip, porta and caminho (in that order) and the login at every open. Also
    // asked at every use of an open connection (a change is followed): while the
    // settings read the same (their generation), the values read last are answered.
    db::ConnectTarget FDConnection1BeforeConnect();

    TConfigFile& config_;
    std::mutex targetMutex_;
    uint64_t targetGeneration_ = 0;  // of the settings the target was read from
    db::ConnectTarget target_;
    ServerLog log_;
    db::Database FDConnection1_;
    std::mutex countMutex_;
    int32_t FCODI_TBA = 0;
    int32_t lastSEQU_TBA_ = 0;
    std::array<FifoMutex, 64> mesaLocks_;
    std::vector<SettingProblem> reported_;    // the settings problems logged last
    std::vector<std::string> reportedLines_;  // and the stations' setting lines
    uint64_t reportedGeneration_ = 0;
    std::mutex lookMutex_;
    std::condition_variable lookWake_;
    bool closing_ = false;
    std::thread look_;
};

}  // namespace tms
