// The vector-equivalence probe set, compiled into the program. Every byte of it enters the
// verdict fingerprint, and the stored baseline holds one reference vector per probe line,
// so any edit makes every database with a baseline refuse its dense arm: leave it as it is.
#include "engine/projection/vector_probe_fixture.h"

namespace korvane {

// Returns the whole probe set as a view of one static constant, so every call and every run yields
// the same bytes, which is what lets a fingerprint taken of them at one open be compared with the
// one taken at a later open. split_probe_fixture turns this text into the list of probes; the full
// text, comment lines included, is the fixture that enters the fingerprint.
std::string_view vector_probe_fixture() {
  // The text is built from adjacent raw string pieces, one per line with its own newline, which
  // the compiler joins into a single constant. Raw strings keep backslashes, quotes, angle
  // brackets and non-ASCII bytes exactly as written, so the text needs no escapes. Dropping blank
  // lines and lines whose trimmed text starts with '#' leaves 45 probes. A line such as "tag#
  // @mention" stays a probe because it does not start with '#'. The four long paragraphs share one
  // prefix and differ only in their last sentence. The two inputs near the token limit repeat that
  // paragraph three and five times.
  static constexpr std::string_view kFixture =
    R"fx(# Vector-equivalence probe set.
)fx"
    R"fx(# Each non-comment, non-blank line is one probe, embedded at every open and
)fx"
    R"fx(# compared with the reference vectors stored the first time the dense arm was used.
)fx"
    R"fx(# Changing any byte of this text changes the verdict fingerprint and, for stored
)fx"
    R"fx(# baselines, makes every later open refuse the dense arm: edit with care.
)fx"
    R"fx(
)fx"
    R"fx(# Single words and tokens.
)fx"
    R"fx(# Group 1 of 7.
)fx"
    R"fx(memory
)fx"
    R"fx(retrieval
)fx"
    R"fx(embedding
)fx"
    R"fx(sqlite-vec
)fx"
    R"fx(tokenizer
)fx"
    R"fx(graph_edge
)fx"
    R"fx(consolidation
)fx"
    R"fx(provenance
)fx"
    R"fx(agent
)fx"
    R"fx(e-mail
)fx"
    R"fx(
)fx"
    R"fx(# Short phrases.
)fx"
    R"fx(# Group 2 of 7.
)fx"
    R"fx(the quick brown fox
)fx"
    R"fx(remember the meeting notes
)fx"
    R"fx(search by meaning not words
)fx"
    R"fx(a note about lunch plans
)fx"
    R"fx(open the database file
)fx"
    R"fx(find related documents
)fx"
    R"fx(weekly planning session
)fx"
    R"fx(the cat sat on the mat
)fx"
    R"fx(
)fx"
    R"fx(# Punctuation-heavy strings.
)fx"
    R"fx(# Group 3 of 7.
)fx"
    R"fx(!!! ??? ... ;;; :::
)fx"
    R"fx((a + b) * [c / d] = {e}
)fx"
    R"fx(tag# @mention $price 100%
)fx"
    R"fx(foo_bar-baz.qux/quux\corge
)fx"
    R"fx("quoted" 'single' `back`
)fx"
    R"fx(<html><body>&amp;</body></html>
)fx"
    R"fx(
)fx"
    R"fx(# Multilingual strings.
)fx"
    R"fx(# Group 4 of 7.
)fx"
    R"fx(Café, naïve façade, résumé, jalapeño
)fx"
    R"fx(Привет, как дела сегодня?
)fx"
    R"fx(Καλημέρα σε όλους τους φίλους
)fx"
    R"fx(東京は日本の首都です
)fx"
    R"fx(기억은 에이전트의 핵심입니다
)fx"
    R"fx(Emoji mix 🙂🚀📚 with words
)fx"
    R"fx(mixed: English, Deutsch (Straße), 中文, العربية
)fx"
    R"fx(Ünïcödé tëxt wïth dïäcrïtïcs everywhere
)fx"
    R"fx(
)fx"
    R"fx(# Medium sentences.
)fx"
    R"fx(# Group 5 of 7.
)fx"
    R"fx(The engine stores every note in a single database file and keeps its indexes beside it.
)fx"
    R"fx(An agent writes what it learns and later searches for it by meaning as well as by words.
)fx"
    R"fx(Edges connect logical ids, carry a body of their own and may stop being valid at a given time.
)fx"
    R"fx(Background workers embed pending rows while the caller goes on writing new batches.
)fx"
    R"fx(A search fuses the ranked lists of several arms into one list by reciprocal rank.
)fx"
    R"fx(Old versions of a node stay in the file but are hidden from the default read view.
)fx"
    R"fx(Nothing is lost when the process stops: pending rows are embedded again after the next open.
)fx"
    R"fx(
)fx"
    R"fx(# Long paragraphs.
)fx"
    R"fx(# Group 6 of 7.
)fx"
    R"fx(Memory for software agents is a small but demanding problem. The agent writes notes, observations and facts as it works, often many per minute, and expects to find them again later by asking in its own words. Lexical search finds exact terms quickly, yet misses paraphrases; dense retrieval finds paraphrases, yet can drift when the model that produced the vectors changes. Keeping both, and checking at every start that the model still produces the same vectors for a fixed set of texts, lets the engine trust its stored index. The check is cheap when nothing changed.
)fx"
    R"fx(Memory for software agents is a small but demanding problem. The agent writes notes, observations and facts as it works, often many per minute, and expects to find them again later by asking in its own words. Lexical search finds exact terms quickly, yet misses paraphrases; dense retrieval finds paraphrases, yet can drift when the model that produced the vectors changes. Keeping both, and checking at every start that the model still produces the same vectors for a fixed set of texts, lets the engine trust its stored index. A refusal disables only the dense arm, never the engine.
)fx"
    R"fx(Memory for software agents is a small but demanding problem. The agent writes notes, observations and facts as it works, often many per minute, and expects to find them again later by asking in its own words. Lexical search finds exact terms quickly, yet misses paraphrases; dense retrieval finds paraphrases, yet can drift when the model that produced the vectors changes. Keeping both, and checking at every start that the model still produces the same vectors for a fixed set of texts, lets the engine trust its stored index. Stored vectors are compared with fresh ones, bit by bit and by distance.
)fx"
    R"fx(Memory for software agents is a small but demanding problem. The agent writes notes, observations and facts as it works, often many per minute, and expects to find them again later by asking in its own words. Lexical search finds exact terms quickly, yet misses paraphrases; dense retrieval finds paraphrases, yet can drift when the model that produced the vectors changes. Keeping both, and checking at every start that the model still produces the same vectors for a fixed set of texts, lets the engine trust its stored index. Long inputs exercise the tokenizer and the attention over many positions at once, which is where numeric drift shows first.
)fx"
    R"fx(
)fx"
    R"fx(# Inputs near the token limit.
)fx"
    R"fx(Memory for software agents is a small but demanding problem. The agent writes notes, observations and facts as it works, often many per minute, and expects to find them again later by asking in its own words. Lexical search finds exact terms quickly, yet misses paraphrases; dense retrieval finds paraphrases, yet can drift when the model that produced the vectors changes. Keeping both, and checking at every start that the model still produces the same vectors for a fixed set of texts, lets the engine trust its stored index. Memory for software agents is a small but demanding problem. The agent writes notes, observations and facts as it works, often many per minute, and expects to find them again later by asking in its own words. Lexical search finds exact terms quickly, yet misses paraphrases; dense retrieval finds paraphrases, yet can drift when the model that produced the vectors changes. Keeping both, and checking at every start that the model still produces the same vectors for a fixed set of texts, lets the engine trust its stored index. Memory for software agents is a small but demanding problem. The agent writes notes, observations and facts as it works, often many per minute, and expects to find them again later by asking in its own words. Lexical search finds exact terms quickly, yet misses paraphrases; dense retrieval finds paraphrases, yet can drift when the model that produced the vectors changes. Keeping both, and checking at every start that the model still produces the same vectors for a fixed set of texts, lets the engine trust its stored index. Every sentence here adds tokens so that the input approaches the model limit.
)fx"
    R"fx(Memory for software agents is a small but demanding problem. The agent writes notes, observations and facts as it works, often many per minute, and expects to find them again later by asking in its own words. Lexical search finds exact terms quickly, yet misses paraphrases; dense retrieval finds paraphrases, yet can drift when the model that produced the vectors changes. Keeping both, and checking at every start that the model still produces the same vectors for a fixed set of texts, lets the engine trust its stored index. Memory for software agents is a small but demanding problem. The agent writes notes, observations and facts as it works, often many per minute, and expects to find them again later by asking in its own words. Lexical search finds exact terms quickly, yet misses paraphrases; dense retrieval finds paraphrases, yet can drift when the model that produced the vectors changes. Keeping both, and checking at every start that the model still produces the same vectors for a fixed set of texts, lets the engine trust its stored index. Memory for software agents is a small but demanding problem. The agent writes notes, observations and facts as it works, often many per minute, and expects to find them again later by asking in its own words. Lexical search finds exact terms quickly, yet misses paraphrases; dense retrieval finds paraphrases, yet can drift when the model that produced the vectors changes. Keeping both, and checking at every start that the model still produces the same vectors for a fixed set of texts, lets the engine trust its stored index. Memory for software agents is a small but demanding problem. The agent writes notes, observations and facts as it works, often many per minute, and expects to find them again later by asking in its own words. Lexical search finds exact terms quickly, yet misses paraphrases; dense retrieval finds paraphrases, yet can drift when the model that produced the vectors changes. Keeping both, and checking at every start that the model still produces the same vectors for a fixed set of texts, lets the engine trust its stored index. Memory for software agents is a small but demanding problem. The agent writes notes, observations and facts as it works, often many per minute, and expects to find them again later by asking in its own words. Lexical search finds exact terms quickly, yet misses paraphrases; dense retrieval finds paraphrases, yet can drift when the model that produced the vectors changes. Keeping both, and checking at every start that the model still produces the same vectors for a fixed set of texts, lets the engine trust its stored index. This is the longest probe of the set.
)fx"
    R"fx(# End of the probe set.
)fx";
  // The view points into static storage and stays valid for the life of the program, so callers
  // may keep it without copying. The text ends with a newline, because the last piece carries one
  // like every other piece.
  return kFixture;
}

}  // namespace korvane
