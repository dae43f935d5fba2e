// The benchmark's C++ client on libpq alone: the least work that still touches every value.
// Every workload here has a twin in the Tcl clients; each prints the same check line.
//
//   kovra_bench_c WORKLOAD ?VARIANT ...?
//
// The server comes from the PG* environment variables, the sizes from BENCH_* ones (see
// bench/run.tcl). Output: one "check ..." line, then "time wall=S cpu=S rss=KiB".
#include <libpq-fe.h>
#include <libpq/libpq-fs.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

struct PqClear { void operator()(PGresult *r) const noexcept { PQclear(r); } };
using ResultPtr = std::unique_ptr<PGresult, PqClear>;
struct PqFinish { void operator()(PGconn *c) const noexcept { PQfinish(c); } };
using ConnPtr = std::unique_ptr<PGconn, PqFinish>;

[[noreturn]] void fail(const char *what, PGconn *c) {
    std::fprintf(stderr, "kovra_bench_c: %s: %s", what, c ? PQerrorMessage(c) : "\n");
    std::exit(1);
}

long env_long(const char *name, long fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::atol(v) : fallback;
}

ConnPtr connect() {
    ConnPtr c(PQconnectdb(""));
    if (PQstatus(c.get()) != CONNECTION_OK) fail("connect", c.get());
    return c;
}

// Runs a statement that must end with the given status.
ResultPtr must(PGconn *c, PGresult *r, ExecStatusType want, const char *what) {
    ResultPtr res(r);
    if (PQresultStatus(r) != want) fail(what, c);
    return res;
}

void exec_ok(PGconn *c, const char *sql) { must(c, PQexec(c, sql), PGRES_COMMAND_OK, sql); }

// Wall and CPU time of the measured part; peak resident memory of the whole process.
class Meter {
public:
    void start() {
        clock_gettime(CLOCK_MONOTONIC, &wall_);
        cpu_ = cpu_now();
    }
    void stop() {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        wall_s_ = (t.tv_sec - wall_.tv_sec) + (t.tv_nsec - wall_.tv_nsec) / 1e9;
        cpu_s_ = cpu_now() - cpu_;
    }
    void report() const {
        rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        std::printf("time wall=%.6f cpu=%.6f rss=%ld\n", wall_s_, cpu_s_, ru.ru_maxrss);
    }

private:
    static double cpu_now() {
        rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
               (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    timespec wall_{};
    double cpu_ = 0, wall_s_ = 0, cpu_s_ = 0;
};

Meter meter;

// W0: connect and disconnect, BENCH_CONNECTS times.
void connects() {
    long n = env_long("BENCH_CONNECTS", 500);
    meter.start();
    long ok = 0;
    for (long i = 0; i < n; ++i) ok += connect() ? 1 : 0;
    meter.stop();
    std::printf("check connects=%ld\n", ok);
}

// W1: fetch every row of t and read every value.
void fetch() {
    ConnPtr c = connect();
    meter.start();
    ResultPtr r = must(c.get(), PQexec(c.get(), "select id, name, val, ts from t"), PGRES_TUPLES_OK, "fetch");
    long rows = PQntuples(r.get());
    int cols = PQnfields(r.get());
    long bytes = 0;
    for (long i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) bytes += std::strlen(PQgetvalue(r.get(), i, j));
    r.reset();
    meter.stop();
    std::printf("check rows=%ld bytes=%ld\n", rows, bytes);
}

// W1 in libpq's single-row mode: every row read as it arrives, one result per row, the
// anchor of a client that streams rows (kovra::foreach).
void fetch_single_rows() {
    ConnPtr c = connect();
    PGconn *cn = c.get();
    meter.start();
    if (!PQsendQuery(cn, "select id, name, val, ts from t")) fail("send", cn);
    if (!PQsetSingleRowMode(cn)) fail("single-row mode", cn);
    long rows = 0, bytes = 0;
    for (;;) {
        ResultPtr r(PQgetResult(cn));
        if (!r) fail("fetch", cn);
        ExecStatusType st = PQresultStatus(r.get());
        if (st == PGRES_TUPLES_OK) break;
        if (st != PGRES_SINGLE_TUPLE) fail("fetch", cn);
        int cols = PQnfields(r.get());
        for (int j = 0; j < cols; ++j) bytes += std::strlen(PQgetvalue(r.get(), 0, j));
        ++rows;
    }
    while (PGresult *more = PQgetResult(cn)) PQclear(more);
    meter.stop();
    std::printf("check rows=%ld bytes=%ld\n", rows, bytes);
}

// W2: BENCH_TRIPS round trips of one small query, with a parameter or without.
void trips(bool param, bool prepared) {
    long n = env_long("BENCH_TRIPS", 20000);
    ConnPtr c = connect();
    PGconn *cn = c.get();
    const char *sql = param ? "select $1::int + 1" : "select 1";
    meter.start();
    if (prepared) must(cn, PQprepare(cn, "trip", sql, 0, nullptr), PGRES_COMMAND_OK, "prepare");
    long sum = 0;
    char text[24];
    const char *values[1] = {text};
    for (long i = 1; i <= n; ++i) {
        std::snprintf(text, sizeof text, "%ld", i);
        int np = param ? 1 : 0;
        PGresult *r = prepared ? PQexecPrepared(cn, "trip", np, np ? values : nullptr, nullptr, nullptr, 0)
                     : param   ? PQexecParams(cn, sql, 1, nullptr, values, nullptr, nullptr, 0)
                               : PQexec(cn, sql);
        ResultPtr res = must(cn, r, PGRES_TUPLES_OK, "trip");
        sum += std::atol(PQgetvalue(r, 0, 0));
    }
    meter.stop();
    std::printf("check trips=%ld sum=%ld\n", n, sum);
}

// W2p in libpq's pipeline mode: every statement sent before its result is read, the anchor of
// kovra::batch on the same protocol: the text parsed once as the unnamed statement, then
// each trip a bind and execute of it. With oneSync the statements share one sync point
// (kovra::batch -atomic 1); without it each has its own, so each stands alone.
void trips_pipelined(bool oneSync) {
    long n = env_long("BENCH_TRIPS", 20000);
    ConnPtr c = connect();
    PGconn *cn = c.get();
    meter.start();
    if (!PQenterPipelineMode(cn)) fail("pipeline mode", cn);
    // Non-blocking, so that sending never waits on a server that waits on us to read.
    if (PQsetnonblocking(cn, 1) != 0) fail("non-blocking", cn);
    if (!PQsendPrepare(cn, "", "select $1::int + 1", 1, nullptr)) fail("prepare", cn);
    long sent = 0, got = 0, sum = 0;
    long syncs = oneSync ? 1 : n, syncsSeen = 0;
    bool parsed = false;
    char text[24];
    const char *values[1] = {text};
    int sock = PQsocket(cn);
    while (syncsSeen < syncs) {
        // A burst of statements into libpq's buffer, then as much of it to the socket as it takes.
        for (int k = 0; k < 256 && sent < n; ++k) {
            std::snprintf(text, sizeof text, "%ld", sent + 1);
            if (!PQsendQueryPrepared(cn, "", 1, values, nullptr, nullptr, 0)) fail("send", cn);
            ++sent;
            if ((!oneSync || sent == n) && !PQpipelineSync(cn)) fail("sync", cn);
        }
        int unsent = PQflush(cn);
        if (unsent < 0) fail("flush", cn);
        // Wait only when all is sent, or the socket takes no more; else read what has come.
        if (sent == n || unsent == 1) {
            fd_set rd, wr;
            FD_ZERO(&rd);
            FD_ZERO(&wr);
            FD_SET(sock, &rd);
            if (unsent == 1) FD_SET(sock, &wr);
            if (select(sock + 1, &rd, &wr, nullptr, nullptr) < 0 && errno != EINTR) fail("select", nullptr);
        }
        if (!PQconsumeInput(cn)) fail("consume", cn);
        int nulls = 0;
        while (syncsSeen < syncs && !PQisBusy(cn)) {
            PGresult *r = PQgetResult(cn);
            if (r == nullptr) {  // the end of one statement's results; two: nothing is due
                if (++nulls == 2) break;
                continue;
            }
            nulls = 0;
            ResultPtr res(r);
            ExecStatusType st = PQresultStatus(r);
            if (st == PGRES_PIPELINE_SYNC) {
                ++syncsSeen;
            } else if (st == PGRES_TUPLES_OK) {
                sum += std::atol(PQgetvalue(r, 0, 0));
                ++got;
            } else if (st != PGRES_COMMAND_OK || parsed) {
                fail("pipelined trip", cn);
            } else {
                parsed = true;  // the prepare's result
            }
        }
    }
    if (!PQexitPipelineMode(cn)) fail("exit pipeline mode", cn);
    meter.stop();
    std::printf("check trips=%ld sum=%ld\n", got, sum);
}

// The COPY text of t, as the runner dumped it to BENCH_DATA, split into lines.
struct Lines {
    std::string text;
    std::vector<std::pair<size_t, size_t>> spans;  // offset, length without the newline
};

Lines read_lines() {
    const char *path = std::getenv("BENCH_DATA");
    if (!path) fail("BENCH_DATA is not set", nullptr);
    FILE *f = std::fopen(path, "rb");
    if (!f) fail(path, nullptr);
    Lines l;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) l.text.append(buf, n);
    std::fclose(f);
    size_t at = 0;
    while (at < l.text.size()) {
        size_t nl = l.text.find('\n', at);
        if (nl == std::string::npos) nl = l.text.size();
        l.spans.emplace_back(at, nl - at);
        at = nl + 1;
    }
    return l;
}

// W3: COPY the rows of t into t_in, one PQputCopyData per row, or with chunks in pieces of
// 64 KiB (whole rows), as kovra::copy sends them.
void copy_in(bool chunks) {
    Lines lines = read_lines();
    ConnPtr c = connect();
    PGconn *cn = c.get();
    exec_ok(cn, "truncate t_in");
    meter.start();
    must(cn, PQexec(cn, "copy t_in from stdin"), PGRES_COPY_IN, "copy in");
    long bytes = 0;
    const size_t chunk = 65536;
    size_t from = 0, upto = 0;  // the rows not yet sent, in lines.text
    for (auto &s : lines.spans) {
        // Each row goes with its newline, as a Tcl puts sends it.
        bytes += long(s.second);
        if (!chunks) {
            if (PQputCopyData(cn, lines.text.data() + s.first, int(s.second + 1)) != 1) fail("put", cn);
            continue;
        }
        upto = s.first + s.second + 1;
        if (upto - from >= chunk) {
            if (PQputCopyData(cn, lines.text.data() + from, int(upto - from)) != 1) fail("put", cn);
            from = upto;
        }
    }
    if (chunks && upto > from && PQputCopyData(cn, lines.text.data() + from, int(upto - from)) != 1)
        fail("put", cn);
    if (PQputCopyEnd(cn, nullptr) != 1) fail("end", cn);
    must(cn, PQgetResult(cn), PGRES_COMMAND_OK, "copy in result");
    while (PGresult *more = PQgetResult(cn)) PQclear(more);
    meter.stop();
    // What arrived, counted by the server.
    ResultPtr r = must(cn, PQexec(cn, "select count(*) from t_in"), PGRES_TUPLES_OK, "count");
    long rows = std::atol(PQgetvalue(r.get(), 0, 0));
    std::printf("check rows=%ld bytes=%ld\n", rows, bytes);
}

// W4: COPY t out, reading it row by row.
void copy_out() {
    ConnPtr c = connect();
    PGconn *cn = c.get();
    meter.start();
    must(cn, PQexec(cn, "copy t to stdout"), PGRES_COPY_OUT, "copy out");
    long rows = 0, bytes = 0;
    char *buf;
    int n;
    while ((n = PQgetCopyData(cn, &buf, 0)) > 0) {
        ++rows;
        bytes += n - 1;  // without the newline, as gets returns it
        PQfreemem(buf);
    }
    if (n == -2) fail("copy data", cn);
    must(cn, PQgetResult(cn), PGRES_COMMAND_OK, "copy out result");
    meter.stop();
    std::printf("check rows=%ld bytes=%ld\n", rows, bytes);
}

// W5: BENCH_NOTIFIES notifications with distinct payloads, sent by a second connection in
// one statement, each handled as it arrives.
void notifies() {
    long n = env_long("BENCH_NOTIFIES", 20000);
    ConnPtr listener = connect(), sender = connect();
    PGconn *ln = listener.get();
    exec_ok(ln, "listen bench");
    char sql[128];
    std::snprintf(sql, sizeof sql, "select pg_notify('bench', g::text) from generate_series(1, %ld) g", n);
    meter.start();
    must(sender.get(), PQexec(sender.get(), sql), PGRES_TUPLES_OK, "notify");
    long got = 0, bytes = 0;
    int sock = PQsocket(ln);
    while (got < n) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(sock, &rd);
        if (select(sock + 1, &rd, nullptr, nullptr, nullptr) < 0 && errno != EINTR) fail("select", nullptr);
        if (!PQconsumeInput(ln)) fail("consume", ln);
        while (PGnotify *note = PQnotifies(ln)) {
            ++got;
            bytes += long(std::strlen(note->extra));
            PQfreemem(note);
        }
    }
    meter.stop();
    std::printf("check notifies=%ld\n", got);
}

// W6: BENCH_TXNS TPC-B-like transactions. Transactions come in pairs on one account, the
// second undoing the first, so the tables end as they began and the sum of the balances
// read is the same in every run.
void tpcb(bool prepared) {
    long n = env_long("BENCH_TXNS", 5000), scale = env_long("BENCH_SCALE", 10);
    ConnPtr c = connect();
    PGconn *cn = c.get();
    static const char *const sql[] = {
        "update pgbench_accounts set abalance = abalance + $1 where aid = $2",
        "select abalance from pgbench_accounts where aid = $1",
        "update pgbench_tellers set tbalance = tbalance + $1 where tid = $2",
        "update pgbench_branches set bbalance = bbalance + $1 where bid = $2",
        "insert into pgbench_history (tid, bid, aid, delta, mtime) values ($1, $2, $3, $4, current_timestamp)",
    };
    static const char *const names[] = {"acc", "sel", "tel", "bra", "his"};
    static const int nparams[] = {2, 1, 2, 2, 4};
    meter.start();
    if (prepared)
        for (int s = 0; s < 5; ++s) must(cn, PQprepare(cn, names[s], sql[s], 0, nullptr), PGRES_COMMAND_OK, "prepare");
    long sum = 0, changed = 0;
    char aid[24], tid[24], bid[24], delta[24];
    const char *const params[5][4] = {
        {delta, aid}, {aid}, {delta, tid}, {delta, bid}, {tid, bid, aid, delta}};
    for (long i = 0; i < n; ++i) {
        long k = i / 2, d = k % 9999 + 1;
        std::snprintf(aid, sizeof aid, "%ld", k * 7919 % (100000 * scale) + 1);
        std::snprintf(tid, sizeof tid, "%ld", i % (10 * scale) + 1);
        std::snprintf(bid, sizeof bid, "%ld", i % scale + 1);
        std::snprintf(delta, sizeof delta, "%ld", i % 2 ? -d : d);
        exec_ok(cn, "begin");
        for (int s = 0; s < 5; ++s) {
            PGresult *r = prepared ? PQexecPrepared(cn, names[s], nparams[s], params[s], nullptr, nullptr, 0)
                                   : PQexecParams(cn, sql[s], nparams[s], nullptr, params[s], nullptr, nullptr, 0);
            ResultPtr res = must(cn, r, s == 1 ? PGRES_TUPLES_OK : PGRES_COMMAND_OK, sql[s]);
            if (s == 1) sum += std::atol(PQgetvalue(r, 0, 0));
            else changed += std::atol(PQcmdTuples(r));
        }
        exec_ok(cn, "end");
    }
    meter.stop();
    std::printf("check txns=%ld changed=%ld sum=%ld\n", n, changed, sum);
}

// W7: write BENCH_LO_BYTES into a new large object in 64 KiB chunks, read them back, checksum.
void large_object() {
    const int chunk = 65536;
    long total = env_long("BENCH_LO_BYTES", 64L << 20);
    std::vector<char> data(chunk), back(chunk);
    for (int j = 0; j < chunk; ++j) data[j] = char(j & 0xff);
    ConnPtr c = connect();
    PGconn *cn = c.get();
    meter.start();
    exec_ok(cn, "begin");
    Oid oid = lo_creat(cn, INV_READ | INV_WRITE);
    if (oid == InvalidOid) fail("lo_creat", cn);
    int fd = lo_open(cn, oid, INV_READ | INV_WRITE);
    if (fd < 0) fail("lo_open", cn);
    long written = 0, read = 0;
    for (long at = 0; at < total; at += chunk) {
        int n = lo_write(cn, fd, data.data(), chunk);
        if (n < 0) fail("lo_write", cn);
        written += n;
    }
    if (lo_lseek(cn, fd, 0, SEEK_SET) != 0) fail("lo_lseek", cn);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
        int n = lo_read(cn, fd, back.data(), chunk);
        if (n < 0) fail("lo_read", cn);
        if (n == 0) break;
        crc = crc32(crc, reinterpret_cast<const Bytef *>(back.data()), uInt(n));
        read += n;
    }
    lo_close(cn, fd);
    lo_unlink(cn, oid);
    exec_ok(cn, "commit");
    meter.stop();
    std::printf("check written=%ld read=%ld crc=%lu\n", written, read, crc);
}

}  // namespace

int main(int argc, char **argv) {
    std::string w = argc > 1 ? argv[1] : "", v = argc > 2 ? argv[2] : "";
    if (w == "version") {
        int v = PQlibVersion();
        std::printf("libpq %d.%d\n", v / 10000, v % 10000);
        return 0;
    }
    if (w == "W0") connects();
    else if (w == "W1") v == "single" ? fetch_single_rows() : fetch();
    else if (w == "W2p" && v == "pipeline") trips_pipelined(argc > 3 && std::string(argv[3]) == "atomic");
    else if (w == "W2p" || w == "W2s") trips(w == "W2p", v == "prepared");
    else if (w == "W3") copy_in(v == "chunks");
    else if (w == "W4") copy_out();
    else if (w == "W5") notifies();
    else if (w == "W6") tpcb(v == "prepared");
    else if (w == "W7") large_object();
    else {
        std::fprintf(stderr, "usage: kovra_bench_c W0|W1|W2p|W2s|W3|W4|W5|W6|W7 ?variant ...?\n");
        return 2;
    }
    meter.report();
    return 0;
}
