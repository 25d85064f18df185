/*
 * Gives every reranker load error a short kind name and a readable message. kind_name indexes a
 * table of names by the variant's index, and describe visits the variant with a Printer holding
 * one overload per alternative.
 */
#include "embedder/reranker_load_error.h"

#include "embedder-api/embedder_error.h"

namespace korvane {

const char* RerankerLoadError::kind_name() const {
  static constexpr const char* kNames[] = {"DevicePolicy",      "CacheDirUnavailable", "CacheIo",
                                           "Network",           "ChecksumMismatch",    "DimensionMismatch",
                                           "Tokenizer",         "Model",               "LockTimeout",
                                           "Interrupted",       "AccessRefused"};
  // The table must follow the order of Value: eleven names for eleven alternatives, e.g. index 3
  // is Network; adding or reordering an alternative needs the same change here.
  return kNames[value_.index()];
}

std::string RerankerLoadError::describe() const {
  struct Printer {
    std::string operator()(const DevicePolicy& e) const { return e.error.message(); }
    std::string operator()(const CacheDirUnavailable&) const { return "no cache directory for the reranker"; }
    std::string operator()(const CacheIo& e) const {
      return "reranker cache I/O error at " + quote_escaped(e.path) + ": " + e.source.text;
    }
    std::string operator()(const Network& e) const {
      // The help is appended after ". " only when it is non-empty.
      return "reranker download failed: " + e.source + (e.help.empty() ? "" : ". " + e.help);
    }
    std::string operator()(const ChecksumMismatch& e) const {
      // The URL is left out when empty, and the answer is appended after "; " only when it says
      // something.
      std::string text = "reranker checksum mismatch for " + e.file + (e.url.empty() ? "" : " from " + e.url) +
                         ": expected " + e.expected + ", actual " + e.actual;
      return e.answered.empty() ? text : text + "; " + e.answered;
    }
    std::string operator()(const DimensionMismatch& e) const {
      return "reranker dimension mismatch: expected " + std::to_string(e.expected) + ", got " +
             std::to_string(e.got);
    }
    std::string operator()(const Tokenizer& e) const { return "reranker tokenizer: " + e.message; }
    std::string operator()(const Model& e) const { return "reranker model: " + e.message; }
    std::string operator()(const LockTimeout& e) const {
      // E.g. a timeout of 30 reads "... after 30s: " followed by the lock advice.
      return "timed out acquiring reranker cache lock at " + quote_escaped(e.path) + " after " +
             std::to_string(e.secs) + "s: " + lock_timeout_advice();
    }
    std::string operator()(const Interrupted&) const { return "the reranker's load was interrupted"; }
    std::string operator()(const AccessRefused& e) const {
      return "reranker download failed: " + access_refused_text(e.url, e.status, e.token_set, e.model_id);
    }
  };
  // std::visit needs an overload for every alternative, so a new kind without one here fails to
  // compile.
  return std::visit(Printer{}, value_);
}

}  // namespace korvane
