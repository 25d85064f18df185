# Edit of the pinned amalgamation (applied by sqlite3_edited.cmake): a read that the
# operating system failed is an I/O error, whatever its errno.
#
# SQLite's Unix layer answers a read failed with EIO, ERANGE or ENXIO with
# SQLITE_IOERR_CORRUPTFS, which the statement that met it turns into SQLITE_CORRUPT
# ("database disk image is malformed"), and the connection then records no errno. A
# passing failure of the disk (one failed read of a log frame) then reads as a damaged
# file, and a user told so may throw a sound file away. With this edit such a read is
# SQLITE_IOERR_READ like every other failed read, and errno holds the system's reason
# when SQLite records it for the connection (sqlite3_system_errno). Inside SQLite both
# codes are I/O errors alike (the pager treats every SQLITE_IOERR the same), so nothing
# else changes. Damage is still found where SQLite finds it: in bytes it has read.

korvane_anchored_edit(sqlite3.c _sqlite_text "unixRead()"
[==[
    switch( pFile->lastErrno ){
      case ERANGE:
      case EIO:
#ifdef ENXIO
      case ENXIO:
#endif
#ifdef EDEVERR
      case EDEVERR:
#endif
        return SQLITE_IOERR_CORRUPTFS;
    }
    return SQLITE_IOERR_READ;]==]
[==[
    /* korvane: every failed read is an I/O error, its errno kept for the connection */
    errno = pFile->lastErrno;
    return SQLITE_IOERR_READ;]==])
