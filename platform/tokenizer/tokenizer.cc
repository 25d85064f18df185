/*
 * Implements Tokenizer on top of a shared Core holding the normalizer options, the WordPiece
 * model, the post-processor and the added vocabulary. from_json fills a Core from the parsed file
 * parts and assigns the added-token ids. Each encode call first runs encode_text for each text. It
 * then truncates the id lists to leave room for the template's special tokens and lets the
 * post-processor build the Encoding. Finally it pads the result alone or with the rest of its
 * batch. The with_* methods copy the Tokenizer, sharing the Core and changing only the per-copy
 * truncation and padding settings.
 */
#include "platform/tokenizer/tokenizer.h"

#include <fstream>
#include <algorithm>
#include <limits>
#include <map>
#include <sstream>

#include "platform/tokenizer/added_vocabulary.h"
#include "platform/tokenizer/bert_normalizer.h"
#include "platform/tokenizer/bert_pre_tokenizer.h"
#include "platform/tokenizer/post_processor.h"
#include "platform/tokenizer/tokenizer_file.h"
#include "platform/tokenizer/truncation_padding.h"
#include "platform/tokenizer/unicode_text.h"
#include "platform/tokenizer/word_piece.h"

namespace korvane::tokenizer {

// Built once in from_json, then only read, through a shared_ptr to const, by every copy of the
// Tokenizer.
struct Tokenizer::Core {
  std::optional<BertNormalizerOptions> normalizer;
  // False when the file names no pre-tokenizer, which makes each text piece a single word for
  // WordPiece.
  bool split_words = false;
  std::unique_ptr<WordPiece> model;
  PostProcessor post_processor;
  AddedVocabulary added;
  // Model vocabulary size plus the added tokens new to it, fixed at load.
  std::size_t vocab_size = 0;

  // With no normalizer the text passes through unchanged. This same function is handed to
  // AddedVocabulary as its normalizing callback.
  void normalize(std::u32string& text) const {
    if (normalizer) normalize_bert(*normalizer, text);
  }

  // The ids of one text, before truncation and special tokens: added tokens are cut out of the
  // raw text, the rest is normalized, cut at normalized added tokens, split into words and run
  // through WordPiece.
  std::vector<int32_t> encode_text(std::string_view text) const {
    const std::u32string chars = unicode::decode_utf8(text);
    std::vector<int32_t> ids;
    // Only a capacity guess; ids grow as needed.
    ids.reserve(chars.size() / 4 + 4);
    std::vector<TextPiece> raw_pieces;
    // Added tokens are matched in the raw text before normalization can change their characters.
    // Raw pieces that carry an id are emitted as they are.
    added.split_raw(chars, raw_pieces);
    std::vector<TextPiece> pieces;
    std::string utf8;
    std::vector<WordSpan> words;
    for (const TextPiece& raw : raw_pieces) {
      if (raw.id) {
        ids.push_back(*raw.id);
        continue;
      }
      // raw.begin and raw.end index chars in code points, not UTF-8 bytes.
      std::u32string segment = chars.substr(raw.begin, raw.end - raw.begin);
      normalize(segment);
      pieces.clear();
      // Pieces found here index the normalized segment, not chars, which is why the slice below is
      // taken from segment.
      added.split_normalized(segment, pieces);
      for (const TextPiece& piece : pieces) {
        if (piece.id) {
          ids.push_back(*piece.id);
          continue;
        }
        // utf8 and words are reused across pieces. Clearing them keeps each word's offset relative
        // to this piece's UTF-8 text.
        utf8.clear();
        words.clear();
        split_bert_words(std::u32string_view(segment).substr(piece.begin, piece.end - piece.begin), split_words,
                         utf8, words);
        for (const WordSpan& w : words) model->tokenize(std::string_view(utf8).substr(w.offset, w.length), ids);
      }
    }
    return ids;
  }
};

namespace {

// Gives every added token its id the way the files are written: a token already in the model's
// vocabulary (or earlier in the list) keeps that id; any other gets the next id after the
// vocabulary and the added tokens before it. The "id" member of the file only records this.
// Returns how many tokens are new to the vocabulary.
std::size_t assign_added_ids(const WordPiece& model, std::vector<AddedToken>& tokens) {
  // Maps content to the id already given, so a token listed twice gets its first id and is counted
  // as new only once.
  std::map<std::string, int32_t, std::less<>> assigned;
  std::optional<int64_t> highest;
  std::size_t fresh = 0;
  const auto vocab_size = static_cast<int64_t>(model.size());
  for (AddedToken& token : tokens) {
    if (const auto seen = assigned.find(token.content); seen != assigned.end()) {
      token.id = seen->second;
      continue;
    }
    if (const auto known = model.token_to_id(token.content)) {
      token.id = *known;
    } else {
      // New ids continue after the highest id so far when that is already at or past the
      // vocabulary size, and otherwise start at the vocabulary size. With 100 vocabulary tokens,
      // new "<a>" gets 100; a known token with id 5 leaves highest at 100; then new "<b>" gets
      // 101.
      const int64_t next = highest && *highest >= vocab_size ? *highest + 1 : vocab_size;
      // Capped at the largest int32_t so the cast cannot wrap.
      token.id = static_cast<int32_t>(std::min<int64_t>(next, std::numeric_limits<int32_t>::max()));
      ++fresh;
    }
    // Known ids count toward the highest too, but one below the vocabulary size never pulls the
    // next new id below vocab_size.
    highest = std::max<int64_t>(highest.value_or(token.id), token.id);
    assigned.emplace(token.content, token.id);
  }
  return fresh;
}

}  // namespace

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  std::error_code ec;
  // With the error_code overload, a failed status check returns false instead of throwing, so a
  // missing path falls through to the open failure below.
  if (std::filesystem::is_directory(path, ec)) return std::unexpected(path.string() + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + ": cannot open the tokenizer file");
  std::ostringstream content;
  content << in.rdbuf();
  // An empty file reads as empty text and then fails in parsing as malformed JSON.
  if (in.bad()) return std::unexpected(path.string() + ": cannot read the tokenizer file");
  auto tokenizer = from_json(content.str());
  // Parse errors get the path as a prefix, giving messages of the form "path: what is wrong".
  if (!tokenizer) return std::unexpected(path.string() + ": " + tokenizer.error());
  return tokenizer;
}

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view json_text) {
  auto parts = parse_tokenizer_file(json_text);
  if (!parts) return std::unexpected(parts.error());
  auto core = std::make_shared<Core>();
  core->normalizer = parts->normalizer;
  core->split_words = parts->split_words;
  core->model = std::move(parts->model);
  core->post_processor = std::move(parts->post_processor);
  // assign_added_ids rewrites the ids in parts->added_tokens, so it must run before those tokens
  // are moved into the AddedVocabulary.
  core->vocab_size = core->model->size() + assign_added_ids(*core->model, parts->added_tokens);
  // The callback captures a raw pointer. The AddedVocabulary is a member of this Core, so the Core
  // outlives it, whereas capturing the shared_ptr would make the Core keep itself alive.
  const Core* raw_core = core.get();
  core->added = AddedVocabulary(std::move(parts->added_tokens),
                                [raw_core](std::u32string& text) { raw_core->normalize(text); });
  Tokenizer tokenizer(std::move(core));
  // The file's truncation was already checked in parse_tokenizer_file against the single-text
  // special count, the same check with_truncation makes.
  tokenizer.truncation_ = parts->truncation;
  tokenizer.padding_ = std::move(parts->padding);
  return tokenizer;
}

std::expected<Tokenizer, std::string> Tokenizer::with_truncation(std::optional<Truncation> truncation) const {
  if (truncation) {
    // Checked against the special tokens of a single text, the same check made at load.
    auto ok = check_truncation(*truncation, core_->post_processor.special_token_count(false));
    if (!ok) return std::unexpected(ok.error());
  }
  // The copy shares the Core; only the settings differ.
  Tokenizer copy = *this;
  copy.truncation_ = truncation;
  return copy;
}

Tokenizer Tokenizer::with_padding(std::optional<Padding> padding) const {
  Tokenizer copy = *this;
  copy.padding_ = std::move(padding);
  return copy;
}

std::expected<Encoding, std::string> Tokenizer::encode_input(std::string_view first, const std::string_view* second,
                                                             bool add_special_tokens) const {
  std::vector<int32_t> a = core_->encode_text(first);
  std::optional<std::vector<int32_t>> b;
  if (second != nullptr) b = core_->encode_text(*second);
  if (truncation_) {
    // With specials off, none of max_length is reserved for them; with a pair, the pair template's
    // count is reserved.
    const std::size_t specials = add_special_tokens ? core_->post_processor.special_token_count(b.has_value()) : 0;
    // The text ids are cut before process adds the special ids counted in specials.
    auto ok = truncate_texts(*truncation_, specials, a, b);
    if (!ok) return std::unexpected(ok.error());
  }
  return core_->post_processor.process(a, b, add_special_tokens);
}

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  auto encoding = encode_input(text, nullptr, add_special_tokens);
  // A single encoding is padded as a batch of one: without a fixed length it is its own longest,
  // so only pad_to_multiple_of can lengthen it.
  if (encoding && padding_) pad_encodings(*padding_, std::span<Encoding>(&*encoding, 1));
  return encoding;
}

std::expected<Encoding, std::string> Tokenizer::encode_pair(std::string_view first, std::string_view second,
                                                            bool add_special_tokens) const {
  auto encoding = encode_input(first, &second, add_special_tokens);
  if (encoding && padding_) pad_encodings(*padding_, std::span<Encoding>(&*encoding, 1));
  return encoding;
}

std::expected<std::vector<Encoding>, std::string> Tokenizer::finish_batch(std::vector<Encoding> encodings) const {
  // Padding runs once over the whole batch so that every encoding reaches a common length.
  if (padding_) pad_encodings(*padding_, encodings);
  return encodings;
}

std::expected<std::vector<Encoding>, std::string> Tokenizer::encode_batch(std::span<const std::string_view> texts,
                                                                          bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) {
    auto encoding = encode_input(text, nullptr, add_special_tokens);
    // The first failing text ends the batch and discards the encodings made so far.
    if (!encoding) return std::unexpected(encoding.error());
    out.push_back(std::move(*encoding));
  }
  return finish_batch(std::move(out));
}

std::expected<std::vector<Encoding>, std::string> Tokenizer::encode_batch(std::span<const std::string> texts,
                                                                          bool add_special_tokens) const {
  // The views borrow from texts, which outlive this call.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return encode_batch(std::span<const std::string_view>(views), add_special_tokens);
}

std::expected<std::vector<Encoding>, std::string> Tokenizer::encode_pair_batch(std::span<const TextPair> pairs,
                                                                               bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(pairs.size());
  for (const auto& [first, second] : pairs) {
    auto encoding = encode_input(first, &second, add_special_tokens);
    if (!encoding) return std::unexpected(encoding.error());
    out.push_back(std::move(*encoding));
  }
  return finish_batch(std::move(out));
}

std::optional<int32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = core_->added.token_to_id(token)) return id;
  return core_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(int32_t id) const {
  if (const std::string* token = core_->added.id_to_token(id)) return *token;
  if (const std::string* token = core_->model->id_to_token(id)) return *token;
  return std::nullopt;
}

// Counts distinct contents, not the highest id, so a repeated added token or one already in the
// vocabulary adds nothing.
std::size_t Tokenizer::vocab_size() const { return core_->vocab_size; }

}  // namespace korvane::tokenizer
