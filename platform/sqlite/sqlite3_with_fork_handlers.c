/*
** The pinned SQLite amalgamation, compiled together with the fork handlers it lacks.
**
** fork() copies SQLite's process-wide state into the child, but none of the parent's
** threads and none of its POSIX record locks:
**  - a global mutex that a parent thread held at that moment stays held in the child for
**    good, and the child's next open waits on it forever;
**  - the unix VFS's table of open files (one entry per inode, with the lock counts, the
**    spare descriptors and the mapped WAL index of the parent's connections) tells the
**    child it holds locks it does not hold. A connection the child opens on one of those
**    files would join the parent's entry: it would take no real shared lock on the
**    database and no lock on the WAL index's dead-man switch, so another process could
**    checkpoint and delete the WAL, or reset the index, under it; and once the parent has
**    closed the file, it would go on with the parent's deleted WAL index.
** So the handlers hold, across the fork, the global mutexes that opening a connection takes,
** and the child starts with an empty inode table. The parent's entries are left as they
** are, unreachable: the connections that use them are never used nor closed in the child.
** The mutexes are taken in the order SQLite nests them, or a fork deadlocks with a thread
** of SQLite's that holds one and waits for the next: naming a temporary file holds the unix
** VFS's mutex (which is also the temporary directory's) and then takes the PRNG's, and the
** PRNG's first use takes the main one (to find the default VFS). So: the unix VFS's, the
** PRNG's, the main one.
*/
#include "sqlite3.c"

void korvane_sqlite3_fork_prepare(void);
void korvane_sqlite3_fork_parent(void);
void korvane_sqlite3_fork_child(void);

/* Whether the prepare handler took the mutexes (SQLite was initialized, with mutexes). */
static int korvane_fork_mutexes_held = 0;

void korvane_sqlite3_fork_prepare(void) {
  korvane_fork_mutexes_held = sqlite3GlobalConfig.isInit && sqlite3GlobalConfig.bCoreMutex;
  if (!korvane_fork_mutexes_held) return;
  unixEnterMutex();
  sqlite3_mutex_enter(sqlite3MutexAlloc(SQLITE_MUTEX_STATIC_PRNG));
  sqlite3_mutex_enter(sqlite3MutexAlloc(SQLITE_MUTEX_STATIC_MAIN));
}

static void korvane_fork_release_mutexes(void) {
  if (!korvane_fork_mutexes_held) return;
  korvane_fork_mutexes_held = 0;
  sqlite3_mutex_leave(sqlite3MutexAlloc(SQLITE_MUTEX_STATIC_MAIN));
  sqlite3_mutex_leave(sqlite3MutexAlloc(SQLITE_MUTEX_STATIC_PRNG));
  unixLeaveMutex();
}

void korvane_sqlite3_fork_parent(void) { korvane_fork_release_mutexes(); }

void korvane_sqlite3_fork_child(void) {
  inodeList = 0;
  korvane_fork_release_mutexes();
}
