/*
 * Declares the WriteReceipt and CounterSnapshot record classes and copies engine results into
 * them. Neither class has a constructor, so Python code cannot build them directly. The values
 * passed to make_record follow each class's field list in order, because the record getters read
 * fields by position.
 */
#include "py/result_records.h"

namespace korvane::py {

const RecordClass kPyWriteReceipt{
    "korvane._korvane.WriteReceipt",
    "What a write batch did: Engine.write and admin_configure return one once the\n"
    "batch is committed.",
    {{"cursor", "An int: the write cursor of the batch's last item."},
     {"row_cursors", "A list of int: the write cursor of each item, in the batch's order\n"
                     "(consecutive)."},
     {"dangling_edge_endpoints", "An int: the ends of the batch's edges (from and to) that name no current\n"
                                 "node. Not an error: an edge may point to a node written later."}}};

const RecordClass kPyCounterSnapshot{
    "korvane._korvane.CounterSnapshot",
    "The engine's counters since it was opened, as Engine.counters() returns them\n"
    "(also after close).",
    {{"queries", "An int: hybrid searches (Engine.search) that succeeded."},
     {"writes", "An int: write batches committed, admin-only batches left out."},
     {"write_rows", "An int: the items of those batches."},
     {"admin_ops", "An int: collection declarations (batches of admin_schema items only),\n"
                   "transitions, purges and projection configurations."},
     {"cache_hit", "An int: kept for compatibility; always 0."},
     {"cache_miss", "An int: kept for compatibility; always 0."},
     {"telemetry_records_dropped", "An int: query records a search dropped because the telemetry\n"
                                   "file stayed locked by another program (or must not be written)."}}};

PyObject* write_receipt_to_py(const WriteReceipt& receipt) {
  // row_cursors is stored as a RecordList of uint64 values, and each attribute read turns it into
  // a new Python list.
  RecordList row_cursors;
  row_cursors.items.reserve(receipt.row_cursors.size());
  for (uint64_t cursor : receipt.row_cursors) row_cursors.items.emplace_back(cursor);
  // Three values, matching cursor, row_cursors and dangling_edge_endpoints in that order.
  return make_record(kPyWriteReceipt,
                     {RecordValue(receipt.cursor), RecordValue(std::move(row_cursors)),
                      RecordValue(receipt.dangling_edge_endpoints)});
}

PyObject* counter_snapshot_to_py(const lifecycle::CounterSnapshot& snapshot) {
  // Seven values, one per declared field and in the same order. cache_hit and cache_miss are
  // copied as the snapshot gives them.
  return make_record(kPyCounterSnapshot,
                     {RecordValue(snapshot.queries), RecordValue(snapshot.writes), RecordValue(snapshot.write_rows),
                      RecordValue(snapshot.admin_ops), RecordValue(snapshot.cache_hit),
                      RecordValue(snapshot.cache_miss), RecordValue(snapshot.telemetry_records_dropped)});
}

}  // namespace korvane::py
