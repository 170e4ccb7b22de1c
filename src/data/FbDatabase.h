#pragma once
// Firebird connections over the OO API, shared by all threads.
//
// A small pool of connections, opened on demand: every statement, and every
// explicit transaction from start to commit or rollback, has one connection to
// itself, so no statement of one caller ever falls inside another caller's
// transaction, and callers on different connections run side by side. Statements
// outside an explicit transaction commit by themselves. Text is UTF-8 in the
// program and Latin-1 (ISO8859_1) on the wire; a character Latin-1 cannot hold is
// an error. Results are fetched whole, so nothing stays open after a call returns.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/DateTime.h"
#include "base/Errors.h"
#include "base/Regional.h"

namespace tms::db {

// A parameter value. Firebird converts it to the parameter's declared type, so an
// integer may fill a text slot and a double a DECIMAL one; a date-time fills both
// TIMESTAMP and DATE slots; text fills a text BLOB.
class Value {
  public:
    enum class Kind { Null, Int, Double, Text, DateTime };
    Value() = default;  // NULL
    Value(int v) : kind_(Kind::Int), i_(v) {}
    Value(int64_t v) : kind_(Kind::Int), i_(v) {}
    Value(double v) : kind_(Kind::Double), d_(v) {}
    Value(std::string v) : kind_(Kind::Text), s_(std::move(v)) {}
    Value(const char* v) : kind_(Kind::Text), s_(v) {}
    Value(const tms::DateTime& v) : kind_(Kind::DateTime), dt_(v) {}
    static Value null() { return {}; }

    Kind kind() const { return kind_; }
    int64_t asInt() const { return i_; }
    double asDouble() const { return d_; }
    const std::string& asText() const { return s_; }
    const tms::DateTime& asDateTime() const { return dt_; }

  private:
    Kind kind_ = Kind::Null;
    int64_t i_ = 0;
    double d_ = 0;
    std::string s_;
    tms::DateTime dt_;
};

// A parameter by name (":name" in the statement; a name may occur several times)
// or, with an empty name, by position ("?" in the statement).
struct Param {
    std::string name;
    Value value;
};
using Params = std::vector<Param>;
Params positional(std::initializer_list<Value> values);

// One column value of a fetched row.
class Field {
  public:
    enum class Kind { Null, Int, Double, Text, DateTime, Bool };
    Field() = default;
    static Field ofInt(int64_t v, int scale);
    static Field ofDouble(double v);
    static Field ofText(std::string v);
    static Field ofDateTime(tms::DateTime v);
    static Field ofBool(bool v);

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    // Lenient readers: NULL reads as 0, empty text or the zero date.
    int32_t asInt() const;
    double asDouble() const;
    tms::Decimal asDecimal() const;  // exact for integer and DECIMAL columns
    std::string asString() const;    // natural text form; NULL gives ""
    tms::DateTime asDateTime() const;
    // Strict readers: NULL or an unconvertible value is a ConversionError.
    int32_t asIntStrict(const std::string& column) const;
    std::string asStringStrict(const std::string& column) const;

  private:
    Kind kind_ = Kind::Null;
    int64_t i_ = 0;
    int scale_ = 0;
    double d_ = 0;
    std::string s_;
    tms::DateTime dt_;
};

// Fully fetched rows of a query; columns are found by name (alias) without
// regard to case.
class ResultSet {
  public:
    std::vector<std::string> columns;  // upper-case names as the server gives them
    std::vector<std::vector<Field>> rows;

    bool empty() const { return rows.empty(); }
    size_t size() const { return rows.size(); }
    // Index of a column; throws DatabaseError when there is no such column.
    size_t column(std::string_view name) const;
    const Field& at(size_t row, std::string_view name) const { return rows[row][column(name)]; }
};

struct ConnectTarget {
    std::string host;
    int port = 3050;
    std::string path;
    std::string user;
    std::string password;
    bool operator==(const ConnectTarget&) const = default;
};

class Database;

// An explicit transaction holding a connection for its whole life. Rolls back
// on destruction unless committed. Not shareable between threads.
class Transaction {
  public:
    Transaction(Transaction&&) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    ResultSet query(std::string_view sql, const Params& params = {});
    void execute(std::string_view sql, const Params& params = {});
    void commit();
    void rollback();  // never throws

  private:
    friend class Database;
    struct Impl;
    explicit Transaction(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The connections, a pool shared by every thread: the calls, the printing thread and
// whatever else reads the database. Each opens on demand, asking the before-connect
// callback for its target at every open, and reopens by itself once after the server
// has gone away (a restarted Firebird), so the next statement succeeds. The callback is
// also asked at every use of an open connection: one whose target has changed since
// (other settings) is closed and opened on the new target. Safe to share between
// threads. Errors are DatabaseError with the server's message text.
class Database {
  public:
    using BeforeConnect = std::function<ConnectTarget()>;
    // How many connections may be open at once (at least 1), asked at every wait.
    using Capacity = std::function<size_t()>;
    // A statement or transaction that finds every connection lent out waits this long
    // for one, then fails with a DatabaseError that says so.
    static constexpr std::chrono::seconds kWaitForConnection{5};

    explicit Database(
        BeforeConnect beforeConnect, Capacity capacity = [] { return size_t{4}; });
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Runs one statement in a transaction of its own and commits it; a plain select
    // runs in the read-only read-committed transaction its connection keeps open (so
    // what depends on the transaction, the monitoring tables' snapshot, a
    // transaction's context variables, belongs in a Transaction). Waits for a
    // free connection: a thread that holds a Transaction of this database must run
    // its statements on the Transaction instead (all connections may be waiting
    // for each other's transactions: deadlock).
    ResultSet query(std::string_view sql, const Params& params = {});
    void execute(std::string_view sql, const Params& params = {});
    // Waits for a free connection, opening it when needed, and starts a
    // transaction on it. The connection is held until the Transaction ends: the
    // same thread must not call query, execute or begin on this database meanwhile.
    Transaction begin();

    // Opens a connection now (the start-up test). Throws on failure.
    void open();
    // Whether a connection is open (or in use).
    bool connected() const;
    // Closes the idle connections now and the others as their statement or
    // transaction ends.
    void close();

    // Told when a connection cannot be opened after one could (up false, with the
    // error's text), and when one opens again after that (up true). Not told of the
    // first open's outcome. Called on the thread that opened, one call at a time.
    // Set before the first use.
    using StateWatch = std::function<void(bool up, const std::string& error)>;
    void watchState(StateWatch watch);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tms::db
