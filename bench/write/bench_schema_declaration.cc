// What a collection's JSON Schema costs: declaring it (an admin_schema item, whose schema is
// compiled to be checked) and writing one record against it (compiled again, then
// validated), for a schema of a few keywords and for chains of 4,000 and 40,000 "$ref"
// definitions (d0000001 -> d0000000, ...) that the root does not use. The cost should grow
// with the schema's size: the ratio 40,000 / 4,000 near 10. Then the worst record a small
// schema can make: sixty definitions that each apply the next one twice, whose validation
// ends at the budget of schema applications.
//
// Run: build/bin/bench_schema_declaration [rounds, default 5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench_engine.h"
#include "bench_stats.h"
#include "engine/engine.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

std::string definition_name(size_t i) {
  std::string digits = std::to_string(i);
  return "d" + std::string(7 - digits.size(), '0') + digits;
}

std::string chain_schema(size_t links) {
  nlohmann::json schema = {{"type", "object"}, {"definitions", nlohmann::json::object()}};
  schema["definitions"][definition_name(0)] = {{"type", "object"}};
  for (size_t i = 1; i <= links; ++i) {
    schema["definitions"][definition_name(i)] = {{"$ref", "#/definitions/" + definition_name(i - 1)}};
  }
  return schema.dump();
}

std::string doubling_schema(size_t levels) {
  nlohmann::json schema = {{"$ref", "#/definitions/d0"}};
  for (size_t i = 0; i < levels; ++i) {
    const std::string next = "#/definitions/d" + std::to_string(i + 1);
    schema["definitions"]["d" + std::to_string(i)] = {{"allOf", {{{"$ref", next}}, {{"$ref", next}}}}};
  }
  schema["definitions"]["d" + std::to_string(levels)] = nlohmann::json::object();
  return schema.dump();
}

struct Cost {
  double declare_ms = 0;
  double record_ms = 0;
  bool record_accepted = false;
};

Cost measure(Engine& engine, const std::string& name, const std::string& schema) {
  Cost cost;
  AdminSchemaWrite declaration{name, "latest_state", schema, "{}"};
  auto start = Clock::now();
  if (!engine.write({declaration})) {
    std::fprintf(stderr, "declaring %s failed\n", name.c_str());
    std::exit(1);
  }
  cost.declare_ms = bench::ms_since(start);
  OpStoreWrite record{name, "k", R"({"a": 1})", name};
  start = Clock::now();
  cost.record_accepted = engine.write({record}).has_value();
  cost.record_ms = bench::ms_since(start);
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path dir = fs::temp_directory_path() / ("bench_schema_declaration_" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto engine = bench::open_engine((dir / "bench.db").string());

  struct Case {
    const char* label;
    std::string schema;
    std::vector<double> declare, record;
    bool accepted = true;
  };
  std::vector<Case> cases;
  cases.push_back({"small schema (baseline)", R"({"type": "object", "properties": {"a": {"type": "integer"}}})"});
  cases.push_back({"chain of 4,000 links", chain_schema(4'000)});
  cases.push_back({"chain of 40,000 links", chain_schema(40'000)});
  cases.push_back({"60 doubling definitions", doubling_schema(60)});
  for (int round = 0; round < rounds; ++round) {
    for (size_t c = 0; c < cases.size(); ++c) {
      const Cost cost = measure(*engine, "c" + std::to_string(c) + "_" + std::to_string(round), cases[c].schema);
      cases[c].declare.push_back(cost.declare_ms);
      cases[c].record.push_back(cost.record_ms);
      cases[c].accepted = cases[c].accepted && cost.record_accepted;
    }
  }
  std::printf("load averages: %s\n", bench::load_averages().c_str());
  std::printf("%-26s %10s %14s %14s  %s\n", "schema", "bytes", "declare ms", "record ms", "record");
  for (Case& c : cases) {
    std::printf("%-26s %10zu %14.2f %14.2f  %s\n", c.label, c.schema.size(), bench::median(c.declare),
                bench::median(c.record), c.accepted ? "accepted" : "refused");
  }
  const double declare_ratio = bench::median(cases[2].declare) / bench::median(cases[1].declare);
  const double record_ratio = bench::median(cases[2].record) / bench::median(cases[1].record);
  std::printf("40,000 / 4,000 links: declare x%.1f, record x%.1f (linear: about x10)\n", declare_ratio, record_ratio);
  engine->close();
  fs::remove_all(dir);
  return 0;
}
