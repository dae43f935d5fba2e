/* The same work as bench.tcl, done with libpq alone: the floor Kovra is measured against.
 * Usage: kovra_raw ROWS   (the server comes from the PG* environment variables) */
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Times three transfers of the same generated rows over one connection: a query result read value
   by value, a COPY out and a COPY in. Each phase restarts t just before its command and prints the
   elapsed seconds once its results are used up. */
static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* On success the caller still owns r and must clear it. */
static void check(PGresult *r, ExecStatusType want, PGconn *c) {
    if (PQresultStatus(r) != want) {
        fprintf(stderr, "%s", PQerrorMessage(c));
        exit(1);
    }
}

int main(int argc, char **argv) {
    long rows = argc > 1 ? atol(argv[1]) : 1000000;
    PGconn *c = PQconnectdb("");
    if (PQstatus(c) != CONNECTION_OK) {
        fprintf(stderr, "%s", PQerrorMessage(c));
        return 1;
    }
    char sql[256];
    snprintf(sql, sizeof sql, "select g, 'row ' || g from generate_series(1, %ld) g", rows);

    double t = now();
    PGresult *r = PQexec(c, sql);
    check(r, PGRES_TUPLES_OK, c);
    size_t total = 0;
    for (int i = 0; i < PQntuples(r); ++i)
        for (int j = 0; j < PQnfields(r); ++j) total += strlen(PQgetvalue(r, i, j));
    PQclear(r);
    printf("raw fetch      %8.3f s (%zu bytes)\n", now() - t, total);

    snprintf(sql, sizeof sql, "copy (select g, 'row ' || g from generate_series(1, %ld) g) to stdout", rows);
    t = now();
    r = PQexec(c, sql);
    check(r, PGRES_COPY_OUT, c);
    PQclear(r);
    char *buf;
    int n;
    total = 0;
    while ((n = PQgetCopyData(c, &buf, 0)) > 0) {
        /* n counts the tab and newline too, so row 1 adds 8 bytes here but 6 in the fetch above. */
        total += n;
        PQfreemem(buf);
    }
    while ((r = PQgetResult(c)) != NULL) PQclear(r);
    printf("raw copy out   %8.3f s (%zu bytes)\n", now() - t, total);

    /* Created before the clock restarts, so its cost stays out of the copy in time. */
    r = PQexec(c, "create temporary table sink (g int, t text)");
    PQclear(r);
    t = now();
    r = PQexec(c, "copy sink from stdin");
    check(r, PGRES_COPY_IN, c);
    PQclear(r);
    char line[64];
    for (long i = 1; i <= rows; ++i) {
        /* Two 19-digit numbers need 45 bytes with the NUL, so the row fits in line. */
        int len = snprintf(line, sizeof line, "%ld\trow %ld\n", i, i);
        PQputCopyData(c, line, len);
    }
    /* NULL ends the COPY normally; the loop below then waits for the server to finish, inside the
       measured time. */
    PQputCopyEnd(c, NULL);
    while ((r = PQgetResult(c)) != NULL) PQclear(r);
    printf("raw copy in    %8.3f s\n", now() - t);
    PQfinish(c);
    return 0;
}
