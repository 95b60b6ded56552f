// The database speed test of the diagnostics command: as many rows as can be
// written in 30 s into a table of its own (DatabaseTest), all of them read
// back into "databasetest.txt" in the working directory, then the table
// emptied, dropped and the file vacuumed.
//
// It runs on a thread of its own with an SQLite connection of its own, so
// neither the game thread nor the worker (route traces) waits for it, and the
// plug-in's connection is never held. It writes in bursts of about 1 ms with
// a pause of about 1 ms between them, so a statement of the plug-in, which
// waits up to 2 ms for the write lock, always finds it free.
//
// With the fleet's shared database (db/pg_store.h) it tests what the server
// really uses: the same writes and read, each a round trip to PostgreSQL on
// a connection of the test's own, into a temporary table (only that
// connection sees it, and PostgreSQL drops it with the connection).
#pragma once

namespace brox {

// Says one text of the test to `target`. Called on the test's thread.
using SpeedTestReply = void (*)(const char* target, const char* text);

// Starts the test on the database file at `path` (null: the shared
// database, which must be started); its replies go to `target`
// through `reply` ("Now getting all the data. Wrote %d rows." when the
// writing ends, "Completed in %.3f seconds. %d results total." at the end).
// ("The database test could not reach the shared database." when it cannot
// connect). False when a test is already running. Game thread.
bool StartDatabaseSpeedTest(const char* path, const char* target, SpeedTestReply reply);
// Whether a test is running now. Any thread.
bool DatabaseSpeedTestRunning();
// Unload: a running test stops at its next row, drops its table and says
// nothing more; returns when its thread has ended. Game thread.
void StopDatabaseSpeedTest();

}  // namespace brox
