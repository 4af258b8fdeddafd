#include "station/stationdb.h"

#include <unistd.h>

#include <cmath>

#include "station/sql.h"

namespace station {

namespace {

// The migration steps: step i takes a database of version i to version
// i + 1. A new version appends a step; a step is never changed once shipped.
// clang-format off
const char* const kMigrations[] = {
    // 1: the spots, with the indexes of "who was heard since T" and "where
    // was CALL heard".
    "CREATE TABLE spots("
    " id INTEGER PRIMARY KEY,"
    " utc TEXT NOT NULL,"           // ISO 8601 frame start, fixed width, so text order is time order
    " protocol TEXT NOT NULL,"
    " submode TEXT NOT NULL DEFAULT '',"
    " call TEXT NOT NULL,"
    " locator TEXT NOT NULL DEFAULT '',"
    " freq_hz REAL NOT NULL,"
    " rf_hz REAL,"
    " snr REAL NOT NULL,"
    " drift REAL NOT NULL DEFAULT 0,"
    " deep INTEGER NOT NULL DEFAULT 0,"
    " frames INTEGER NOT NULL DEFAULT 1,"
    " source TEXT NOT NULL DEFAULT '',"
    " station TEXT NOT NULL DEFAULT '',"
    " line TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX spots_utc ON spots(utc);"
    "CREATE INDEX spots_call_utc ON spots(call, utc);",
    // 2: the report spool. A row is pending while batch is NULL; a batch is
    // a datagram's records, sent once its sent flag is set.
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE report_batch("
    " id INTEGER PRIMARY KEY,"
    " seq INTEGER NOT NULL,"
    " export_time INTEGER NOT NULL,"
    " owner INTEGER NOT NULL,"
    " claimed REAL NOT NULL,"
    " sent INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX report_batch_unsent ON report_batch(id) WHERE sent = 0;"
    "CREATE TABLE report_spool("
    " id INTEGER PRIMARY KEY,"
    " spot_id INTEGER REFERENCES spots(id),"
    " queued REAL NOT NULL,"
    " utc REAL NOT NULL,"
    " call TEXT NOT NULL,"
    " locator TEXT NOT NULL DEFAULT '',"
    " mode TEXT NOT NULL,"
    " rf_hz REAL NOT NULL,"
    " snr INTEGER NOT NULL,"
    " batch INTEGER REFERENCES report_batch(id));"
    "CREATE INDEX report_spool_call ON report_spool(call, queued);"
    "CREATE INDEX report_spool_batch ON report_spool(batch);",
};
// clang-format on
static_assert(sizeof kMigrations / sizeof kMigrations[0] == StationDb::kSchemaVersion);

int user_version(sqlite3* db)
{
    Stmt q(db, "PRAGMA user_version");
    return q.step() == SQLITE_ROW ? static_cast<int>(q.integer(0)) : -1;
}

// Rolls back on scope exit unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db)
    {
        // IMMEDIATE takes the write lock now (waiting out the busy timeout),
        // so a second writer never fails half-way through.
        ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Transaction()
    {
        if (ok_ && !done_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool ok() const { return ok_; }
    bool commit()
    {
        done_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        return done_;
    }

private:
    sqlite3* db_;
    bool ok_ = false, done_ = false;
};

// A row of "SELECT id, utc, call, locator, mode, rf_hz, snr FROM report_spool".
SpoolRow spool_row(Stmt& q)
{
    SpoolRow row;
    row.id = q.integer(0);
    row.utc = q.real(1);
    row.call = q.text(2);
    row.locator = q.text(3);
    row.mode = q.text(4);
    row.rf_hz = q.real(5);
    row.snr = static_cast<int>(q.integer(6));
    return row;
}

int round_snr(double snr) { return static_cast<int>(std::lround(snr)); }

}  // namespace

int schema_version_of(const std::string& path)
{
    sqlite3* db = nullptr;
    int v = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        v = user_version(db);
    sqlite3_close(db);
    return v;
}

StationDb::~StationDb() { close(); }

void StationDb::close()
{
    sqlite3_close(db_);
    db_ = nullptr;
}

bool StationDb::fail(const std::string& what, std::string& err)
{
    err = path_ + ": " + what + (db_ ? std::string(": ") + sqlite3_errmsg(db_) : "");
    return false;
}

bool StationDb::exec(const char* sql, std::string& err)
{
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK)
        return true;
    err = path_ + ": " + (msg ? msg : "SQL error");
    sqlite3_free(msg);
    return false;
}

bool StationDb::open(const std::string& path, std::string& err, Mode mode, bool durable)
{
    close();
    path_ = path;
    const int flags =
        mode == Mode::write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        fail("cannot open", err);
        close();
        return false;
    }
    sqlite3_busy_timeout(db_, 10000);
    // The version is read before anything that could write (journal_mode
    // rewrites the header), so that a newer database stays as it was.
    version_ = user_version(db_);
    if (version_ < 0) {
        fail("not a database", err);
        close();
        return false;
    }
    if (version_ > kSchemaVersion) {
        err = path + ": schema version " + std::to_string(version_) +
              " is newer than this program's " + std::to_string(kSchemaVersion) +
              "; the database is left unchanged (use a newer KAVRO Console)";
        close();
        return false;
    }
    if (mode == Mode::read_only) {
        if (version_ == 0) {
            err = path + ": not a station database (no schema version)";
            close();
            return false;
        }
        return true;
    }
    // Switching to WAL needs the file alone for a moment and does not wait
    // out the busy timeout: a second program opening at the same time
    // retries here.
    bool wal = false;
    for (int i = 0; i < 1000 && !wal; ++i) {
        wal = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!wal && sqlite3_errcode(db_) != SQLITE_BUSY)
            break;
        if (!wal)
            ::usleep(10000);
    }
    if (!wal) {
        fail("cannot set WAL mode", err);
        close();
        return false;
    }
    if (!exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", err) ||
        !migrate(err)) {
        close();
        return false;
    }
    return true;
}

bool StationDb::migrate(std::string& err)
{
    Transaction t(db_);
    if (!t.ok())
        return fail("cannot lock for the schema update", err);
    // Read again under the lock: another program may have migrated meanwhile.
    version_ = user_version(db_);
    if (version_ > kSchemaVersion) {
        err = path_ + ": schema version " + std::to_string(version_) +
              " is newer than this program's " + std::to_string(kSchemaVersion);
        return false;
    }
    if (version_ == kSchemaVersion)
        return t.commit() || fail("commit", err);
    for (int v = version_; v < kSchemaVersion; ++v)
        if (!exec(kMigrations[v], err))
            return false;
    const std::string set = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (!exec(set.c_str(), err))
        return false;
    if (!t.commit())
        return fail("commit of the schema update", err);
    version_ = kSchemaVersion;
    return true;
}

namespace {

bool insert_report(sqlite3* db, const Spot& s, int64_t spot_id, double queued)
{
    Stmt q(db,
           "INSERT INTO report_spool(spot_id, queued, utc, call, locator, mode, rf_hz, snr)"
           " VALUES(?,?,?,?,?,?,?,?)");
    if (spot_id > 0)
        q.bind(1, spot_id);
    else
        q.bind_null(1);
    q.bind(2, queued);
    q.bind(3, s.utc);
    q.bind(4, s.call);
    q.bind(5, s.locator);
    q.bind(6, s.protocol);
    q.bind(7, s.rf_hz);
    q.bind(8, round_snr(s.snr));
    return q.step() == SQLITE_DONE;
}

}  // namespace

bool StationDb::insert(const Spot& s, bool spool, double queued, std::string& err)
{
    Transaction t(db_);
    if (!t.ok())
        return fail("cannot lock", err);
    Stmt q(db_,
           "INSERT INTO spots(utc, protocol, submode, call, locator, freq_hz, rf_hz, snr, drift,"
           " deep, frames, source, station, line) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    q.bind(1, iso_utc(s.utc, 3));
    q.bind(2, s.protocol);
    q.bind(3, s.submode);
    q.bind(4, s.call);
    q.bind(5, s.locator);
    q.bind(6, s.freq_hz);
    if (std::isnan(s.rf_hz))
        q.bind_null(7);
    else
        q.bind(7, s.rf_hz);
    q.bind(8, s.snr);
    q.bind(9, s.drift);
    q.bind(10, s.deep ? 1 : 0);
    q.bind(11, s.frames);
    q.bind(12, s.source);
    q.bind(13, s.station);
    q.bind(14, s.line);
    if (q.step() != SQLITE_DONE)
        return fail("insert", err);
    if (spool && !insert_report(db_, s, sqlite3_last_insert_rowid(db_), queued))
        return fail("spool", err);
    return t.commit() || fail("commit", err);
}

bool StationDb::spool_only(const Spot& s, double queued, std::string& err)
{
    // One statement is its own transaction, committed when step returns.
    return insert_report(db_, s, 0, queued) || fail("spool", err);
}

bool StationDb::queued_since(const std::string& call, double since)
{
    Stmt q(db_, "SELECT 1 FROM report_spool WHERE call = ? AND queued > ? LIMIT 1");
    q.bind(1, call);
    q.bind(2, since);
    return q.step() == SQLITE_ROW;
}

bool StationDb::load_batch(int64_t id, Batch& b)
{
    Stmt h(db_, "SELECT seq, export_time FROM report_batch WHERE id = ?");
    h.bind(1, id);
    if (h.step() != SQLITE_ROW)
        return false;
    b.id = id;
    b.seq = static_cast<uint32_t>(h.integer(0));
    b.export_time = static_cast<uint32_t>(h.integer(1));
    b.rows.clear();
    Stmt r(db_,
           "SELECT id, utc, call, locator, mode, rf_hz, snr FROM report_spool WHERE batch = ?"
           " ORDER BY id");
    r.bind(1, id);
    while (r.step() == SQLITE_ROW)
        b.rows.push_back(spool_row(r));
    return true;
}

bool StationDb::next_batch(int64_t owner, double now, double stale_before, size_t max_record_bytes,
                           size_t (*record_bytes)(const SpoolRow&), Batch& b, std::string& err)
{
    b = Batch{};
    err.clear();
    Transaction t(db_);
    if (!t.ok())
        return fail("cannot lock the spool", err);
    {
        Stmt old(db_,
                 "SELECT id FROM report_batch WHERE sent = 0 AND (owner = ? OR claimed < ?)"
                 " ORDER BY id LIMIT 1");
        old.bind(1, owner);
        old.bind(2, stale_before);
        if (old.step() == SQLITE_ROW) {
            const int64_t id = old.integer(0);
            Stmt claim(db_, "UPDATE report_batch SET owner = ?, claimed = ? WHERE id = ?");
            claim.bind(1, owner);
            claim.bind(2, now);
            claim.bind(3, id);
            if (claim.step() != SQLITE_DONE || !load_batch(id, b))
                return fail("spool batch", err);
            return t.commit() || fail("commit", err);
        }
    }
    std::vector<SpoolRow> rows;
    size_t bytes = 0;
    {
        Stmt p(db_,
               "SELECT id, utc, call, locator, mode, rf_hz, snr FROM report_spool"
               " WHERE batch IS NULL ORDER BY id LIMIT 256");
        while (p.step() == SQLITE_ROW) {
            SpoolRow row = spool_row(p);
            const size_t n = record_bytes(row);
            if (bytes + n > max_record_bytes)
                break;
            bytes += n;
            rows.push_back(std::move(row));
        }
    }
    if (rows.empty())
        return false;
    // The IPFIX sequence number counts the data records sent before: the
    // receiver record and the spots of every earlier batch.
    Stmt seq(db_, "SELECT value FROM meta WHERE key = 'report_seq'");
    const int64_t next = seq.step() == SQLITE_ROW ? seq.integer(0) : 0;
    Stmt nb(db_, "INSERT INTO report_batch(seq, export_time, owner, claimed) VALUES(?,?,?,?)");
    nb.bind(1, next & 0xffffffff);
    nb.bind(2, static_cast<int64_t>(now) & 0xffffffff);
    nb.bind(3, owner);
    nb.bind(4, now);
    if (nb.step() != SQLITE_DONE)
        return fail("spool batch", err);
    const int64_t id = sqlite3_last_insert_rowid(db_);
    Stmt up(db_, "UPDATE report_spool SET batch = ? WHERE id = ?");
    for (const auto& r : rows) {
        up.reset();
        up.bind(1, id);
        up.bind(2, r.id);
        if (up.step() != SQLITE_DONE)
            return fail("spool batch", err);
    }
    Stmt setseq(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES('report_seq', ?)");
    setseq.bind(1, next + static_cast<int64_t>(rows.size()) + 1);
    if (setseq.step() != SQLITE_DONE)
        return fail("spool batch", err);
    b.id = id;
    b.seq = static_cast<uint32_t>(next & 0xffffffff);
    b.export_time = static_cast<uint32_t>(static_cast<int64_t>(now) & 0xffffffff);
    b.rows = std::move(rows);
    return t.commit() || fail("commit", err);
}

bool StationDb::mark_sent(int64_t batch, std::string& err)
{
    Stmt q(db_, "UPDATE report_batch SET sent = 1 WHERE id = ?");
    q.bind(1, batch);
    return q.step() == SQLITE_DONE || fail("mark sent", err);
}

bool StationDb::adopt_batches(bool (*gone)(int64_t), int64_t new_owner, std::string& err)
{
    Transaction t(db_);
    if (!t.ok())
        return fail("cannot lock the spool", err);
    std::vector<int64_t> dead;
    {
        Stmt q(db_, "SELECT DISTINCT owner FROM report_batch WHERE sent = 0");
        while (q.step() == SQLITE_ROW)
            if (gone(q.integer(0)))
                dead.push_back(q.integer(0));
    }
    Stmt up(db_, "UPDATE report_batch SET owner = ? WHERE sent = 0 AND owner = ?");
    for (int64_t o : dead) {
        up.reset();
        up.bind(1, new_owner);
        up.bind(2, o);
        if (up.step() != SQLITE_DONE)
            return fail("spool", err);
    }
    return t.commit() || fail("commit", err);
}

int64_t StationDb::spool_waiting()
{
    Stmt q(db_,
           "SELECT count(*) FROM report_spool WHERE batch IS NULL OR batch IN"
           " (SELECT id FROM report_batch WHERE sent = 0)");
    return q.step() == SQLITE_ROW ? q.integer(0) : -1;
}

int64_t StationDb::spool_sent()
{
    Stmt q(db_,
           "SELECT count(*) FROM report_spool WHERE batch IN"
           " (SELECT id FROM report_batch WHERE sent = 1)");
    return q.step() == SQLITE_ROW ? q.integer(0) : -1;
}

int64_t StationDb::meta(const std::string& key, int64_t fallback)
{
    Transaction t(db_);
    Stmt q(db_, "SELECT value FROM meta WHERE key = ?");
    q.bind(1, key);
    if (q.step() == SQLITE_ROW)
        return q.integer(0);
    Stmt ins(db_, "INSERT INTO meta(key, value) VALUES(?, ?)");
    ins.bind(1, key);
    ins.bind(2, fallback);
    ins.step();
    t.commit();
    return fallback;
}

}  // namespace station
