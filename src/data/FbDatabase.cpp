#include "data/FbDatabase.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>

#include "base/Text.h"

namespace tms::db {

using namespace Firebird;

namespace {

constexpr unsigned kCharsetLatin1 = 21;  // ISO8859_1
constexpr unsigned kMaxVarchar = 32765;

IMaster* master() {
    static IMaster* m = fb_get_master_interface();
    return m;
}

// Status objects this thread has done with, cleared and kept for its next calls: the
// client library allocates each new one under a lock of its memory pool that all the
// call threads take, several times a read.
struct SpareStatuses {
    std::vector<IStatus*> kept;
    ~SpareStatuses() {
        for (IStatus* s : kept) s->dispose();
    }
};
thread_local SpareStatuses tSpareStatuses;

IStatus* takeStatus() {
    auto& kept = tSpareStatuses.kept;
    if (kept.empty()) return master()->getStatus();
    IStatus* s = kept.back();
    kept.pop_back();
    return s;
}

void keepStatus(IStatus* s) {
    constexpr size_t kKeptAtMost = 8;  // more than a call chain holds at once
    auto& kept = tSpareStatuses.kept;
    if (kept.size() >= kKeptAtMost) return s->dispose();
    s->init();
    kept.push_back(s);
}

// A status object for one call chain, given back with it. Wrapper decides what an
// error does: ThrowStatusWrapper throws FbException, CheckStatusWrapper keeps it.
template <typename Wrapper>
class BasicStatus {
  public:
    BasicStatus() : raw_(takeStatus()), wrapper_(raw_) {}
    ~BasicStatus() { keepStatus(raw_); }
    BasicStatus(const BasicStatus&) = delete;
    BasicStatus& operator=(const BasicStatus&) = delete;
    Wrapper* operator&() { return &wrapper_; }
    Wrapper* operator->() { return &wrapper_; }

  private:
    IStatus* raw_;
    Wrapper wrapper_;
};
// For the normal path: a failure throws.
using Status = BasicStatus<ThrowStatusWrapper>;
// For cleanup paths: errors are ignored.
using QuietStatus = BasicStatus<CheckStatusWrapper>;

long errorCode(const IStatus* st) {
    const intptr_t* v = st->getErrors();
    return (v && v[0] == isc_arg_gds) ? static_cast<long>(v[1]) : 0;
}

DatabaseError toError(const FbException& e) {
    char buf[2048];
    master()->getUtilInterface()->formatStatus(buf, sizeof buf, e.getStatus());
    // Firebird texts are Latin-1 in this connection's character set.
    std::string text(buf);
    if (!isValidUtf8(text)) text = latin1ToUtf8(text);
    return DatabaseError(text, errorCode(e.getStatus()));
}

bool isConnectionLost(long code) {
    switch (code) {
        case isc_network_error:
        case isc_net_read_err:
        case isc_net_write_err:
        case isc_lost_db_connection:
        case isc_conn_lost:
        case isc_shutdown:
        case isc_att_shutdown:
            return true;
        default:
            return false;
    }
}

std::string toLatin1(const std::string& utf8) {
    auto l = utf8ToLatin1(utf8);
    if (!l)
        throw DatabaseError(
            "Text holds a character that the database character set ISO8859_1 cannot store: " +
            utf8Prefix(utf8, 60));
    return *l;
}

// ":name" parameters become "?"; the names are returned in slot order.
std::string translateNamed(std::string_view sql, std::vector<std::string>& names) {
    std::string out;
    out.reserve(sql.size());
    auto isIdent = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '$';
    };
    for (size_t i = 0; i < sql.size();) {
        char c = sql[i];
        if (c == '\'' || c == '"') {  // literal or quoted name, '' doubling included
            size_t j = sql.find(c, i + 1);
            while (j != std::string_view::npos && j + 1 < sql.size() && sql[j + 1] == c)
                j = sql.find(c, j + 2);
            j = (j == std::string_view::npos) ? sql.size() : j + 1;
            out.append(sql.substr(i, j - i));
            i = j;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            size_t j = sql.find('\n', i);
            j = (j == std::string_view::npos) ? sql.size() : j;
            out.append(sql.substr(i, j - i));
            i = j;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            size_t j = sql.find("*/", i + 2);
            j = (j == std::string_view::npos) ? sql.size() : j + 2;
            out.append(sql.substr(i, j - i));
            i = j;
        } else if (c == ':' && i + 1 < sql.size() && isIdent(sql[i + 1])) {
            size_t j = i + 1;
            while (j < sql.size() && isIdent(sql[j])) ++j;
            names.push_back(upperAscii(sql.substr(i + 1, j - i - 1)));
            out.push_back('?');
            i = j;
        } else {
            if (c == '?') names.emplace_back();
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

// How the input message of a call lays out each slot: the value's kind and the
// slot's length (texts), or kAsBlob for a text written as a BLOB first.
struct SlotShape {
    Value::Kind kind;
    unsigned length;
    bool operator==(const SlotShape&) const = default;
};
constexpr unsigned kAsBlob = ~0u;

struct CachedStatement {
    IStatement* stmt = nullptr;
    IMessageMetadata* in = nullptr;
    IMessageMetadata* out = nullptr;
    std::vector<std::string> names;  // one per slot; empty for "?"
    bool cursor = false;
    // A select that writes nothing, as far as is known: run in the standing read-only
    // transaction (a selectable procedure that writes is found out at its first run).
    bool readOnly = false;
    // The input message of the last call, used again while the slots keep their
    // shape: making one costs more than the rest of a short call.
    std::vector<SlotShape> lastShape;
    IMessageMetadata* lastIn = nullptr;
    std::vector<unsigned> offsets, nullOffsets;
    unsigned messageLength = 0;

    void release() {
        QuietStatus st;
        if (lastIn) lastIn->release();
        lastIn = nullptr;
        if (in) in->release();
        if (out) out->release();
        if (stmt) {
            stmt->free(&st);
            if (st->getState() & IStatus::STATE_ERRORS) stmt->release();
        }
        in = out = nullptr;
        stmt = nullptr;
    }
};

template <typename T>
void put(std::vector<unsigned char>& buf, unsigned off, const T& v) {
    std::memcpy(buf.data() + off, &v, sizeof v);
}
template <typename T>
T get(const unsigned char* buf, unsigned off) {
    T v;
    std::memcpy(&v, buf + off, sizeof v);
    return v;
}

}  // namespace

Params positional(std::initializer_list<Value> values) {
    Params p;
    for (const auto& v : values) p.push_back({"", v});
    return p;
}

// ---------------------------------------------------------------------------
// Field

Field Field::ofInt(int64_t v, int scale) {
    Field f;
    f.kind_ = Kind::Int;
    f.i_ = v;
    f.scale_ = scale;
    return f;
}
Field Field::ofDouble(double v) {
    Field f;
    f.kind_ = Kind::Double;
    f.d_ = v;
    return f;
}
Field Field::ofText(std::string v) {
    Field f;
    f.kind_ = Kind::Text;
    f.s_ = std::move(v);
    return f;
}
Field Field::ofDateTime(tms::DateTime v) {
    Field f;
    f.kind_ = Kind::DateTime;
    f.dt_ = v;
    return f;
}
Field Field::ofBool(bool v) {
    Field f;
    f.kind_ = Kind::Bool;
    f.i_ = v;
    return f;
}

Decimal Field::asDecimal() const {
    switch (kind_) {
        case Kind::Int:
        case Kind::Bool:
            return Decimal{i_, scale_};
        case Kind::Double:
            return Decimal::fromDouble(d_, 9);
        case Kind::Text: {
            double d;
            if (parseRegionalDouble(s_, d)) return Decimal::fromDouble(d, 9);
            return Decimal{asInt(), 0};
        }
        default:
            return Decimal{};
    }
}

double Field::asDouble() const {
    if (kind_ == Kind::Double) return d_;
    return asDecimal().toDouble();
}

int32_t Field::asInt() const {
    switch (kind_) {
        case Kind::Null:
            return 0;
        case Kind::Text: {
            auto v = parseInt32(trimView(s_));
            if (!v) throw ConversionError(invalidIntegerMessage(s_));
            return *v;
        }
        case Kind::DateTime:
            return static_cast<int32_t>(dt_.msSinceZero() / 86'400'000);
        default: {
            Decimal d = asDecimal();
            int64_t v = d.value;
            for (int i = 0; i < d.scale; ++i) v /= 10;
            return static_cast<int32_t>(v);
        }
    }
}

std::string Field::asString() const {
    switch (kind_) {
        case Kind::Null:
            return {};
        case Kind::Text:
            return s_;
        case Kind::Int:
        case Kind::Bool:
            if (scale_ == 0) return std::to_string(i_);
            return generalNumber(asDouble());
        case Kind::Double:
            return generalNumber(d_);
        case Kind::DateTime:
            return formatDateTime(dt_, "dd/mm/yyyy hh:nn:ss");
    }
    return {};
}

tms::DateTime Field::asDateTime() const {
    return kind_ == Kind::DateTime ? dt_ : tms::DateTime{};
}

int32_t Field::asIntStrict(const std::string& column) const {
    if (kind_ == Kind::Null)
        throw ConversionError(
            "Could not convert variant of type (Null) into type (Integer) for "
            "field '" +
            column + "'");
    return asInt();
}

std::string Field::asStringStrict(const std::string& column) const {
    if (kind_ == Kind::Null)
        throw ConversionError(
            "Could not convert variant of type (Null) into type (UnicodeString) "
            "for field '" +
            column + "'");
    return asString();
}

size_t ResultSet::column(std::string_view name) const {
    for (size_t i = 0; i < columns.size(); ++i)
        if (equalsNoCase(columns[i], name)) return i;
    throw DatabaseError("Field '" + std::string(name) + "' not found");
}

// ---------------------------------------------------------------------------
// Database

namespace {

// Whether the database could be opened the last time it was tried, for the watch.
struct Reachability {
    Database::StateWatch watch;
    std::mutex mutex;
    enum class State { Unknown, Up, Down } state = State::Unknown;

    void tried(bool opened, const std::string& error) {
        std::lock_guard lock(mutex);
        State now = opened ? State::Up : State::Down;
        if (state == now) return;
        bool tell = state != State::Unknown;
        state = now;
        if (tell && watch) watch(opened, error);
    }
};

// One attachment with its statement cache; used by one thread at a time.
struct Connection {
    const Database::BeforeConnect& beforeConnect;
    uint64_t generation;        // the pool's generation when it was made
    std::atomic<int>& working;  // the pool's count of open connections not seen broken
    Reachability& reach;
    IAttachment* att = nullptr;
    ConnectTarget target;  // what att is attached to
    bool broken = false;   // a statement saw the connection die: reopen before the next use
    std::map<std::string, CachedStatement, std::less<>> cache;
    // Where a plain select of its own runs: one read-only read-committed transaction
    // kept open. Each statement in it sees what was committed before it, as in a
    // transaction of its own, without the round trips to start and commit one (half
    // a read's time); Firebird leaves such a transaction out of the oldest active and
    // oldest snapshot, so it holds back no garbage collection.
    ITransaction* reading = nullptr;

    Connection(const Database::BeforeConnect& before, uint64_t gen, std::atomic<int>& count,
               Reachability& r)
        : beforeConnect(before), generation(gen), working(count), reach(r) {}
    ~Connection() { drop(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const { return att != nullptr && !broken; }

    void drop() {
        if (open()) --working;
        for (auto& [sql, p] : cache) p.release();
        cache.clear();
        if (reading) {
            QuietStatus st;  // before the detach, which an open transaction refuses
            reading->commit(&st);
            if (st->getState() & IStatus::STATE_ERRORS) reading->release();
            reading = nullptr;
        }
        if (att) {
            QuietStatus st;
            att->detach(&st);
            if (st->getState() & IStatus::STATE_ERRORS) att->release();
            att = nullptr;
        }
        broken = false;
    }

    // A connection made before the settings named another database (host, port, path
    // or login) is closed, so the next use opens the one the settings name now.
    void followSettings() {
        if (!att) return;
        try {
            if (!(beforeConnect() == target)) drop();
        } catch (const std::exception&) {
            // The settings cannot be read now: the connection stays as it is.
        }
    }

    void connect() {
        ConnectTarget t = beforeConnect();
        Status st;
        try {
            IXpbBuilder* dpb =
                master()->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
            dpb->insertString(&st, isc_dpb_user_name, t.user.c_str());
            dpb->insertString(&st, isc_dpb_password, t.password.c_str());
            dpb->insertString(&st, isc_dpb_lc_ctype, "ISO8859_1");
            std::string target = t.host + "/" + std::to_string(t.port) + ":" + toLatin1(t.path);
            try {
                // The client library is not safe with two attaches at once (it looks the
                // user up with getpwuid): attaching is one at a time in the process.
                static std::mutex attaching;
                std::lock_guard lock(attaching);
                att = master()->getDispatcher()->attachDatabase(
                    &st, target.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
            } catch (...) {
                dpb->dispose();
                throw;
            }
            dpb->dispose();
        } catch (const FbException& e) {
            DatabaseError err = toError(e);
            reach.tried(false, err.what());
            throw err;
        }
        reach.tried(true, {});
        target = std::move(t);
        ++working;
    }

    void markBroken() {
        if (open()) --working;
        broken = true;
    }

    void ensureOpen() {
        if (broken) drop();
        if (!att) connect();
    }

    // A transaction that may write, or with readOnly the one kept for reads.
    ITransaction* startTransaction(bool readOnly = false) {
        static const unsigned char write[] = {isc_tpb_version3,
                                              isc_tpb_write,
                                              isc_tpb_read_committed,
                                              isc_tpb_rec_version,
                                              isc_tpb_wait,
                                              isc_tpb_lock_timeout,
                                              4,
                                              10,
                                              0,
                                              0,
                                              0};
        static const unsigned char read[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                             isc_tpb_rec_version, isc_tpb_nowait};
        const unsigned char* tpb = readOnly ? read : write;
        const unsigned length = readOnly ? sizeof read : sizeof write;
        bool wasOpen = open();
        ensureOpen();
        Status st;
        try {
            return att->startTransaction(&st, length, tpb);
        } catch (const FbException& e) {
            DatabaseError err = toError(e);
            // The server went away since the last use (restarted): open anew once.
            if (!wasOpen || !isConnectionLost(err.code())) throw err;
        }
        drop();
        connect();
        try {
            return att->startTransaction(&st, length, tpb);
        } catch (const FbException& e) {
            throw toError(e);
        }
    }

    CachedStatement& prepare(ITransaction* tra, std::string_view sql) {
        auto it = cache.find(sql);
        if (it != cache.end()) return it->second;
        CachedStatement p;
        std::string translated = translateNamed(sql, p.names);
        Status st;
        try {
            p.stmt = att->prepare(&st, tra, 0, toLatin1(translated).c_str(), SQL_DIALECT_V6,
                                  IStatement::PREPARE_PREFETCH_METADATA);
            p.in = p.stmt->getInputMetadata(&st);
            p.out = p.stmt->getOutputMetadata(&st);
            unsigned type = p.stmt->getType(&st);
            p.cursor = type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd;
            p.readOnly = type == isc_info_sql_stmt_select;
        } catch (const FbException& e) {
            p.release();
            throw toError(e);
        }
        return cache.emplace(std::string(sql), p).first->second;
    }

    // Input message for the slots: the value kinds decide the slot types and the
    // server converts them to the declared ones. The message stays the statement's.
    IMessageMetadata* bind(CachedStatement& p, const Params& params, ITransaction* tra,
                           std::vector<unsigned char>& buf) {
        Status st;
        unsigned count = p.in->getCount(&st);
        std::vector<const Value*> slots(count);
        bool named = !params.empty() && !params.front().name.empty();
        if (!named && params.size() != count)
            throw DatabaseError("The statement expects " + std::to_string(count) + " parameters, " +
                                std::to_string(params.size()) + " given");
        for (unsigned i = 0; i < count; ++i) {
            if (!named) {
                slots[i] = &params[i].value;
                continue;
            }
            auto it = std::find_if(params.begin(), params.end(), [&](const Param& q) {
                return equalsNoCase(q.name, p.names[i]);
            });
            if (it == params.end()) throw DatabaseError("Parameter '" + p.names[i] + "' not found");
            slots[i] = &it->value;
        }

        std::vector<std::string> texts(count);
        std::vector<SlotShape> shape(count);
        for (unsigned i = 0; i < count; ++i) {
            const Value& v = *slots[i];
            shape[i] = {v.kind(), 0};
            if (v.kind() != Value::Kind::Text) continue;
            texts[i] = toLatin1(v.asText());
            unsigned declared = p.in->getType(&st, i) & ~1u;
            // A text BLOB takes a short text as it stands (the server makes the BLOB:
            // no extra round trips); a longer one is written first.
            if (declared == SQL_BLOB && texts[i].size() > kMaxVarchar) {
                shape[i].length = kAsBlob;
                continue;
            }
            if (texts[i].size() > kMaxVarchar)
                throw DatabaseError("Text parameter longer than " + std::to_string(kMaxVarchar) +
                                    " characters");
            // Room for the column's length, in steps of 64: texts of one column share a
            // message. The server sees the text's own length, so a text too long for
            // its column still fails as such.
            unsigned room = static_cast<unsigned>(texts[i].size());
            if (declared == SQL_TEXT || declared == SQL_VARYING)
                room = std::max(room, p.in->getLength(&st, i));
            shape[i].length = std::min(kMaxVarchar, std::max(64u, (room + 63) / 64 * 64));
        }
        if (!p.lastIn || shape != p.lastShape) makeMessage(p, shape);

        buf.assign(p.messageLength, 0);
        for (unsigned i = 0; i < count; ++i) {
            const Value& v = *slots[i];
            unsigned off = p.offsets[i];
            put<short>(buf, p.nullOffsets[i], v.kind() == Value::Kind::Null ? -1 : 0);
            switch (v.kind()) {
                case Value::Kind::Null:
                    break;
                case Value::Kind::Int:
                    put<int64_t>(buf, off, v.asInt());
                    break;
                case Value::Kind::Double:
                    put<double>(buf, off, v.asDouble());
                    break;
                case Value::Kind::Text:
                    if (shape[i].length == kAsBlob) {
                        put<ISC_QUAD>(buf, off, writeBlob(tra, texts[i]));
                    } else {
                        put<uint16_t>(buf, off, static_cast<uint16_t>(texts[i].size()));
                        std::memcpy(buf.data() + off + 2, texts[i].data(), texts[i].size());
                    }
                    break;
                case Value::Kind::DateTime: {
                    ISC_TIMESTAMP ts;
                    ts.timestamp_date = v.asDateTime().firebirdDate();
                    ts.timestamp_time = v.asDateTime().firebirdTime();
                    put<ISC_TIMESTAMP>(buf, off, ts);
                    break;
                }
            }
        }
        return p.lastIn;
    }

    // Builds the statement's input message for slots of this shape.
    static void makeMessage(CachedStatement& p, const std::vector<SlotShape>& shape) {
        Status st;
        IMetadataBuilder* b = p.in->getBuilder(&st);
        IMessageMetadata* meta = nullptr;
        try {
            for (unsigned i = 0; i < shape.size(); ++i) {
                switch (shape[i].kind) {
                    case Value::Kind::Null:
                        break;
                    case Value::Kind::Int:
                        b->setType(&st, i, SQL_INT64 + 1);
                        b->setLength(&st, i, sizeof(int64_t));
                        b->setScale(&st, i, 0);
                        break;
                    case Value::Kind::Double:
                        b->setType(&st, i, SQL_DOUBLE + 1);
                        b->setLength(&st, i, sizeof(double));
                        b->setScale(&st, i, 0);
                        break;
                    case Value::Kind::Text:
                        if (shape[i].length == kAsBlob) break;  // the declared BLOB slot
                        b->setType(&st, i, SQL_VARYING + 1);
                        b->setLength(&st, i, shape[i].length);
                        b->setCharSet(&st, i, kCharsetLatin1);
                        break;
                    case Value::Kind::DateTime:
                        b->setType(&st, i, SQL_TIMESTAMP + 1);
                        b->setLength(&st, i, sizeof(ISC_TIMESTAMP));
                        b->setScale(&st, i, 0);
                        break;
                }
            }
            meta = b->getMetadata(&st);
            b->release();
            b = nullptr;
            std::vector<unsigned> offsets(shape.size()), nullOffsets(shape.size());
            for (unsigned i = 0; i < shape.size(); ++i) {
                offsets[i] = meta->getOffset(&st, i);
                nullOffsets[i] = meta->getNullOffset(&st, i);
            }
            unsigned length = meta->getMessageLength(&st);
            if (p.lastIn) p.lastIn->release();
            p.lastIn = meta;
            p.lastShape = shape;
            p.offsets = std::move(offsets);
            p.nullOffsets = std::move(nullOffsets);
            p.messageLength = length;
        } catch (...) {
            if (b) b->release();
            if (meta) meta->release();
            throw;
        }
    }

    ISC_QUAD writeBlob(ITransaction* tra, const std::string& data) {
        Status st;
        ISC_QUAD id;
        IBlob* blob = att->createBlob(&st, tra, &id, 0, nullptr);
        try {
            for (size_t pos = 0; pos < data.size(); pos += 32768) {
                size_t n = std::min<size_t>(32768, data.size() - pos);
                blob->putSegment(&st, static_cast<unsigned>(n), data.data() + pos);
            }
            blob->close(&st);
        } catch (...) {
            QuietStatus q;
            blob->cancel(&q);
            throw;
        }
        return id;
    }

    std::string readBlob(ITransaction* tra, ISC_QUAD id) {
        Status st;
        IBlob* blob = att->openBlob(&st, tra, &id, 0, nullptr);
        std::string data;
        try {
            char chunk[16384];
            for (;;) {
                unsigned got = 0;
                int r = blob->getSegment(&st, sizeof chunk, chunk, &got);
                if (r == IStatus::RESULT_NO_DATA) break;
                data.append(chunk, got);
            }
            blob->close(&st);
        } catch (...) {
            QuietStatus q;
            blob->close(&q);
            throw;
        }
        return data;
    }

    // With the caller's status: a status object per row cost a lock of the client
    // library's memory pool, taken by every call thread (two per row, contended).
    std::vector<Field> readRow(ThrowStatusWrapper* st, ITransaction* tra, IMessageMetadata* meta,
                               const unsigned char* buf) {
        unsigned count = meta->getCount(st);
        std::vector<Field> row(count);
        for (unsigned i = 0; i < count; ++i) {
            if (get<short>(buf, meta->getNullOffset(st, i))) continue;
            unsigned off = meta->getOffset(st, i);
            int scale = -meta->getScale(st, i);
            switch (meta->getType(st, i) & ~1u) {
                case SQL_TEXT: {
                    std::string_view s(reinterpret_cast<const char*>(buf + off),
                                       meta->getLength(st, i));
                    // CHAR values come blank-padded (npos + 1: all blanks, nothing left)
                    row[i] = Field::ofText(latin1ToUtf8(s.substr(0, s.find_last_not_of(' ') + 1)));
                    break;
                }
                case SQL_VARYING: {
                    auto len = get<uint16_t>(buf, off);
                    row[i] = Field::ofText(
                        latin1ToUtf8({reinterpret_cast<const char*>(buf + off + 2), len}));
                    break;
                }
                case SQL_SHORT:
                    row[i] = Field::ofInt(get<int16_t>(buf, off), scale);
                    break;
                case SQL_LONG:
                    row[i] = Field::ofInt(get<int32_t>(buf, off), scale);
                    break;
                case SQL_INT64:
                    row[i] = Field::ofInt(get<int64_t>(buf, off), scale);
                    break;
                case SQL_FLOAT:
                    row[i] = Field::ofDouble(get<float>(buf, off));
                    break;
                case SQL_DOUBLE:
                case SQL_D_FLOAT:
                    row[i] = Field::ofDouble(get<double>(buf, off));
                    break;
                case SQL_TIMESTAMP: {
                    auto ts = get<ISC_TIMESTAMP>(buf, off);
                    row[i] = Field::ofDateTime(
                        tms::DateTime::fromFirebird(ts.timestamp_date, ts.timestamp_time));
                    break;
                }
                case SQL_TYPE_DATE:
                    row[i] =
                        Field::ofDateTime(tms::DateTime::fromFirebird(get<ISC_DATE>(buf, off), 0));
                    break;
                case SQL_TYPE_TIME:
                    row[i] = Field::ofDateTime(tms::DateTime::fromFirebird(
                        tms::DateTime{}.firebirdDate(), get<ISC_TIME>(buf, off)));
                    break;
                case SQL_BOOLEAN:
                    row[i] = Field::ofBool(buf[off] != 0);
                    break;
                case SQL_BLOB: {
                    std::string data = readBlob(tra, get<ISC_QUAD>(buf, off));
                    row[i] =
                        Field::ofText(meta->getSubType(st, i) == 1 ? latin1ToUtf8(data) : data);
                    break;
                }
                default:
                    break;  // SQL_NULL and types the server's tables do not use
            }
        }
        return row;
    }

    ResultSet run(ITransaction* tra, std::string_view sql, const Params& params) {
        ResultSet rs;
        IResultSet* cursor = nullptr;
        try {
            CachedStatement& p = prepare(tra, sql);
            Status st;
            std::vector<unsigned char> in;
            IMessageMetadata* inMeta = bind(p, params, tra, in);
            unsigned outCount = p.out->getCount(&st);
            for (unsigned i = 0; i < outCount; ++i)
                rs.columns.push_back(upperAscii(p.out->getAlias(&st, i)));
            std::vector<unsigned char> out(p.out->getMessageLength(&st));
            if (p.cursor) {
                cursor = p.stmt->openCursor(&st, tra, inMeta, in.data(), p.out, 0);
                while (cursor->fetchNext(&st, out.data()) == IStatus::RESULT_OK)
                    rs.rows.push_back(readRow(&st, tra, p.out, out.data()));
                cursor->close(&st);
                cursor = nullptr;
            } else if (outCount > 0) {
                p.stmt->execute(&st, tra, inMeta, in.data(), p.out, out.data());
                rs.rows.push_back(readRow(&st, tra, p.out, out.data()));
            } else {
                p.stmt->execute(&st, tra, inMeta, in.data(), nullptr, nullptr);
            }
        } catch (const FbException& e) {
            cleanup(cursor);
            DatabaseError err = toError(e);
            if (isConnectionLost(err.code())) markBroken();
            throw err;
        } catch (...) {
            cleanup(cursor);
            throw;
        }
        return rs;
    }

    // One statement in a transaction of its own: a plain select in the standing
    // read-only transaction, anything else in one started and committed for it.
    ResultSet runAlone(std::string_view sql, const Params& params) {
        if (std::optional<ResultSet> rs = readAlone(sql, params)) return std::move(*rs);
        ITransaction* tra = startTransaction();
        ResultSet rs;
        try {
            rs = run(tra, sql, params);
        } catch (...) {
            rollback(tra);
            throw;
        }
        commit(tra);
        return rs;
    }

    // A plain select, run in the standing read-only transaction; nothing for a
    // statement that may write.
    std::optional<ResultSet> readAlone(std::string_view sql, const Params& params) {
        bool wasOpen = open();
        try {
            return readOnce(sql, params);
        } catch (const DatabaseError& e) {
            // The server went away since the last use (restarted): a read is safe to
            // make again, once, on a new connection.
            if (!wasOpen || !isConnectionLost(e.code())) throw;
            markBroken();
        }
        return readOnce(sql, params);
    }

    std::optional<ResultSet> readOnce(std::string_view sql, const Params& params) {
        // A broken connection's transaction is gone with it: starting anew reconnects.
        if (!open() || !reading) reading = startTransaction(true);
        CachedStatement& p = prepare(reading, sql);
        if (!p.readOnly) return std::nullopt;
        try {
            return run(reading, sql, params);
        } catch (const DatabaseError& e) {
            if (e.code() != isc_read_only_trans) throw;
            p.readOnly = false;  // a selectable procedure that writes: from now on, as a write
            return std::nullopt;
        }
    }

    static void cleanup(IResultSet* cursor) {
        if (cursor) {
            QuietStatus q;
            cursor->close(&q);
            if (q->getState() & IStatus::STATE_ERRORS) cursor->release();
        }
    }

    void commit(ITransaction* tra) {
        Status st;
        try {
            tra->commit(&st);
        } catch (const FbException& e) {
            DatabaseError err = toError(e);
            rollback(tra);
            if (isConnectionLost(err.code())) markBroken();
            throw err;
        }
    }

    void rollback(ITransaction* tra) {
        QuietStatus st;
        tra->rollback(&st);
        if (st->getState() & IStatus::STATE_ERRORS) {
            if (isConnectionLost(errorCode(&st))) markBroken();
            tra->release();
        }
    }
};

}  // namespace

// The pool: connections are made on demand up to the capacity and lent to one
// statement or transaction at a time.
struct Database::Impl {
    BeforeConnect beforeConnect;
    Capacity capacity;
    mutable std::mutex mutex;
    std::condition_variable returned;
    std::atomic<int> working{0};  // outlives the connections, which count themselves in it
    Reachability reach;
    std::vector<std::unique_ptr<Connection>> idle;
    size_t lent = 0;
    uint64_t generation = 0;  // raised by close(): older connections are closed on return

    std::unique_ptr<Connection> acquire() {
        size_t most = std::max<size_t>(1, capacity());
        std::unique_lock lock(mutex);
        if (!returned.wait_for(lock, kWaitForConnection,
                               [&] { return !idle.empty() || lent < most; }))
            throw DatabaseError("Todas as " + std::to_string(most) +
                                " conexões com o banco de dados estão em uso há " +
                                std::to_string(kWaitForConnection.count()) +
                                " s ([CONEXAO_LOCAL] Conexoes); tente de novo");
        ++lent;
        if (idle.empty())
            return std::make_unique<Connection>(beforeConnect, generation, working, reach);
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
    }

    void giveBack(std::unique_ptr<Connection> c) {
        std::unique_lock lock(mutex);
        --lent;
        if (c->generation == generation) {
            idle.push_back(std::move(c));
        } else {
            lock.unlock();
            c.reset();  // closed by close() while lent out
            lock.lock();
        }
        returned.notify_one();
    }
};

namespace {
// A connection lent by the pool, given back at the end of the scope.
class Lease {
  public:
    explicit Lease(Database::Impl& pool) : pool_(&pool), c_(pool.acquire()) {
        c_->followSettings();
    }
    Lease(Lease&&) noexcept = default;
    ~Lease() {
        if (c_) pool_->giveBack(std::move(c_));
    }
    Connection* operator->() const { return c_.get(); }

  private:
    Database::Impl* pool_;
    std::unique_ptr<Connection> c_;
};
}  // namespace

Database::Database(BeforeConnect beforeConnect, Capacity capacity)
    : impl_(std::make_unique<Impl>()) {
    impl_->beforeConnect = std::move(beforeConnect);
    impl_->capacity = std::move(capacity);
}

Database::~Database() = default;

void Database::watchState(StateWatch watch) {
    std::lock_guard lock(impl_->reach.mutex);
    impl_->reach.watch = std::move(watch);
}

ResultSet Database::query(std::string_view sql, const Params& params) {
    return Lease(*impl_)->runAlone(sql, params);
}

void Database::execute(std::string_view sql, const Params& params) {
    query(sql, params);
}

void Database::open() {
    Lease(*impl_)->ensureOpen();
}

bool Database::connected() const {
    return impl_->working > 0;
}

void Database::close() {
    std::vector<std::unique_ptr<Connection>> closing;
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->generation;
        closing.swap(impl_->idle);
    }
}

// ---------------------------------------------------------------------------
// Transaction

struct Transaction::Impl {
    std::optional<Lease> connection;
    ITransaction* tra = nullptr;
};

Transaction Database::begin() {
    auto t = std::make_unique<Transaction::Impl>();
    t->connection.emplace(*impl_);
    t->tra = (*t->connection)->startTransaction();
    return Transaction(std::move(t));
}

Transaction::Transaction(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transaction::Transaction(Transaction&&) noexcept = default;
Transaction::~Transaction() {
    if (impl_) rollback();
}

ResultSet Transaction::query(std::string_view sql, const Params& params) {
    if (!impl_ || !impl_->tra) throw DatabaseError("The transaction is not active");
    return (*impl_->connection)->run(impl_->tra, sql, params);
}

void Transaction::execute(std::string_view sql, const Params& params) {
    query(sql, params);
}

void Transaction::commit() {
    if (!impl_ || !impl_->tra) throw DatabaseError("The transaction is not active");
    ITransaction* tra = impl_->tra;
    impl_->tra = nullptr;
    (*impl_->connection)->commit(tra);
    impl_->connection.reset();
}

void Transaction::rollback() {
    if (!impl_) return;
    if (impl_->tra) {
        (*impl_->connection)->rollback(impl_->tra);
        impl_->tra = nullptr;
    }
    impl_->connection.reset();
}

}  // namespace tms::db
