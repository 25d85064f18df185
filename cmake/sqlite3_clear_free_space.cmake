# Edits of the pinned amalgamation (applied by sqlite3_edited.cmake): with secure_delete
# on, every b-tree page that SQLite rebuilds has its unallocated space (between the
# cell-pointer array and the cell content area) cleared.
#
# secure_delete zeroes a deleted cell and a freed page, but when a page is rebuilt or edited
# while the b-tree is balanced, or gets a copy of another page's cells, SQLite writes the new
# content from the end of the page downwards and leaves the bytes below it as they were:
# old copies of cells that have moved to another page. A later delete of the moved row
# zeroes its new home and never this copy, so deleted text stayed in live pages of the file.
# The edits below clear that space at the three places that leave it (rebuildPage,
# editPage, copyNodeContent). The file format is unchanged.
#
# `korvane_sqlite3_clear_free_space` (1) turns the clearing off only for the baseline of
# bench_free_space_clearing; nothing else writes it.

korvane_anchored_edit(sqlite3.c _sqlite_text "the declaration before rebuildPage()"
[==[
static int rebuildPage(
  CellArray *pCArray,]==]
[==[
/* korvane: 1 clears the unallocated space of every page rebuilt or edited by a balance
** while secure_delete is on; 0 only in the baseline of bench_free_space_clearing. */
int korvane_sqlite3_clear_free_space = 1;

static int rebuildPage(
  CellArray *pCArray,]==])

korvane_anchored_edit(sqlite3.c _sqlite_text "rebuildPage()"
[==[
  put2byte(&aData[hdr+1], 0);
  put2byte(&aData[hdr+3], pPg->nCell);
  put2byte(&aData[hdr+5], pData - aData);
  aData[hdr+7] = 0x00;
  return SQLITE_OK;
}]==]
[==[
  if( (pPg->pBt->btsFlags & BTS_FAST_SECURE) && korvane_sqlite3_clear_free_space ){
    /* korvane: old cells below the new content area */
    memset(pCellptr, 0, pData - pCellptr);
  }
  put2byte(&aData[hdr+1], 0);
  put2byte(&aData[hdr+3], pPg->nCell);
  put2byte(&aData[hdr+5], pData - aData);
  aData[hdr+7] = 0x00;
  return SQLITE_OK;
}]==])

korvane_anchored_edit(sqlite3.c _sqlite_text "editPage()"
[==[
  put2byte(&aData[hdr+3], pPg->nCell);
  put2byte(&aData[hdr+5], pData - aData);

#ifdef SQLITE_DEBUG
  for(i=0; i<nNew && !CORRUPT_DB; i++){]==]
[==[
  put2byte(&aData[hdr+3], pPg->nCell);
  put2byte(&aData[hdr+5], pData - aData);
  if( (pPg->pBt->btsFlags & BTS_FAST_SECURE) && korvane_sqlite3_clear_free_space ){
    /* korvane: stale bytes and old cell pointers below the new content area */
    memset(pBegin, 0, pData - pBegin);
  }

#ifdef SQLITE_DEBUG
  for(i=0; i<nNew && !CORRUPT_DB; i++){]==])

korvane_anchored_edit(sqlite3.c _sqlite_text "copyNodeContent()"
[==[
    memcpy(&aTo[iData], &aFrom[iData], pBt->usableSize-iData);
    memcpy(&aTo[iToHdr], &aFrom[iFromHdr], pFrom->cellOffset + 2*pFrom->nCell);
]==]
[==[
    memcpy(&aTo[iData], &aFrom[iData], pBt->usableSize-iData);
    memcpy(&aTo[iToHdr], &aFrom[iFromHdr], pFrom->cellOffset + 2*pFrom->nCell);
    if( (pBt->btsFlags & BTS_FAST_SECURE) && korvane_sqlite3_clear_free_space ){
      /* korvane: what the destination page held below the copied content area */
      int const iGap = iToHdr - iFromHdr + pFrom->cellOffset + 2*pFrom->nCell;
      if( iData>iGap ) memset(&aTo[iGap], 0, iData - iGap);
    }
]==])
