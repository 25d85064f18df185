/*
 * Loads a BERT cross-encoder with its tokenizer from cached files and scores query and passage
 * pairs by the classifier's single logit. try_load resolves the device policy from the environment
 * and fetches the files, polling the caller's cancellation. It then hands them to from_files,
 * which checks the model and builds the reranker. score and score_batch first shorten the query
 * with query_head. score_chunk then tokenizes each pair, pads every pair to the longest one in the
 * chunk and runs one forward pass per chunk of at most kRerankerChunk passages.
 */
#include "embedder/tiny_bert_reranker.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "embedder/cuda_device_provider.h"
#include "embedder/device_policy_defaults.h"
#include "embedder/reranker_device_policy.h"
#include "platform/safetensors/safetensors_file.h"

namespace korvane {

namespace {

using LoadResult = std::expected<TinyBertReranker, RerankerLoadError>;

// Wraps the error in std::unexpected, so each failure path returns in one expression into
// whichever expected type the caller returns.
std::unexpected<RerankerLoadError> load_error(RerankerLoadError error) { return std::unexpected(std::move(error)); }

// The six ASCII whitespace characters, tested without std::isspace, so neither the locale nor the
// signedness of char matters.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text of `query` up to the end of its `words`-th space-separated word; the whole
// query when it has no more words.
std::string_view first_words(std::string_view query, size_t words) {
  // Trace for "a b c" with words 2: the loop skips "a" and "b", then stops at the start of "c" and
  // returns "a b ". With words 3 it runs off the end and returns the whole query.
  size_t i = 0;
  for (size_t seen = 0; i < query.size(); ++seen) {
    while (i < query.size() && is_space(query[i])) ++i;
    if (i == query.size()) break;
    // The cut falls at the start of the next word, so the head keeps the whitespace after its last
    // word.
    if (seen == words) return query.substr(0, i);
    while (i < query.size() && !is_space(query[i])) ++i;
  }
  return query;
}

std::expected<std::string, RerankerLoadError> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // An ifstream open failure need not set errno, so ENOENT is used when errno is zero.
    const std::error_code code(errno != 0 ? errno : ENOENT, std::generic_category());
    return load_error(RerankerLoadError::CacheIo{path.string(), IoError::from_code(code)});
  }
  std::ostringstream text;
  // Copies the whole file through its buffer; binary mode keeps the bytes untranslated.
  text << in.rdbuf();
  return std::move(text).str();
}

}  // namespace

LoadResult TinyBertReranker::try_load(const process::Environment& environment,
                                      const std::function<bool()>& cancelled) {
  auto resolution = resolve_reranker_device_policy_from_env(environment, kCudaSupportCompiled, RerankerCudaProvider{});
  if (!resolution) return load_error(RerankerLoadError::DevicePolicy{std::move(resolution.error())});
  auto config = reranker_files::default_fetch_config(environment);
  if (!config) return load_error(std::move(config.error()));
  // Copied into the fetch configuration so that the fetch's waits poll it.
  config->cancelled = cancelled;
  auto files = reranker_files::fetch_files(*config);
  if (!files) return load_error(std::move(files.error()));
  return from_files(*files, std::move(*resolution));
}

LoadResult TinyBertReranker::from_files(const reranker_files::RerankerFiles& files,
                                        RerankerDeviceResolution resolution) {
  auto text = read_text(files.config_path);
  if (!text) return load_error(std::move(text.error()));
  auto config = bert::parse_bert_config(*text, files.config_path.string());
  if (!config) {
    return load_error(RerankerLoadError::CacheIo{
        files.config_path.string(), IoError::custom(std::errc::invalid_argument, config.error().message)});
  }
  // A model whose width is not 128 is refused with DimensionMismatch, which carries the expected
  // width and the found width.
  if (config->hidden_size != kRerankerHiddenSize) {
    return load_error(RerankerLoadError::DimensionMismatch{kRerankerHiddenSize, config->hidden_size});
  }
  auto tokenizer = tokenizer::Tokenizer::from_file(files.tokenizer_path);
  if (!tokenizer) return load_error(RerankerLoadError::Tokenizer{std::move(tokenizer.error())});
  // Longest-first trims the longer side of the pair until the pair fits kRerankerMaxTokens; the
  // right direction cuts tokens from the end.
  auto truncated = tokenizer->with_truncation(tokenizer::Truncation{
      kRerankerMaxTokens, tokenizer::TruncationStrategy::kLongestFirst, 0, tokenizer::Direction::kRight});
  if (!truncated) return load_error(RerankerLoadError::Tokenizer{std::move(truncated.error())});
  auto device = open_model_device(resolution.effective_device);
  if (!device) return load_error(RerankerLoadError::Model{std::move(device.error())});
  auto weights = safetensors::SafetensorsFile::open(files.weights_path);
  if (!weights) return load_error(RerankerLoadError::Model{std::move(weights.error().message)});
  auto encoder = bert::BertEncoder::create(std::move(*config), *weights, bert::BertHeads::PoolerAndClassifier);
  if (!encoder) return load_error(RerankerLoadError::Model{std::move(encoder.error().message)});
  // score_chunk reads column 0 of each row as the score, so the classifier must have exactly one
  // output.
  if (encoder->config().num_labels != 1) {
    return load_error(RerankerLoadError::Model{"the classifier has " + std::to_string(encoder->config().num_labels) +
                                               " outputs, expected 1"});
  }
  // Falls back to id 0 when the vocabulary has no "[PAD]" token; padded positions are masked
  // anyway.
  const uint32_t pad_id = static_cast<uint32_t>(truncated->token_to_id("[PAD]").value_or(0));
  return TinyBertReranker(std::move(*encoder), std::move(*truncated), *device, std::move(resolution), pad_id);
}

std::expected<std::vector<float>, std::string> TinyBertReranker::score_chunk(
    std::string_view query, std::span<const std::string_view> passages) const {
  std::vector<tokenizer::Encoding> encodings;
  encodings.reserve(passages.size());
  // Starts at 1 so the batch always has at least one column. For pairs of 7, 12 and 9 tokens it
  // ends at 12, and ids holds 36 entries.
  size_t length = 1;
  for (auto passage : passages) {
    auto encoding = tokenizer_.encode_pair(query, passage);
    if (!encoding) return std::unexpected("tokenize pair: " + encoding.error());
    length = std::max(length, encoding->ids.size());
    encodings.push_back(std::move(*encoding));
  }
  std::vector<uint32_t> ids, types, mask;
  ids.reserve(passages.size() * length);
  types.reserve(passages.size() * length);
  mask.reserve(passages.size() * length);
  for (const auto& e : encodings) {
    for (size_t i = 0; i < length; ++i) {
      // Positions past a pair's own tokens get the pad id, type 0 and mask 0, so attention ignores
      // them.
      const bool present = i < e.ids.size();
      ids.push_back(present ? static_cast<uint32_t>(e.ids[i]) : pad_id_);
      types.push_back(present ? static_cast<uint32_t>(e.type_ids[i]) : 0u);
      mask.push_back(present ? static_cast<uint32_t>(e.attention_mask[i]) : 0u);
    }
  }
  // The three arrays are row-major, passages.size() rows by length columns.
  auto logits = encoder_.classifier_logits({passages.size(), length, ids, types, mask});
  if (!logits) return std::unexpected(std::move(logits.error().message));
  std::vector<float> out;
  out.reserve(passages.size());
  for (size_t i = 0; i < passages.size(); ++i) out.push_back(logits->row(i)[0]);
  return out;
}

std::string_view TinyBertReranker::query_head(std::string_view query) const {
  // Words are counted instead of tokens, so the query is not tokenized whole.
  const std::string_view head = first_words(query, kRerankerMaxTokens);
  // The query has at most kRerankerMaxTokens words, so nothing was cut and the query is used as it
  // is.
  if (head.size() == query.size()) return query;
  // A word gives at least one token, unless all its characters are dropped (control
  // characters): so the head is checked to give a full pair's worth of tokens.
  auto encoding = tokenizer_.encode(head, false);
  // The query side can keep at most 512 - 3 = 509 tokens. A head giving fewer than that could lose
  // tokens the whole query would keep, so the whole query is used; a tokenizer error also falls
  // back to the whole query.
  if (!encoding || encoding->ids.size() < kRerankerMaxTokens - kPairSpecialTokens) return query;
  return head;
}

std::expected<float, std::string> TinyBertReranker::score(std::string_view query, std::string_view passage) const {
  // A one-element array turns the single passage into the span that score_chunk expects.
  const std::string_view one[] = {passage};
  auto logits = score_chunk(query_head(query), one);
  if (!logits) return std::unexpected(std::move(logits.error()));
  return logits->front();
}

std::expected<std::vector<float>, std::string> TinyBertReranker::score_batch(
    std::string_view query, const std::vector<std::string_view>& passages) const {
  std::vector<float> out;
  out.reserve(passages.size());
  // An empty batch returns an empty vector without tokenizing anything.
  if (passages.empty()) return out;
  // The query head is computed once and shared by every chunk.
  query = query_head(query);
  for (size_t start = 0; start < passages.size(); start += kRerankerChunk) {
    // For 70 passages the chunks hold 32, 32 and 6 pairs.
    const size_t count = std::min(kRerankerChunk, passages.size() - start);
    auto logits = score_chunk(query, std::span<const std::string_view>(passages).subspan(start, count));
    // A failing chunk discards the scores of the chunks already done.
    if (!logits) return std::unexpected(std::move(logits.error()));
    out.insert(out.end(), logits->begin(), logits->end());
  }
  return out;
}

}  // namespace korvane
