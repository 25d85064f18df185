#include "platform/bert/encoder_forward.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/bert/attention_head.h"
#include "platform/bert/compute_pool.h"
#include "platform/bert/float_buffer.h"
#include "platform/bert/vector_kernels.h"
#include "platform/bert/weight_product.h"

namespace korvane::bert {

namespace {

// Rows per row-phase task: a product's efficiency grows with the rows that share each
// panel of weights loaded (about 115 GFLOP/s per core at 128 rows, 130 at 512 on
// AVX-512); blocks are as large as possible up to 512 while the number of blocks is a
// multiple of the pool's threads, so that every thread gets the same share
// (11 blocks of 512 rows on 8 threads would leave 5 of them idle for the second round).
// The split depends only on the row count and the pool's size, never on how many
// threads a call gets, so results do not either.
constexpr size_t kMinRowBlock = 128;
constexpr size_t kMaxRowBlock = 512;
// Column mode: rows per task of its row phases (embeddings, LayerNorm).
constexpr size_t kRowChunk = 32;
// Query rows per attention task when a head of a sequence is split, and the tasks per
// thread below which heads are split: a task packs its head's keys and values, so whole
// heads pack them once, and split heads keep a single text's few heads spread over
// the threads.
constexpr size_t kQueryBlock = 128;
constexpr size_t kHeadsPerThread = 4;
// Below this much attention work (multiply-adds per layer) waking workers costs more
// than it saves.
constexpr size_t kParallelAttentionWork = size_t{1} << 20;

struct AttentionTask {
  uint32_t sequence;
  uint32_t head;
  uint32_t query_begin;
  uint32_t query_end;
};

class EncoderForward {
 public:
  EncoderForward(const BertConfig& config, const BertWeights& weights, const PackedBatch& batch, size_t max_threads)
      : config_(config),
        weights_(weights),
        batch_(batch),
        max_threads_(max_threads),
        hidden_(config.hidden_size),
        heads_(config.num_attention_heads),
        head_size_(config.head_size()),
        rows_(batch.rows()),
        pool_threads_(ComputePool::shared().max_threads()),
        row_block_(row_block(rows_, pool_threads_)),
        by_columns_(pool_threads_ > 1 && rows_ < pool_threads_ * kMinRowBlock),
        x_(rows_ * hidden_),
        qkv_(rows_ * 3 * hidden_),
        context_(rows_ * hidden_),
        intermediate_(by_columns_ ? rows_ * config.intermediate_size : 0) {}

  void run(ForwardTarget target, float* out) {
    if (by_columns_) {
      run_by_columns(target, out);
    } else {
      run_by_rows(target, out);
    }
  }

 private:
  // Row mode, for batches with enough rows to give every thread a block of at least
  // kMinRowBlock rows: each task runs the whole row-local chain of a layer on its block.
  void run_by_rows(ForwardTarget target, float* out) {
    ComputePool& pool = ComputePool::shared();
    const size_t layers = weights_.layers.size();
    const size_t blocks = (rows_ + row_block_ - 1) / row_block_;

    pool.parallel_for(blocks, max_threads_, [&](size_t b) {
      const size_t r0 = b * row_block_, r1 = std::min(rows_, r0 + row_block_);
      embed_rows(r0, r1);
      project_qkv(weights_.layers[0], r0, r1);
    });
    for (size_t l = 0; l < layers; ++l) {
      const EncoderLayerWeights& layer = weights_.layers[l];
      const bool last = l + 1 == layers;
      if (last && target == ForwardTarget::FirstTokens) {
        attend_all(true);
        finish_first_tokens(pool, layer, out);
        return;
      }
      attend_all(false);
      pool.parallel_for(blocks, max_threads_, [&](size_t b) {
        const size_t r0 = b * row_block_, r1 = std::min(rows_, r0 + row_block_);
        float* tile = thread_scratch(tile_floats(r1 - r0));
        feed_forward(layer, context_.data() + r0 * hidden_, x_.data() + r0 * hidden_, r1 - r0, tile);
        if (!last) {
          project_qkv(weights_.layers[l + 1], r0, r1);
        } else {
          scatter_rows(r0, r1, out);
        }
      });
    }
  }

  // Column mode, for a single text or a few: too few rows to keep every thread busy
  // with row blocks, so each product is split by blocks of output columns (and by row
  // blocks of at most kMaxRowBlock rows), and the steps that need whole rows (bias,
  // residual and LayerNorm) run as a short phase of their own after the product.
  void run_by_columns(ForwardTarget target, float* out) {
    const size_t layers = weights_.layers.size();
    for_row_chunks([&](size_t r0, size_t r1) { embed_rows(r0, r1); });
    product(weights_.layers[0].qkv, x_.data(), qkv_.data(), Into::Bias);
    for (size_t l = 0; l < layers; ++l) {
      const EncoderLayerWeights& layer = weights_.layers[l];
      const bool last = l + 1 == layers;
      if (last && target == ForwardTarget::FirstTokens) {
        attend_all(true);
        finish_first_tokens(ComputePool::shared(), layer, out);
        return;
      }
      attend_all(false);
      const float eps = config_.layer_norm_eps;
      product(layer.attention_output, context_.data(), x_.data(), Into::Accumulate);
      for_row_chunks([&](size_t r0, size_t r1) {
        add_bias_layer_norm_rows(x_.data() + r0 * hidden_, r1 - r0, hidden_, hidden_,
                                 layer.attention_output.bias.data(), layer.attention_norm.gamma.data(),
                                 layer.attention_norm.beta.data(), eps);
      });
      product(layer.intermediate, x_.data(), intermediate_.data(), Into::BiasGelu);
      product(layer.output, intermediate_.data(), x_.data(), Into::Accumulate);
      for_row_chunks([&](size_t r0, size_t r1) {
        add_bias_layer_norm_rows(x_.data() + r0 * hidden_, r1 - r0, hidden_, hidden_, layer.output.bias.data(),
                                 layer.output_norm.gamma.data(), layer.output_norm.beta.data(), eps);
        if (last) scatter_rows(r0, r1, out);
      });
      if (!last) product(weights_.layers[l + 1].qkv, x_.data(), qkv_.data(), Into::Bias);
    }
  }

  enum class Into {
    Bias,        // out = in W^T + bias
    BiasGelu,    // out = gelu(in W^T + bias)
    Accumulate,  // out += in W^T (bias and LayerNorm follow in a row phase)
  };

  // One linear layer over all rows, [rows][lin.in()] to [rows][lin.out()], in tasks of a
  // row block by a group of adjacent panels of output columns (panel_group): several
  // tasks per thread, so that a thread slowed down by another process on its core takes
  // fewer of them instead of holding up the phase.
  void product(const LinearWeights& lin, const float* in, float* out, Into into) {
    const size_t n = lin.out(), k = lin.in(), panels = lin.weight.panels();
    const size_t row_blocks = (rows_ + kMaxRowBlock - 1) / kMaxRowBlock;
    const size_t rows_per_block = (rows_ + row_blocks - 1) / row_blocks;
    const size_t group = panel_group(panels, row_blocks, pool_threads_);
    const size_t groups = (panels + group - 1) / group;
    ComputePool::shared().parallel_for(row_blocks * groups, max_threads_, [&](size_t task) {
      const size_t r0 = task / groups * rows_per_block, r1 = std::min(rows_, r0 + rows_per_block);
      const size_t p0 = task % groups * group, p1 = std::min(panels, p0 + group);
      const size_t c0 = p0 * kPanelWidth, width = std::min(n, p1 * kPanelWidth) - c0;
      const size_t m = r1 - r0;
      float* o = out + r0 * n;
      const float* a = in + r0 * k;
      switch (into) {
        case Into::Bias:
          fill_rows(o + c0, m, width, n, lin.bias.data() + c0);
          weight_product(m, a, k, lin.weight, p0, p1, o, n, true);
          break;
        case Into::BiasGelu:
          weight_product(m, a, k, lin.weight, p0, p1, o, n, false);
          add_bias_gelu_rows(o + c0, m, width, n, lin.bias.data() + c0);
          break;
        case Into::Accumulate:
          weight_product(m, a, k, lin.weight, p0, p1, o, n, true);
          break;
      }
    });
  }

  // Panels per product task: the group size that gives the threads of the pool the most
  // even shares of `blocks` row blocks by `panels` panels (the fewest panels on the
  // busiest thread); among equals, groups of three panels (weight_product's widest
  // register block), then smaller groups (more tasks to share among threads that run at
  // uneven speeds).
  static size_t panel_group(size_t panels, size_t blocks, size_t threads) {
    auto busiest = [&](size_t g) { return ((panels + g - 1) / g * blocks + threads - 1) / threads * g; };
    size_t best = 1;
    for (size_t g = 2; g <= panels; ++g) {
      if (busiest(g) < busiest(best)) best = g;
    }
    if (3 <= panels && busiest(3) == busiest(best)) return 3;
    for (size_t g = 2; g < best; ++g) {
      if (busiest(g) == busiest(best)) return g;
    }
    return best;
  }

  // Runs body(r0, r1) over all rows in chunks of kRowChunk, in parallel.
  template <class Body>
  void for_row_chunks(Body&& body) {
    const size_t chunks = (rows_ + kRowChunk - 1) / kRowChunk;
    ComputePool::shared().parallel_for(chunks, max_threads_, [&](size_t c) {
      body(c * kRowChunk, std::min(rows_, (c + 1) * kRowChunk));
    });
  }

  void attend_all(bool first_only) {
    const size_t threads = attention_work() < kParallelAttentionWork ? 1 : max_threads_;
    const std::vector<AttentionTask> tasks = attention_tasks(first_only, threads);
    ComputePool::shared().parallel_for(tasks.size(), threads, [&](size_t i) { attend(tasks[i]); });
  }

  static size_t row_block(size_t rows, size_t threads) {
    const size_t per_thread = (rows + threads - 1) / threads;
    const size_t blocks = threads * ((per_thread + kMaxRowBlock - 1) / kMaxRowBlock);
    return std::max(kMinRowBlock, (rows + blocks - 1) / blocks);
  }

  // Floats of per-thread scratch a row task of m rows needs: the intermediate tile, and
  // for first-token rows the gathered context and states.
  size_t tile_floats(size_t m) const { return m * (2 * hidden_ + config_.intermediate_size); }

  size_t attention_work() const {
    size_t work = 0;
    for (size_t s = 0; s < batch_.batch_size; ++s) work += batch_.length(s) * batch_.length(s) * hidden_ * 2;
    return work;
  }

  std::vector<AttentionTask> attention_tasks(bool first_only, size_t threads) const {
    const bool split = batch_.batch_size * heads_ < kHeadsPerThread * std::min(threads, pool_threads_);
    const size_t block = split ? kQueryBlock : batch_.sequence_length;
    std::vector<AttentionTask> tasks;
    for (size_t s = 0; s < batch_.batch_size; ++s) {
      const size_t n = batch_.length(s);
      if (n == 0 || (first_only && !batch_.first_position_present(s))) continue;
      const size_t queries = first_only ? 1 : n;
      for (size_t h = 0; h < heads_; ++h) {
        for (size_t q = 0; q < queries; q += block) {
          tasks.push_back({static_cast<uint32_t>(s), static_cast<uint32_t>(h), static_cast<uint32_t>(q),
                           static_cast<uint32_t>(std::min(queries, q + block))});
        }
      }
    }
    return tasks;
  }

  void embed_rows(size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      const float* word = weights_.word_embeddings.data() + size_t{batch_.token_id[r]} * hidden_;
      const float* position = weights_.position_embeddings.data() + size_t{batch_.column[r]} * hidden_;
      const float* type = weights_.token_type_embeddings.data() + size_t{batch_.token_type[r]} * hidden_;
      float* row = x_.data() + r * hidden_;
      for (size_t c = 0; c < hidden_; ++c) row[c] = word[c] + position[c] + type[c];
    }
    layer_norm_rows(x_.data() + r0 * hidden_, r1 - r0, hidden_, hidden_, weights_.embedding_norm.gamma.data(),
                    weights_.embedding_norm.beta.data(), config_.layer_norm_eps);
  }

  void project_qkv(const EncoderLayerWeights& layer, size_t r0, size_t r1) {
    const size_t width = 3 * hidden_;
    float* out = qkv_.data() + r0 * width;
    fill_rows(out, r1 - r0, width, width, layer.qkv.bias.data());
    weight_product(r1 - r0, x_.data() + r0 * hidden_, layer.qkv.weight, out, true);
  }

  void attend(const AttentionTask& task) {
    const size_t width = 3 * hidden_;
    const size_t base = batch_.sequence_start[task.sequence];
    const size_t n = batch_.length(task.sequence);
    const size_t queries = task.query_end - task.query_begin;
    const size_t offset = size_t{task.head} * head_size_;
    const float* q = qkv_.data() + (base + task.query_begin) * width + offset;
    const float* k = qkv_.data() + base * width + hidden_ + offset;
    const float* v = qkv_.data() + base * width + 2 * hidden_ + offset;
    float* scratch = thread_scratch(attention_scratch_floats(queries, n, head_size_));
    attend_head(queries, n, head_size_, q, k, v, width, context_.data() + (base + task.query_begin) * hidden_ + offset,
                hidden_, scratch);
  }

  // Everything of a layer after attention, on m rows: `context` and `states` are
  // row-major [m][hidden]; `states` holds the layer's input and receives its output.
  void feed_forward(const EncoderLayerWeights& layer, const float* context, float* states, size_t m, float* tile) {
    const size_t inter = config_.intermediate_size;
    const float eps = config_.layer_norm_eps;
    float* intermediate = tile + 2 * m * hidden_;
    // The products are accumulated onto the residual, then bias and LayerNorm.
    weight_product(m, context, layer.attention_output.weight, states, true);
    add_bias_layer_norm_rows(states, m, hidden_, hidden_, layer.attention_output.bias.data(),
                             layer.attention_norm.gamma.data(), layer.attention_norm.beta.data(), eps);
    weight_product(m, states, layer.intermediate.weight, intermediate, false);
    add_bias_gelu_rows(intermediate, m, inter, inter, layer.intermediate.bias.data());
    weight_product(m, intermediate, layer.output.weight, states, true);
    add_bias_layer_norm_rows(states, m, hidden_, hidden_, layer.output.bias.data(), layer.output_norm.gamma.data(),
                             layer.output_norm.beta.data(), eps);
  }

  void scatter_rows(size_t r0, size_t r1, float* out) const {
    for (size_t r = r0; r < r1; ++r) {
      const size_t cell = size_t{batch_.sequence[r]} * batch_.sequence_length + batch_.column[r];
      std::memcpy(out + cell * hidden_, x_.data() + r * hidden_, hidden_ * sizeof(float));
    }
  }

  // The last layer for position 0 of each sequence only: its attention rows are done;
  // gather those rows, finish them and write them to out[sequence].
  void finish_first_tokens(ComputePool& pool, const EncoderLayerWeights& layer, float* out) {
    std::vector<uint32_t> sequences;
    for (size_t s = 0; s < batch_.batch_size; ++s) {
      if (batch_.first_position_present(s)) sequences.push_back(static_cast<uint32_t>(s));
    }
    const size_t block = row_block(sequences.size(), pool.max_threads());
    const size_t blocks = (sequences.size() + block - 1) / block;
    pool.parallel_for(blocks, max_threads_, [&](size_t b) {
      const size_t i0 = b * block, i1 = std::min(sequences.size(), i0 + block);
      const size_t m = i1 - i0;
      float* tile = thread_scratch(tile_floats(m));
      float* context = tile;
      float* states = tile + m * hidden_;
      for (size_t i = 0; i < m; ++i) {
        const size_t row = batch_.sequence_start[sequences[i0 + i]];
        std::memcpy(context + i * hidden_, context_.data() + row * hidden_, hidden_ * sizeof(float));
        std::memcpy(states + i * hidden_, x_.data() + row * hidden_, hidden_ * sizeof(float));
      }
      feed_forward(layer, context, states, m, tile);
      for (size_t i = 0; i < m; ++i) {
        std::memcpy(out + size_t{sequences[i0 + i]} * hidden_, states + i * hidden_, hidden_ * sizeof(float));
      }
    });
  }

  const BertConfig& config_;
  const BertWeights& weights_;
  const PackedBatch& batch_;
  const size_t max_threads_;
  const size_t hidden_;
  const size_t heads_;
  const size_t head_size_;
  const size_t rows_;
  const size_t pool_threads_;
  const size_t row_block_;
  const bool by_columns_;
  FloatBuffer x_;             // [rows][hidden]: the hidden states
  FloatBuffer qkv_;           // [rows][3 hidden]: scaled queries, keys, values
  FloatBuffer context_;       // [rows][hidden]: attention output before its projection
  FloatBuffer intermediate_;  // column mode: [rows][intermediate], the feed-forward's inner states
};

}  // namespace

void run_encoder(const BertConfig& config, const BertWeights& weights, const PackedBatch& batch, ForwardTarget target,
                 size_t max_threads, float* out) {
  if (batch.rows() == 0 || weights.layers.empty()) return;
  FlushDenormalsScope flush;
  ComputePool::KeepAwake awake(ComputePool::shared(), max_threads);
  EncoderForward(config, weights, batch, max_threads).run(target, out);
}

}  // namespace korvane::bert
