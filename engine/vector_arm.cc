#include "engine/vector_arm.h"

namespace korvane {

sql::SqlResult<std::vector<SearchHit>> run_vector_arm(sql::Connection&, const VectorArmInput&) {
  // The vector index statement is not part of this build yet: no dense hits.
  return std::vector<SearchHit>{};
}

}  // namespace korvane
