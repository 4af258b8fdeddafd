#pragma once
// The station database (SQLite): the spots, and the spool of reports to the
// spot network. WAL mode and a busy timeout, so that two programs can write
// one database; each write is one transaction that has committed when the
// call returns. The schema carries its version in PRAGMA user_version and is
// brought up to date by a table of migration steps; a database of a newer
// schema is refused and left as it is.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "station/spot.h"

namespace station {

// One report waiting in the spool.
struct SpoolRow {
    int64_t id = 0;
    double utc = 0.0;  // frame start
    std::string call, locator, mode;
    double rf_hz = 0.0;
    int snr = 0;
};

// Spool rows claimed for one datagram: its IPFIX sequence number and export
// time are fixed when it is claimed, so a datagram sent again after a crash
// carries the same records under the same sequence number.
struct Batch {
    int64_t id = 0;
    uint32_t seq = 0;
    uint32_t export_time = 0;
    std::vector<SpoolRow> rows;
};

class StationDb {
public:
    static constexpr int kSchemaVersion = 2;

    enum class Mode { write, read_only };

    StationDb() = default;
    StationDb(const StationDb&) = delete;
    StationDb& operator=(const StationDb&) = delete;
    ~StationDb();

    // Opens (creating it when writing) and migrates to kSchemaVersion. A
    // read-only open migrates nothing. durable: each commit reaches the disk
    // (synchronous=FULL); otherwise it survives a killed process but not a
    // power cut (synchronous=NORMAL). false with err naming the file.
    bool open(const std::string& path, std::string& err, Mode mode = Mode::write,
              bool durable = true);
    void close();
    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }
    int schema_version() const { return version_; }

    // The spot, and when spool is set its report row too, in one
    // transaction; returns after COMMIT. queued: the reporter's clock.
    bool insert(const Spot& spot, bool spool, double queued, std::string& err);
    // A report row alone (the spool file without a station database).
    bool spool_only(const Spot& spot, double queued, std::string& err);
    // Whether a report of call was queued after since.
    bool queued_since(const std::string& call, double since);

    // The oldest claimed batch not yet marked sent (a crash or a failed send
    // left it; its claim is renewed to now), or a new batch of pending rows whose records total at
    // most max_record_bytes (record_bytes measures one). false with empty b.rows when nothing
    // waits; false with err set on a database error. owner: the calling run's token. A batch of
    // another run is taken over only when that run has not tried it since stale_before (the run
    // died).
    bool next_batch(int64_t owner, double now, double stale_before, size_t max_record_bytes,
                    size_t (*record_bytes)(const SpoolRow&), Batch& b, std::string& err);
    bool mark_sent(int64_t batch, std::string& err);
    // Gives the unsent batches of every owner for which gone(owner) holds
    // to new_owner (a run that died left them).
    bool adopt_batches(bool (*gone)(int64_t owner), int64_t new_owner, std::string& err);
    // Counts of the spool: rows waiting (unclaimed or in an unsent batch)
    // and rows sent.
    int64_t spool_waiting();
    int64_t spool_sent();

    // A value of the meta table, set to fallback (in one transaction with
    // the read) when missing.
    int64_t meta(const std::string& key, int64_t fallback);

    bool exec(const char* sql, std::string& err);

private:
    bool migrate(std::string& err);
    bool fail(const std::string& what, std::string& err);
    bool load_batch(int64_t id, Batch& b);

    sqlite3* db_ = nullptr;
    std::string path_;
    int version_ = 0;
};

// The schema version of the file at path without changing it; -1 when it
// cannot be read.
int schema_version_of(const std::string& path);

}  // namespace station
