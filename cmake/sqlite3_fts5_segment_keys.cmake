# Edits of the pinned amalgamation (applied by sqlite3_edited.cmake): an FTS5 segment's
# b-tree keys never keep a term that was taken out of the segment.
#
# Every leaf of a segment but the first has a key in the table's "_idx" table: a prefix
# of the leaf's first term, one byte longer than what that term shares with the last term
# of the leaf before (and at times the whole term). In a dense vocabulary the key is often
# the whole term. Two operations took the term out of the leaf and left its key:
#  - a secure-delete that removes the last entry of a leaf's first term moves the next
#    term of the leaf up, and the key stays a prefix of the removed term;
#  - an incremental merge moves the first leaves of a segment into its output, drops them
#    and rewrites the next leaf to start at the first term it did not move; the dropped
#    leaves keep their keys, and the new first leaf its old one.
# So a term that an erasure removed from every leaf could stay readable, whole or for all
# but its last letters, in a key. With these edits the removal of a leaf's first term
# gives the leaf the shortest key that is a prefix of its new first term and still
# greater than the old key (so greater than every term of the leaves before), and a merge
# deletes the keys of the leaves it dropped and does the same for the new first leaf's
# key: every key stays a prefix of a term the segment holds. Lookups find the same leaves
# (a key needs only to lie above the terms of the leaves before and at or below the
# leaf's first term), the file format is unchanged, and FTS5's integrity-check holds.

korvane_anchored_edit(sqlite3.c _sqlite_text "the declaration before fts5TrimSegments()"
[==[
static void fts5TrimSegments(Fts5Index *p, Fts5Iter *pIter){]==]
[==[
/* korvane: runs zSql (a statement on the table's %_idx with ?1 = iSegid, ?2 = pA/nA and,
** when pB is not 0, ?3 = pB/nB). */
static void fts5KorvaneIdxWrite(
  Fts5Index *p, char *zSql, int iSegid,
  const u8 *pA, int nA, const u8 *pB, int nB
){
  sqlite3_stmt *pStmt = 0;
  fts5IndexPrepareStmt(p, &pStmt, zSql);
  if( p->rc==SQLITE_OK ){
    int rc;
    sqlite3_bind_int(pStmt, 1, iSegid);
    sqlite3_bind_blob(pStmt, 2, pA, nA, SQLITE_STATIC);
    if( pB ) sqlite3_bind_blob(pStmt, 3, pB, nB, SQLITE_STATIC);
    sqlite3_step(pStmt);
    rc = sqlite3_finalize(pStmt);
    if( p->rc==SQLITE_OK ) p->rc = rc;
  }
}

/* korvane: gives leaf iPgno of segment iSegid, whose first term is now pFirst/nFirst, a
** key that is a prefix of that term. pProbe/nProbe is a term at or above the leaf's key
** and below the next leaf's key (the term that was first, or the first term itself).
** The new key is pFirst cut one byte after what it shares with the old key: greater than
** the old key, so greater than every term of the leaves before, and at or below every
** term of the leaf. With bDropBefore, the keys below the leaf's (of leaves an incremental
** merge dropped) are deleted first. Nothing changes when the key found is not the leaf's. */
static void fts5KorvaneRekeyLeaf(
  Fts5Index *p, int iSegid, int iPgno,
  const u8 *pProbe, int nProbe,
  const u8 *pFirst, int nFirst,
  int bDropBefore
){
  Fts5Config *pConfig = p->pConfig;
  sqlite3_stmt *pSel = 0;
  u8 *pKey = 0;
  int nKey = 0;
  int iKeyPgno = 0;
  fts5IndexPrepareStmt(p, &pSel, sqlite3_mprintf(
      "SELECT term, pgno FROM '%q'.'%q_idx' WHERE segid=?1 AND term<=?2 "
      "ORDER BY term DESC LIMIT 1",
      pConfig->zDb, pConfig->zName
  ));
  if( p->rc==SQLITE_OK ){
    int rc;
    sqlite3_bind_int(pSel, 1, iSegid);
    sqlite3_bind_blob(pSel, 2, pProbe, nProbe, SQLITE_STATIC);
    if( sqlite3_step(pSel)==SQLITE_ROW ){
      nKey = sqlite3_column_bytes(pSel, 0);
      iKeyPgno = (int)(sqlite3_column_int64(pSel, 1)>>1);
      pKey = (u8*)sqlite3Fts5MallocZero(&p->rc, (sqlite3_int64)nKey+1);
      if( pKey && nKey>0 ) memcpy(pKey, sqlite3_column_blob(pSel, 0), nKey);
    }
    rc = sqlite3_finalize(pSel);
    if( p->rc==SQLITE_OK ) p->rc = rc;
  }
  if( p->rc==SQLITE_OK && pKey && iKeyPgno==iPgno ){
    int n = 0;
    while( n<nKey && n<nFirst && pKey[n]==pFirst[n] ) n++;
    if( bDropBefore ){
      fts5KorvaneIdxWrite(p, sqlite3_mprintf(
          "DELETE FROM '%q'.'%q_idx' WHERE segid=?1 AND term<?2",
          pConfig->zDb, pConfig->zName
      ), iSegid, pKey, nKey, 0, 0);
    }
    if( p->rc==SQLITE_OK && n<nKey && n<nFirst && pFirst[n]>pKey[n] ){
      fts5KorvaneIdxWrite(p, sqlite3_mprintf(
          "UPDATE OR IGNORE '%q'.'%q_idx' SET term=?3 WHERE segid=?1 AND term=?2",
          pConfig->zDb, pConfig->zName
      ), iSegid, pKey, nKey, pFirst, n+1);
    }
  }
  sqlite3_free(pKey);
}

static void fts5TrimSegments(Fts5Index *p, Fts5Iter *pIter){]==])

korvane_anchored_edit(sqlite3.c _sqlite_text "fts5TrimSegments()"
[==[
          fts5DataWrite(p, iLeafRowid, buf.p, buf.n);
]==]
[==[
          fts5DataWrite(p, iLeafRowid, buf.p, buf.n);
          /* korvane: the dropped leaves' keys go, the new first leaf's fits its term */
          fts5KorvaneRekeyLeaf(p, iId, pSeg->iTermLeafPgno,
              pSeg->term.p, pSeg->term.n, pSeg->term.p, pSeg->term.n, 1
          );
]==])

korvane_anchored_edit(sqlite3.c _sqlite_text "the declarations of fts5DoSecureDelete()"
[==[
  int iDelKeyOff = 0;       /* Offset of deleted key, if any */
]==]
[==[
  int iDelKeyOff = 0;       /* Offset of deleted key, if any */
  Fts5Buffer korvaneFirst = {0, 0, 0};  /* korvane: the leaf's new first term, if it changed */
]==])

korvane_anchored_edit(sqlite3.c _sqlite_text "fts5DoSecureDelete(), where the next term replaces the removed one"
[==[
        memmove(&aPg[iOff], &aPg[iNextOff], nSuffix2);
]==]
[==[
        memmove(&aPg[iOff], &aPg[iNextOff], nSuffix2);
        if( iKey==1 && pSeg->iLeafPgno!=1 && p->rc==SQLITE_OK ){
          /* korvane: the removed term was the leaf's first; this one is now */
          fts5BufferSet(&p->rc, &korvaneFirst,
              (int)(nPrefix2+nSuffix2), &aPg[iOff-(int)(nPrefix2-nPrefix)]
          );
        }
]==])

korvane_anchored_edit(sqlite3.c _sqlite_text "the end of fts5DoSecureDelete()"
[==[
    fts5DataWrite(p, FTS5_SEGMENT_ROWID(iSegid,pSeg->iLeafPgno), aPg, nPg);
  }
  sqlite3_free(aIdx);
}]==]
[==[
    fts5DataWrite(p, FTS5_SEGMENT_ROWID(iSegid,pSeg->iLeafPgno), aPg, nPg);
    if( korvaneFirst.n>0 ){
      /* korvane: the key of the leaf was a prefix of the removed term */
      fts5KorvaneRekeyLeaf(p, iSegid, pSeg->iLeafPgno,
          pSeg->term.p, pSeg->term.n, korvaneFirst.p, korvaneFirst.n, 0
      );
    }
  }
  fts5BufferFree(&korvaneFirst);
  sqlite3_free(aIdx);
}]==])
