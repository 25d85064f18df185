// The model fetcher on the real sentence-model files: a cache hit, placement from a hub
// snapshot, a download from a local HTTP server, a download broken off half-way and
// resumed, and a download from a TLS hub through a CONNECT proxy, each against the bare SHA-256 of the same three files measured in the same run
// (the least any verified load must do). Prints seconds, MB/s and the ratios.
//   bench_model_fetch [--model DIR] [--rounds N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "embedder/hub_snapshot.h"
#include "embedder/loader.h"
#include "platform/digest/sha256.h"
#include "support/connect_proxy.h"
#include "support/local_http_server.h"
#include "support/test_tls.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

// The order matters: it matches the digest pointers set up below (config, tokenizer, weights), and
// index 2 is taken as the weights whose size sets the cut point.
const char* kFiles[] = {"config.json", "tokenizer.json", "model.safetensors"};

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Returns the shortest wall time over `rounds` runs of `run`; with `rounds` at zero or below, the
// loop never runs and 1e30 comes back.
template <class F>
double best_of(int rounds, F&& run) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Stops the whole benchmark on the first failed load, printing the loader's message, so no timing
// is printed for a broken path.
void must(const loader::LoadResult& loaded, const char* what) {
  if (!loaded) {
    std::fprintf(stderr, "%s failed: %s\n", what, loaded.error().message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path model = "../shared/models/all-MiniLM-L6-v2";
  int rounds = 3;
  // Flags are read in pairs, so a trailing flag without a value is ignored; a non-numeric
  // `--rounds` gives atoi's 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--model") == 0) model = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  if (!std::filesystem::exists(model / "model.safetensors")) {
    std::fprintf(stderr, "no model files at %s (use --model DIR)\n", model.c_str());
    return 1;
  }
  // The process id keeps concurrent runs from sharing or removing each other's work folder.
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("korvane-bench-fetch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);

  testing::LocalHttpServer server;
  constexpr const char* kTlsHost = "hub.korvane-bench.invalid";
  const testing::TestCertificates pki = testing::make_test_certificates(work / "pki", {kTlsHost});
  testing::LocalHttpServer tls_server(pki);
  testing::ConnectProxy proxy;
  loader::LoaderConfig base;
  base.endpoint = server.base_url();
  base.model_id = "bench/model";
  base.revision = "r";
  // This folder is never filled, so only the snapshot case, which points `hf_home` at "hub-home",
  // can find a hub snapshot.
  base.hf_home = work / "no-hub";
  // A no-op sleep, so any wait the loader asks for between attempts adds nothing to the measured
  // times.
  base.sleep = [](std::chrono::milliseconds) {};
  std::string* digests[] = {&base.config_sha256, &base.tokenizer_sha256, &base.weights_sha256};
  double megabytes = 0;
  std::string weights;
  // Each file's hash becomes the expected digest, a copy goes into the hub snapshot layout, and
  // both servers serve its bytes at the same resolve path.
  for (int i = 0; i < 3; ++i) {
    std::string bytes = read_all(model / kFiles[i]);
    megabytes += static_cast<double>(bytes.size()) / 1e6;
    *digests[i] = digest::sha256_hex(bytes);
    std::filesystem::path snapshot = loader::hub_snapshot_path(work / "hub-home", base.model_id, base.revision, kFiles[i]);
    std::filesystem::create_directories(snapshot.parent_path());
    std::filesystem::copy_file(model / kFiles[i], snapshot, std::filesystem::copy_options::overwrite_existing);
    server.serve_file("/" + base.model_id + "/resolve/" + base.revision + "/" + kFiles[i], bytes);
    tls_server.serve_file("/" + base.model_id + "/resolve/" + base.revision + "/" + kFiles[i], bytes);
    if (i == 2) weights = std::move(bytes);
  }
  // Every call empties its cache folder, so each timed load starts without cached files.
  auto fresh = [&](const char* name) {
    loader::LoaderConfig config = base;
    config.cache_root = work / name;
    std::filesystem::remove_all(config.cache_root);
    return config;
  };

  // The baseline only hashes the three files where they lie, with no copying or network.
  double hash = best_of(rounds, [&] {
    for (const char* file : kFiles) (void)loader::sha256_file(model / file);
  });
  // The warm-up fills the cache outside the timing, so `hit` measures loads that find every file
  // cached.
  loader::LoaderConfig warm = fresh("warm");
  must(loader::load_with_config_internal(warm), "warm-up");
  double hit = best_of(rounds, [&] { must(loader::load_with_config_internal(warm), "cache hit"); });
  double snapshot = best_of(rounds, [&] {
    loader::LoaderConfig config = fresh("snapshot");
    config.hf_home = work / "hub-home";
    must(loader::load_with_config_internal(config), "hub snapshot");
  });
  double download = best_of(rounds, [&] { must(loader::load_with_config_internal(fresh("download")), "download"); });
  const std::string weights_path = "/" + base.model_id + "/resolve/" + base.revision + "/model.safetensors";
  double resumed = best_of(rounds, [&] {
    // Scripted anew in every round, so every round's weights download breaks off halfway: a
    // 90,000,000-byte file stops after 45,000,000 bytes and must be resumed.
    server.script(weights_path, {testing::ScriptedReply::file_cut_after(weights.size() / 2)});
    must(loader::load_with_config_internal(fresh("resumed")), "resumed download");
  });
  double proxied = best_of(rounds, [&] {
    loader::LoaderConfig config = fresh("proxied");
    // The endpoint names a host under ".invalid", which is reached through the proxy from
    // `https_proxy`; SSL_CERT_FILE supplies the test CA for its certificate.
    config.endpoint = tls_server.url_as(kTlsHost);
    config.environment = process::Environment({"https_proxy=" + proxy.url(), "SSL_CERT_FILE=" + pki.ca_cert.string()});
    must(loader::load_with_config_internal(config), "download through the proxy");
  });
  std::filesystem::remove_all(work);

  std::printf("model files: %.1f MB, best of %d rounds\n", megabytes, rounds);
  std::printf("%-32s %8s %9s %8s\n", "", "seconds", "MB/s", "ratio");
  // MB/s covers all three files; the ratio is against the bare hash, e.g. 0.40 s against a 0.20 s
  // baseline prints 2.00x.
  auto row = [&](const char* name, double seconds) {
    std::printf("%-32s %8.3f %9.1f %7.2fx\n", name, seconds, megabytes / seconds, seconds / hash);
  };
  row("bare SHA-256 (baseline)", hash);
  row("cache hit", hit);
  row("hub snapshot (hard link)", snapshot);
  row("download", download);
  row("download, cut and resumed", resumed);
  row("download, TLS via CONNECT proxy", proxied);
  return 0;
}
