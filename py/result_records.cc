#include "py/result_records.h"

namespace korvane::py {

const RecordClass kPyWriteReceipt{"korvane._korvane.WriteReceipt", nullptr,
                                  {"cursor", "row_cursors", "dangling_edge_endpoints"}};

const RecordClass kPyCounterSnapshot{"korvane._korvane.CounterSnapshot", nullptr,
                                     {"queries", "writes", "write_rows", "admin_ops", "cache_hit", "cache_miss"}};

PyObject* write_receipt_to_py(const WriteReceipt& receipt) {
  RecordList row_cursors;
  row_cursors.items.reserve(receipt.row_cursors.size());
  for (uint64_t cursor : receipt.row_cursors) row_cursors.items.emplace_back(cursor);
  return make_record(kPyWriteReceipt,
                     {RecordValue(receipt.cursor), RecordValue(std::move(row_cursors)),
                      RecordValue(receipt.dangling_edge_endpoints)});
}

PyObject* counter_snapshot_to_py(const lifecycle::CounterSnapshot& snapshot) {
  return make_record(kPyCounterSnapshot,
                     {RecordValue(snapshot.queries), RecordValue(snapshot.writes), RecordValue(snapshot.write_rows),
                      RecordValue(snapshot.admin_ops), RecordValue(snapshot.cache_hit),
                      RecordValue(snapshot.cache_miss)});
}

}  // namespace korvane::py
