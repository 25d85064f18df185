# Edit of the pinned amalgamation (applied by sqlite3_edited.cmake): a connection
# remembers, while its view of the database stays the same, where the overflow chains of
# the rows its blob handles read lie, so a read at an offset deep in a large blob goes
# straight to the page that holds it.
#
# A blob larger than a page is stored as a chain of overflow pages, each naming the next.
# A blob handle (sqlite3_blob_read) reads at an offset by walking the chain from its
# start, and notes the pages it walked for the handle's later reads; a new handle, or one
# moved to another row, starts again from nothing. The vector extension keeps a chunk's
# float vectors (1,024 of them, 1.5 MB) in one blob, so a search that rescores a vector
# near the end of a chunk walked some 380 pages to read 1,536 bytes, in every search.
#
# Here the page numbers a blob handle walks are also kept for the connection (the b-tree
# it reads), per row of a table, and a handle that reads that row later starts from them.
# They are kept only while the connection's data version stays the one they were read
# at: that number changes whenever the database's content may have changed for the
# connection (another connection's commit, seen when its next read transaction starts;
# its own commit; anything that makes SQLite drop its own page cache), so the pages are
# dropped exactly when SQLite drops the cached pages themselves. Within a write
# transaction of the connection, whose changes move no data version until they commit
# (and may be rolled back), they are neither used nor kept. A chain's first page, held in
# the row, is checked too. At most 1,024 rows (one per slot, by rowid and table) and
# 4 MiB of page numbers are kept per connection (a chunk of 1.5 MB takes 1.5 KB), and only
# for rows read past their chain's first page.
#
# Nothing is written differently: the file, and what each read returns, are SQLite's.

korvane_anchored_edit(sqlite3.c _sqlite_text "struct BtShared"
[==[
  u8 *pTmpSpace;        /* Temp space sufficient to hold a single cell */
  int nPreformatSize;   /* Size of last cell written by TransferRow() */
};]==]
[==[
  u8 *pTmpSpace;        /* Temp space sufficient to hold a single cell */
  int nPreformatSize;   /* Size of last cell written by TransferRow() */
  struct OvflMap *pOvflMap; /* korvane: chains read by blob handles */
};]==])

korvane_anchored_edit(sqlite3.c _sqlite_text "sqlite3BtreeClose(), which frees the BtShared"
[==[
    sqlite3DbFree(0, pBt->pSchema);
    freeTempSpace(pBt);
    sqlite3_free(pBt);]==]
[==[
    sqlite3DbFree(0, pBt->pSchema);
    freeTempSpace(pBt);
    ovflMapFree(pBt);
    sqlite3_free(pBt);]==])

korvane_anchored_edit(sqlite3.c _sqlite_text "the declaration before freeTempSpace()"
[==[
static void freeTempSpace(BtShared *pBt){]==]
[==[
/*
** korvane: the overflow chains that blob handles of the connection walked, per row,
** valid for one data version of its pager (see cmake/sqlite3_overflow_map.cmake).
*/
#define OVFLMAP_SLOTS 1024
#define OVFLMAP_MAX_BYTES (4*1024*1024)

typedef struct OvflMapEntry OvflMapEntry;
struct OvflMapEntry {
  Pgno iRoot;        /* Root page of the row's table */
  i64 iKey;          /* The row's rowid */
  u32 nPayload;      /* The row's payload size */
  Pgno iFirst;       /* The first page of its overflow chain */
  u32 nOvfl;         /* Entries of aPg */
  Pgno aPg[1];       /* The chain, 0 where not yet known */
};

struct OvflMap {
  u32 iDataVersion;                   /* Pager data version the entries hold for */
  sqlite3_int64 nByte;                /* Bytes of the entries */
  OvflMapEntry *aSlot[OVFLMAP_SLOTS];
};

static void ovflMapClear(struct OvflMap *pMap){
  int i;
  for(i=0; i<OVFLMAP_SLOTS; i++){
    sqlite3_free(pMap->aSlot[i]);
    pMap->aSlot[i] = 0;
  }
  pMap->nByte = 0;
}

static void ovflMapFree(BtShared *pBt){
  if( pBt->pOvflMap ){
    ovflMapClear(pBt->pOvflMap);
    sqlite3_free(pBt->pOvflMap);
    pBt->pOvflMap = 0;
  }
}

/*
** The known pages of the overflow chain of the row pCur points at (nOvfl of them, its
** first at iFirst), kept for the connection, or 0 when the cursor's reads may not use
** them: only a blob handle's cursor in a read transaction does. Entries of another data
** version are dropped first. An entry is made for the row when it has none and bMake is
** set (a read that would walk past the chain's first page); 0 when memory is short: the
** read then walks as SQLite does.
*/
static Pgno *ovflMapPages(BtCursor *pCur, Pgno iFirst, u32 nOvfl, int bMake){
  BtShared *pBt = pCur->pBt;
  struct OvflMap *pMap = pBt->pOvflMap;
  OvflMapEntry *pEntry;
  u32 iVersion;
  sqlite3_int64 nEntry;
  int iSlot;
  if( (pCur->curFlags & BTCF_Incrblob)==0 || pBt->inTransaction!=TRANS_READ ) return 0;
  nEntry = sizeof(OvflMapEntry) + (sqlite3_int64)nOvfl*sizeof(Pgno);
  if( nOvfl==0 || nEntry>OVFLMAP_MAX_BYTES/8 ) return 0;
  iVersion = sqlite3PagerDataVersion(pBt->pPager);
  if( pMap==0 ){
    pMap = (struct OvflMap*)sqlite3MallocZero(sizeof(*pMap));
    if( pMap==0 ) return 0;
    pMap->iDataVersion = iVersion;
    pBt->pOvflMap = pMap;
  }else if( pMap->iDataVersion!=iVersion ){
    ovflMapClear(pMap);
    pMap->iDataVersion = iVersion;
  }
  iSlot = (int)(((u64)pCur->info.nKey + (u64)pCur->pgnoRoot*613) % OVFLMAP_SLOTS);
  pEntry = pMap->aSlot[iSlot];
  if( pEntry && pEntry->iRoot==pCur->pgnoRoot && pEntry->iKey==pCur->info.nKey
   && pEntry->nPayload==pCur->info.nPayload && pEntry->iFirst==iFirst && pEntry->nOvfl==nOvfl ){
    return pEntry->aPg;
  }
  if( !bMake ) return 0;
  if( pEntry ){
    pMap->nByte -= sqlite3MallocSize(pEntry);
    sqlite3_free(pEntry);
    pMap->aSlot[iSlot] = 0;
  }
  if( pMap->nByte+nEntry>OVFLMAP_MAX_BYTES ) ovflMapClear(pMap);
  pEntry = (OvflMapEntry*)sqlite3MallocZero(nEntry);
  if( pEntry==0 ) return 0;
  pEntry->iRoot = pCur->pgnoRoot;
  pEntry->iKey = pCur->info.nKey;
  pEntry->nPayload = pCur->info.nPayload;
  pEntry->iFirst = iFirst;
  pEntry->nOvfl = nOvfl;
  pMap->aSlot[iSlot] = pEntry;
  pMap->nByte += sqlite3MallocSize(pEntry);
  return pEntry->aPg;
}

static void freeTempSpace(BtShared *pBt){]==])

korvane_anchored_edit(sqlite3.c _sqlite_text "accessPayload(): its locals"
[==[
  int iIdx = 0;
  MemPage *pPage = pCur->pPage;               /* Btree page of current entry */
  BtShared *pBt = pCur->pBt;                  /* Btree this cursor belongs to */]==]
[==[
  int iIdx = 0;
  MemPage *pPage = pCur->pPage;               /* Btree page of current entry */
  BtShared *pBt = pCur->pBt;                  /* Btree this cursor belongs to */
  Pgno *aKnown = 0;                           /* korvane: the row's chain, as known */]==])

korvane_anchored_edit(sqlite3.c _sqlite_text "accessPayload(): the first overflow page"
[==[
    nextPage = get4byte(&aPayload[pCur->info.nLocal]);
]==]
[==[
    nextPage = get4byte(&aPayload[pCur->info.nLocal]);
    {
      i64 nChain = pCur->info.nPayload;
      nChain = (nChain - pCur->info.nLocal + ovflSize-1)/ovflSize;
      aKnown = ovflMapPages(pCur, nextPage, (u32)nChain, offset>=ovflSize);
      if( aKnown && (pCur->curFlags & BTCF_ValidOvfl)==0 ){
        /* The cursor's own list, made below, starts from what is known. */
        if( pCur->aOverflow==0
         || nChain*(int)sizeof(Pgno) > sqlite3MallocSize(pCur->aOverflow)
        ){
          Pgno *aNew = (Pgno*)sqlite3Realloc(pCur->aOverflow, nChain*2*sizeof(Pgno));
          if( aNew==0 ) return SQLITE_NOMEM_BKPT;
          pCur->aOverflow = aNew;
        }
        memcpy(pCur->aOverflow, aKnown, nChain*sizeof(Pgno));
        pCur->curFlags |= BTCF_ValidOvfl;
      }else if( aKnown && pCur->aOverflow[offset/ovflSize]==0 && aKnown[offset/ovflSize] ){
        pCur->aOverflow[0] = aKnown[0];
        pCur->aOverflow[offset/ovflSize] = aKnown[offset/ovflSize];
      }
    }
]==])

korvane_anchored_edit(sqlite3.c _sqlite_text "accessPayload(): a page of the chain walked"
[==[
      pCur->aOverflow[iIdx] = nextPage;
]==]
[==[
      pCur->aOverflow[iIdx] = nextPage;
      if( aKnown ) aKnown[iIdx] = nextPage;
]==])
