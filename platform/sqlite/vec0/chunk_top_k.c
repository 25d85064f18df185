/*
** The k nearest candidates of one chunk, in one pass over the chunk (included by the
** edited copy of sqlite-vec.c, in place of the release's min_idx).
**
** The release's selection, kept as min_idx_by_passes, scans the whole chunk once for
** every row it picks: the k-nearest query of a search (192 candidates) made 192 scans
** of 1,024 rows per chunk. This one gives the very same list from a single scan: the
** candidates in ascending distance, equal distances by descending position in the
** chunk (each of those scans keeps the last of the smallest), at most k of them, in
** out[0..*k_used). Distances that are all small whole numbers (the Hamming distances
** of bit vectors) are counted per value, which places every pick at once; any others go
** through a bounded heap that holds the k best seen so far with the worst at its root,
** sorted at the end.
**
** A NaN distance compares false with everything, so the scans place such a row by where
** it stands in the chunk, not by its value: a chunk with one among its candidates is
** left to them. (Bit vectors never give one: a Hamming distance is a count.)
*/

/* Whether the row at position a of the chunk ranks after the row at position b. */
static int chunk_rank_after(const f32 *distances, i32 a, i32 b) {
  return distances[a] > distances[b] || (distances[a] == distances[b] && a < b);
}

static void chunk_heap_swap(i32 *heap, i32 a, i32 b) {
  i32 held = heap[a];
  heap[a] = heap[b];
  heap[b] = held;
}

/* Restores the heap below `at` (the worst row at the root). */
static void chunk_heap_sift_down(const f32 *distances, i32 *heap, i32 size, i32 at) {
  for (;;) {
    i32 worst = at;
    i32 left = 2 * at + 1;
    i32 right = left + 1;
    if (left < size && chunk_rank_after(distances, heap[left], heap[worst])) worst = left;
    if (right < size && chunk_rank_after(distances, heap[right], heap[worst])) worst = right;
    if (worst == at) return;
    chunk_heap_swap(heap, at, worst);
    at = worst;
  }
}

static void chunk_heap_sift_up(const f32 *distances, i32 *heap, i32 at) {
  while (at > 0) {
    i32 parent = (at - 1) / 2;
    if (!chunk_rank_after(distances, heap[at], heap[parent])) return;
    chunk_heap_swap(heap, at, parent);
    at = parent;
  }
}

/* The largest distance the counting selection takes: its counts live on the stack. */
#define CHUNK_TOP_K_MAX_COUNTED 1024

/* Visits the positions set in the chunk's bitmap of n rows, first to last, as `i`. */
#define CHUNK_FOR_EACH_SET(bitmap, n, i)                                      \
  for (i32 chunk_byte_ = 0; chunk_byte_ < (n) / CHAR_BIT; chunk_byte_++)     \
    for (unsigned int chunk_bits_ = (bitmap)[chunk_byte_]; chunk_bits_;     \
         chunk_bits_ &= chunk_bits_ - 1)                                      \
      for (i32 i = chunk_byte_ * CHAR_BIT + __builtin_ctz(chunk_bits_), once_ = 1; once_; once_ = 0)

/* The same, last to first. */
#define CHUNK_FOR_EACH_SET_DOWN(bitmap, n, i)                                 \
  for (i32 chunk_byte_ = (n) / CHAR_BIT - 1; chunk_byte_ >= 0; chunk_byte_--) \
    for (unsigned int chunk_bits_ = (bitmap)[chunk_byte_]; chunk_bits_;     \
         chunk_bits_ &= ~(1u << (31 - __builtin_clz(chunk_bits_))))          \
      for (i32 i = chunk_byte_ * CHAR_BIT + 31 - __builtin_clz(chunk_bits_), once_ = 1; once_; once_ = 0)

/*
** The selection by counting, for candidates whose distances are all whole numbers from 0
** to `largest`, counted per value in `next`: the picks of each distance go, by
** descending position, to the places that the counts of the smaller distances leave
** them; of the last distance picked, only as many as fill k.
*/
static i32 chunk_top_k_by_counts(const f32 *distances, i32 n, u8 *candidates, i32 *out,
                                 i32 k, i32 largest, i32 *next, i32 total) {
  i32 picks = total < k ? total : k;
  i32 last = 0;      /* the largest distance picked */
  i32 before = 0;    /* candidates nearer than distance d */
  for (i32 d = 0; d <= largest; d++) {
    i32 count = next[d];
    next[d] = before;
    before += count;
    last = d;
    if (before >= picks) break;
  }
  CHUNK_FOR_EACH_SET_DOWN(candidates, n, i) {
    i32 d = (i32)distances[i];
    if (d < last || (d == last && next[d] < picks)) {
      out[next[d]++] = i;
    }
  }
  return picks;
}

/* The selection through a bounded heap of the k best seen so far, the worst at its root. */
static i32 chunk_top_k_by_heap(const f32 *distances, i32 n, u8 *candidates, i32 *out, i32 k) {
  i32 size = 0;
  CHUNK_FOR_EACH_SET(candidates, n, i) {
    if (size < k) {
      out[size] = i;
      chunk_heap_sift_up(distances, out, size);
      size++;
    } else if (chunk_rank_after(distances, out[0], i)) {
      out[0] = i;
      chunk_heap_sift_down(distances, out, size, 0);
    }
  }
  for (i32 end = size - 1; end > 0; end--) {
    chunk_heap_swap(out, 0, end);
    chunk_heap_sift_down(distances, out, end, 0);
  }
  return size;
}

int min_idx(const f32 *distances, i32 n, u8 *candidates, i32 *out, i32 k,
            u8 *bTaken, i32 *k_used) {
  assert(k > 0);
  assert(k <= n);
  assert(n % CHAR_BIT == 0);
  i32 next[CHUNK_TOP_K_MAX_COUNTED + 1];
  memset(next, 0, sizeof(next));
  i32 largest = 0;
  i32 total = 0;
  int counted = 1;
  CHUNK_FOR_EACH_SET(candidates, n, i) {
    f32 d = distances[i];
    if (d != d) {
      return min_idx_by_passes(distances, n, candidates, out, k, bTaken, k_used);
    }
    if (counted && d >= 0 && d <= CHUNK_TOP_K_MAX_COUNTED && d == (f32)(i32)d) {
      i32 whole = (i32)d;
      next[whole]++;
      total++;
      if (whole > largest) largest = whole;
    } else {
      counted = 0;
    }
  }
  *k_used = counted ? chunk_top_k_by_counts(distances, n, candidates, out, k, largest, next, total)
                    : chunk_top_k_by_heap(distances, n, candidates, out, k);
  return SQLITE_OK;
}
