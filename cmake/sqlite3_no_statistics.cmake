# Edit of the pinned amalgamation (applied by sqlite3_edited.cmake): the query planner
# reads no statistics out of the file.
#
# When a connection loads a schema, SQLite reads the sqlite_stat1 table (which ANALYZE
# writes) and takes its rows as the sizes of the tables and the selectivity of each
# index. Nothing of the engine runs ANALYZE, so rows there were written by another
# program, about tables the engine alone reads and writes: rows that call every index
# useless made a text search over 60,000 notes take seconds instead of milliseconds, and
# a read by logical id scan the table. With this edit every connection plans with
# SQLite's own estimates, as it does on a file without the table, whatever the table
# holds; the table and its rows stay in the file as they are. (sqlite_stat4 is not read
# by this build: SQLITE_ENABLE_STAT4 is off.)

korvane_anchored_edit(sqlite3.c _sqlite_text "sqlite3AnalysisLoad()"
[==[
  if( (pStat1 = sqlite3FindTable(db, "sqlite_stat1", sInfo.zDatabase))
   && IsOrdinaryTable(pStat1)
  ){]==]
[==[
  /* korvane: the planner keeps SQLite's own estimates; no statistics are read */
  pStat1 = 0;
  if( pStat1 && IsOrdinaryTable(pStat1) ){]==])
