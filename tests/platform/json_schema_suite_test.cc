// The JSON Schema Test Suite (Debian package json-schema-test-suite) against our validator:
// every required case of drafts 4, 6 and 7, and the optional cases we support. References to
// other documents must be refused when the schema is compiled.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_schema/json_schema.h"

namespace korvane::json_schema {
namespace {

namespace fs = std::filesystem;

const fs::path kSuiteRoot = "/usr/share/json-schema-test-suite/tests";

// Test groups whose schema refers to another document: compile must refuse them. Besides
// refRemote.json (every group, they need the suite's remotes/ server), these refer to the
// drafts' meta-schemas on json-schema.org, which the validator does not carry.
struct RefusedGroup {
  std::string_view file;   // relative to the draft directory
  std::string_view group;  // group description; "*" for every group of the file
};
constexpr RefusedGroup kRefusedGroups[] = {
    {"refRemote.json", "*"},
    {"ref.json", "remote ref, containing refs itself"},
    {"definitions.json", "valid definition"},
    {"definitions.json", "invalid definition"},
};

// Optional cases we do not run, with the reason.
struct SkippedCase {
  std::string_view draft;
  std::string_view file;
  std::string_view group;  // "*" for every group of the file
  std::string_view reason;
};
constexpr SkippedCase kSkipped[] = {
    {"draft7", "optional/format/idn-hostname.json", "*",
     "\"idn-hostname\" needs the IDNA2008 tables (RFC 5892); it is an unknown format here and passes"},
    {"draft7", "optional/content.json", "*",
     "contentMediaType and contentEncoding are annotations in draft 7; content is not decoded"},
};

struct SuiteTally {
  size_t files = 0;
  size_t cases = 0;
  size_t refused_groups = 0;
};

nlohmann::json read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return nlohmann::json::parse(in);
}

bool is_refused(std::string_view file, std::string_view group) {
  return std::ranges::any_of(kRefusedGroups, [&](const RefusedGroup& r) {
    return r.file == file && (r.group == "*" || r.group == group);
  });
}

const SkippedCase* skipped(std::string_view draft, std::string_view file, std::string_view group) {
  for (const SkippedCase& s : kSkipped) {
    if (s.draft == draft && s.file == file && (s.group == "*" || s.group == group)) return &s;
  }
  return nullptr;
}

// The files of a draft: the required ones, then every optional one.
std::vector<std::string> suite_files(const fs::path& draft_dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(draft_dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      files.push_back(fs::relative(entry.path(), draft_dir).generic_string());
    }
  }
  std::ranges::sort(files);
  return files;
}

std::string schema_uri(const std::string& draft) {
  return "http://json-schema.org/draft-0" + draft.substr(draft.size() - 1) + "/schema#";
}

void run_group(const std::string& draft, const std::string& file, const nlohmann::json& group, SuiteTally& tally,
               std::set<std::string>& used_skips) {
  const std::string group_name = group.at("description").get<std::string>();
  SCOPED_TRACE(draft + "/" + file + " | " + group_name);
  if (const SkippedCase* skip = skipped(draft, file, group_name)) {
    used_skips.insert(std::string(skip->file));
    return;
  }
  // The suite's schemas do not name their draft; the validator reads "$schema" for it.
  nlohmann::json schema = group.at("schema");
  if (schema.is_object() && !schema.contains("$schema")) schema["$schema"] = schema_uri(draft);
  auto compiled = compile(schema);
  if (is_refused(file, group_name)) {
    ++tally.refused_groups;
    ASSERT_FALSE(compiled.has_value()) << "a reference to another document was accepted";
    EXPECT_NE(compiled.error().message.find("another document"), std::string::npos) << describe(compiled.error());
    return;
  }
  ASSERT_TRUE(compiled.has_value()) << describe(compiled.error());
  for (const auto& test : group.at("tests")) {
    const std::string case_name = test.at("description").get<std::string>();
    const bool expected = test.at("valid").get<bool>();
    const nlohmann::json& data = test.at("data");
    ++tally.cases;
    EXPECT_EQ(compiled->is_valid(data), expected) << case_name << "\n  data: " << data.dump();
    const auto verdict = compiled->validate(data);
    EXPECT_EQ(verdict.has_value(), expected) << case_name << " (validate)";
    if (!verdict) {
      EXPECT_FALSE(verdict.error().empty()) << case_name;
    }
  }
}

SuiteTally run_draft(const std::string& draft, std::set<std::string>& used_skips) {
  SuiteTally tally;
  const fs::path dir = kSuiteRoot / draft;
  for (const std::string& file : suite_files(dir)) {
    ++tally.files;
    const nlohmann::json groups = read_json(dir / file);
    for (const auto& group : groups) run_group(draft, file, group, tally, used_skips);
  }
  return tally;
}

class JsonSchemaSuite : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!fs::is_directory(kSuiteRoot)) {
      GTEST_SKIP() << "JSON Schema Test Suite not installed at " << kSuiteRoot
                   << " (Debian package json-schema-test-suite)";
    }
  }
};

TEST_P(JsonSchemaSuite, EveryCaseOfTheDraft) {
  const std::string draft = GetParam();
  std::set<std::string> used_skips;
  const SuiteTally tally = run_draft(draft, used_skips);
  // A suite that silently shrank would pass anything.
  EXPECT_GE(tally.files, 25U);
  EXPECT_GE(tally.cases, 300U);
  // refRemote.json (7 groups) and the three meta-schema groups.
  EXPECT_EQ(tally.refused_groups, 10U);
  for (const SkippedCase& skip : kSkipped) {
    if (skip.draft == draft) {
      EXPECT_TRUE(used_skips.contains(std::string(skip.file))) << "stale skip entry " << skip.file;
    }
  }
  std::cout << "[ suite    ] " << draft << ": " << tally.files << " files, " << tally.cases << " cases, "
            << tally.refused_groups << " groups refused (other documents)\n";
}

INSTANTIATE_TEST_SUITE_P(Drafts, JsonSchemaSuite, ::testing::Values("draft4", "draft6", "draft7"));

}  // namespace
}  // namespace korvane::json_schema
