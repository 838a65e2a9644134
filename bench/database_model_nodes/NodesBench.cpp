// Snapshot nodes on the database's hot paths, each beside a baseline measured in the same run:
// - JSON text -> nodes (parse + conversion) against the bare parse of the same text, for a tree of
//   10k tasks (twelve fields each, as the app writes them) and for one node of 100k children;
// - nodes -> export -> JSON text against writing the parsed document;
// - one child of the 100k-child node replaced (of the node as read, and chained), against the same
//   update of a node of 1,000 children;
// - JSON text -> nodes (straight from the parsed document, as server and disk data are built, and
//   through a Value, as the public writes are) also against a simdjson DOM parse of the same text;
// - dataHash of the 10k-task tree against one SHA-1 over as many bytes as all its hash texts, and
//   against the same hash texts hashed one call each with raw OpenSSL (SHA-1 + base64);
// - the "TimeStamp" index of 10k tasks against std::sort of (value, key) pairs;
// - the bytes the nodes of a tree read from JSON hold, against the bytes a simdjson DOM of the same
//   text holds (both counted by the C library's allocator, with everything reused warmed first).
// What matters is the ratio of each line to its baseline.

#include "bench/support/TaskData.h"
#include "database/model/FChildrenNode.h"
#include "database/model/FIndexedNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FNextPushId.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FStringUtilities.h"
#include "platform/text/Json.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <malloc.h>
#include <openssl/evp.h>
#include <simdjson.h>
#include <string>
#include <utility>
#include <vector>

namespace vod {
namespace {

// The JSON text of tasks/global as the server sends it: 10k records of twelve fields.
const std::string& tasksText() {
  // Generation 2: every "Updated" text ends in ":12 +0000".
  static const std::string text = writeJson(bench::tasks(10000, 2)).value();
  return text;
}

// One node of 100k leaf children (push-id keys, short strings and numbers).
const std::string& flatText() {
  static const std::string text = [] {
    Dictionary children;
    children.reserve(100000);
    for (size_t i = 0; i < 100000; ++i) {
      children.set(bench::taskKey(i),
                   i % 2 ? Value("v" + std::to_string(i)) : Value(static_cast<int64_t>(i)));
    }
    return writeJson(Value(std::move(children))).value();
  }();
  return text;
}

const Value& parsed(const std::string& text) {
  static std::vector<std::pair<const std::string*, Value>> cache;
  for (auto& [key, value] : cache)
    if (key == &text) return value;
  cache.emplace_back(&text, parseJson(text).value());
  return cache.back().second;
}

// One parse before the timing, so that the first timed one does not grow the parser's buffers (on
// its own it could take long enough to be the only iteration measured); the nodes are warmed alike.
void warmedUp(simdjson::dom::parser& parser, const std::string& text) {
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) std::fprintf(stderr, "warm-up parse failed\n");
}

void BM_Baseline_ParseJson_Tasks10k(benchmark::State& state) {
  const std::string& text = tasksText();
  for (auto _ : state) benchmark::DoNotOptimize(parseJson(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Baseline_ParseJson_Tasks10k)->Unit(benchmark::kMillisecond);

void BM_Baseline_SimdjsonDom_Tasks10k(benchmark::State& state) {
  const std::string& text = tasksText();
  simdjson::dom::parser parser;
  warmedUp(parser, text);
  for (auto _ : state) {
    simdjson::padded_string padded(text); // the platform parse copies the text into padding too
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Baseline_SimdjsonDom_Tasks10k)->Unit(benchmark::kMillisecond);

// Server and disk data: nodes straight from the parsed document.
void BM_JsonToNodes_Tasks10k(benchmark::State& state) {
  const std::string& text = tasksText();
  FSnapshotUtilities::nodeFromJson(text); // the reader's and the converter's buffers grown first
  for (auto _ : state) benchmark::DoNotOptimize(FSnapshotUtilities::nodeFromJson(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonToNodes_Tasks10k)->Unit(benchmark::kMillisecond);

// The same, with each tree released outside the timing: the building alone.
void BM_JsonToNodesBuildOnly_Tasks10k(benchmark::State& state) {
  const std::string& text = tasksText();
  FSnapshotUtilities::nodeFromJson(text);
  for (auto _ : state) {
    FNodePtr node = FSnapshotUtilities::nodeFromJson(text);
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonToNodesBuildOnly_Tasks10k)->Unit(benchmark::kMillisecond);

// The public writes' way: the text parsed into a Value, then converted.
void BM_JsonToNodesViaValue_Tasks10k(benchmark::State& state) {
  const std::string& text = tasksText();
  for (auto _ : state) benchmark::DoNotOptimize(FSnapshotUtilities::nodeFrom(parseJson(text).value()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonToNodesViaValue_Tasks10k)->Unit(benchmark::kMillisecond);

void BM_Baseline_ParseJson_Flat100k(benchmark::State& state) {
  const std::string& text = flatText();
  for (auto _ : state) benchmark::DoNotOptimize(parseJson(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Baseline_ParseJson_Flat100k)->Unit(benchmark::kMillisecond);

void BM_Baseline_SimdjsonDom_Flat100k(benchmark::State& state) {
  const std::string& text = flatText();
  simdjson::dom::parser parser;
  warmedUp(parser, text);
  for (auto _ : state) {
    simdjson::padded_string padded(text);
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Baseline_SimdjsonDom_Flat100k)->Unit(benchmark::kMillisecond);

void BM_JsonToNodes_Flat100k(benchmark::State& state) {
  const std::string& text = flatText();
  FSnapshotUtilities::nodeFromJson(text); // the reader's and the converter's buffers grown first
  for (auto _ : state) benchmark::DoNotOptimize(FSnapshotUtilities::nodeFromJson(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonToNodes_Flat100k)->Unit(benchmark::kMillisecond);

void BM_JsonToNodesViaValue_Flat100k(benchmark::State& state) {
  const std::string& text = flatText();
  for (auto _ : state) benchmark::DoNotOptimize(FSnapshotUtilities::nodeFrom(parseJson(text).value()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonToNodesViaValue_Flat100k)->Unit(benchmark::kMillisecond);

// One child of the 100k-child node replaced, as the sync tree does on every server update of one
// location under a large list: from the node as read (each update of the same loaded node), and
// chained (each update of the previous one's result, as a cache takes update after update); beside
// the same update of a node of 1,000 children.
FNodePtr updatedChild(const FNodePtr& node, size_t i) {
  return node->updateImmediateChild(bench::taskKey((i * 7919) % 100000),
                                    FLeafNode::make(Value(static_cast<int64_t>(i))));
}

void BM_Baseline_UpdateOneChild_Of1k(benchmark::State& state) {
  Dictionary children;
  for (size_t i = 0; i < 1000; ++i) children.set(bench::taskKey((i * 7919) % 100000), Value(int64_t{1}));
  FNodePtr small = FSnapshotUtilities::nodeFrom(Value(std::move(children)));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(updatedChild(small, i++ % 1000));
}
BENCHMARK(BM_Baseline_UpdateOneChild_Of1k)->Unit(benchmark::kMicrosecond);

void BM_UpdateOneChild_Flat100k(benchmark::State& state) {
  FNodePtr base = FSnapshotUtilities::nodeFromJson(flatText());
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(updatedChild(base, i++));
}
BENCHMARK(BM_UpdateOneChild_Flat100k)->Unit(benchmark::kMicrosecond);

void BM_UpdateOneChildChained_Flat100k(benchmark::State& state) {
  FNodePtr node = FSnapshotUtilities::nodeFromJson(flatText());
  size_t i = 0;
  for (auto _ : state) node = updatedChild(node, i++);
  benchmark::DoNotOptimize(node);
}
BENCHMARK(BM_UpdateOneChildChained_Flat100k)->Unit(benchmark::kMicrosecond);

void BM_Baseline_WriteJson_Tasks10k(benchmark::State& state) {
  const Value& value = parsed(tasksText());
  for (auto _ : state) benchmark::DoNotOptimize(writeJson(value));
}
BENCHMARK(BM_Baseline_WriteJson_Tasks10k)->Unit(benchmark::kMillisecond);

void BM_NodesToJson_Tasks10k(benchmark::State& state) {
  FNodePtr node = FSnapshotUtilities::nodeFrom(parsed(tasksText()));
  for (auto _ : state) benchmark::DoNotOptimize(writeJson(node->valForExport(false)));
}
BENCHMARK(BM_NodesToJson_Tasks10k)->Unit(benchmark::kMillisecond);

// The bytes of every hash text of a tree (what dataHash feeds to SHA-1), and the node count.
void hashTextSize(const FNode& node, size_t& bytes, size_t& nodes) {
  if (node.isEmpty()) return;
  ++nodes;
  if (const FLeafNode* leaf = node.asLeafNode()) {
    std::string text;
    FSnapshotUtilities::appendHashRepresentationForLeafNode(*leaf, text, 0);
    bytes += text.size();
    return;
  }
  node.enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
    bytes += key.size() + 2 + 28;
    hashTextSize(*child, bytes, nodes);
  });
}

void BM_Baseline_Sha1SameBytes_Tasks10k(benchmark::State& state) {
  FNodePtr node = FSnapshotUtilities::nodeFrom(parsed(tasksText()));
  size_t bytes = 0, nodes = 0;
  hashTextSize(*node, bytes, nodes);
  std::string buffer(bytes, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(FStringUtilities::base64EncodedSha1(buffer));
  state.counters["hashed_bytes"] = static_cast<double>(bytes);
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_Baseline_Sha1SameBytes_Tasks10k)->Unit(benchmark::kMillisecond);

// Every hash text dataHash builds for a tree (children's hashes taken from the already hashed tree).
void collectHashTexts(const FNode& node, std::vector<std::string>& texts) {
  if (node.isEmpty()) return;
  std::string text;
  if (const FLeafNode* leaf = node.asLeafNode()) {
    FSnapshotUtilities::appendHashRepresentationForLeafNode(*leaf, text, 0);
  } else {
    node.enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
      text += ':';
      text += key;
      text += ':';
      child->appendDataHash(text);
      collectHashTexts(*child, texts);
    });
  }
  texts.push_back(std::move(text));
}

void BM_Baseline_OpenSslSha1PerText_Tasks10k(benchmark::State& state) {
  FNodePtr node = FSnapshotUtilities::nodeFrom(parsed(tasksText()));
  node->dataHash();
  std::vector<std::string> texts;
  collectHashTexts(*node, texts);
  // The fastest raw form: the algorithm fetched once and one context reused (the one-shot SHA1()
  // looks the algorithm up on every call).
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned char encoded[32];
  for (auto _ : state) {
    for (const std::string& text : texts) {
      unsigned int length = 0;
      if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, text.data(), text.size()) != 1 ||
          EVP_DigestFinal_ex(ctx, digest, &length) != 1) {
        state.SkipWithError("digest failed");
        break;
      }
      EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
      benchmark::DoNotOptimize(encoded);
    }
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.counters["texts"] = static_cast<double>(texts.size());
}
BENCHMARK(BM_Baseline_OpenSslSha1PerText_Tasks10k)->Unit(benchmark::kMillisecond);

void BM_DataHash_Tasks10k(benchmark::State& state) {
  const Value& value = parsed(tasksText());
  for (auto _ : state) {
    state.PauseTiming();
    FNodePtr node = FSnapshotUtilities::nodeFrom(value); // a fresh tree: nothing cached
    state.ResumeTiming();
    benchmark::DoNotOptimize(node->dataHash());
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DataHash_Tasks10k)->Unit(benchmark::kMillisecond);

void BM_Baseline_StdSortPairs_TimeStamp10k(benchmark::State& state) {
  const Value& value = parsed(tasksText());
  std::vector<std::pair<int64_t, std::string>> pairs;
  for (const auto& [key, task] : value.asDictionary()) pairs.emplace_back(task["TimeStamp"].asInt64(), key);
  for (auto _ : state) {
    std::vector<std::pair<int64_t, std::string>> sorted = pairs;
    std::sort(sorted.begin(), sorted.end());
    benchmark::DoNotOptimize(sorted.data());
  }
}
BENCHMARK(BM_Baseline_StdSortPairs_TimeStamp10k)->Unit(benchmark::kMillisecond);

void BM_IndexBuild_TimeStamp10k(benchmark::State& state) {
  FNodePtr node = FSnapshotUtilities::nodeFrom(parsed(tasksText()));
  FIndexPtr index = FPathIndex::make(FPath("TimeStamp"));
  for (auto _ : state) {
    auto indexed = FIndexedNode::indexedNodeWithNode(node, index);
    indexed->ensureIndexed();
    benchmark::DoNotOptimize(indexed->indexed());
  }
}
BENCHMARK(BM_IndexBuild_TimeStamp10k)->Unit(benchmark::kMillisecond);

// The bytes the C library's allocator has handed out and not taken back (heap and mapped blocks).
size_t bytesInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Bytes held by the nodes of `text` and by a simdjson DOM of it, as counters beside each other
// (the DOM's tape and string buffer are sized for the worst case of a text of that size).
void reportHeldBytes(benchmark::State& state, const std::string& text) {
  // Warm what the conversion and the parse reuse from call to call (thread-local parser, buffers).
  FSnapshotUtilities::nodeFromJson(text);
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  if (parser.allocate(text.size()) != simdjson::SUCCESS) state.SkipWithError("allocate failed");
  size_t nodeBytes = 0, domBytes = 0;
  for (auto _ : state) {
    size_t before = bytesInUse();
    FNodePtr node = FSnapshotUtilities::nodeFromJson(text);
    nodeBytes = bytesInUse() - before;
    node.reset();
    before = bytesInUse();
    {
      simdjson::dom::document document;
      simdjson::dom::element root;
      if (parser.parse_into_document(document, padded).get(root) != simdjson::SUCCESS)
        state.SkipWithError("parse failed");
      domBytes = bytesInUse() - before;
    }
  }
  state.counters["node_bytes"] = static_cast<double>(nodeBytes);
  state.counters["dom_bytes"] = static_cast<double>(domBytes);
  state.counters["ratio"] = domBytes ? static_cast<double>(nodeBytes) / static_cast<double>(domBytes) : 0.0;
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

void BM_HeldBytes_Tasks10k(benchmark::State& state) {
  reportHeldBytes(state, tasksText());
}
BENCHMARK(BM_HeldBytes_Tasks10k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HeldBytes_Flat100k(benchmark::State& state) {
  reportHeldBytes(state, flatText());
}
BENCHMARK(BM_HeldBytes_Flat100k)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vod
