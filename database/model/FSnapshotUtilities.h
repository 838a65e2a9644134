// FSnapshotUtilities: turns plain values (what callers, the wire protocol and the offline store deal
// in) into snapshot nodes, validating them on the way; turns an update dictionary of path strings
// into a compound write; writes the hash texts of leaves; and estimates the JSON size of a node.
//
// Pure functions without state: safe on any thread.
//
// Failures are thrown as vod::Exception (name and reason) and nothing else, whatever the input: code
// that converts data from the network or the disk on the worker queue catches vod::Exception, logs
// and drops the input. A conversion that throws leaves nothing behind. Nesting is refused beyond
// 1000 levels below the converted root, so recursion stays bounded.
#pragma once

#include "database/model/FNode.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vod {

class FCompoundWrite;
class FLeafNode;

class FSnapshotUtilities {
 public:
  FSnapshotUtilities() = delete;

  // The caller name of conversions made without one.
  static constexpr std::string_view kDefaultCaller = "nodeFrom:priority:";

  // The node of `value`: null gives the shared empty node; strings, numbers, booleans and ".sv"
  // placeholders give leaves; dictionaries and arrays give children nodes (keys beginning with "."
  // skipped, null and empty children dropped, array positions as keys "0", "1", ...), or the shared
  // empty node when no child remains. {".value": v} gives the node of v and {".priority": p} sets
  // the priority; {".value": null} gives the shared empty node.
  // Throws "InvalidRivudizaData" and "InvalidLeafValueType" (and the validation exceptions of
  // FValidation), each reason starting with "(<caller>)".
  static FNodePtr nodeFrom(const Value& value);
  static FNodePtr nodeFrom(const Value& value, const Value& priority);
  static FNodePtr nodeFromWithValidationFrom(const Value& value, std::string_view caller);
  static FNodePtr nodeFrom(const Value& value, const Value& priority, std::string_view caller);
  // The node of the JSON text `json` (any JSON value at top level): the node, or the exception,
  // that nodeFromWithValidationFrom(<json parsed by parseJson with fragments allowed>, caller)
  // gives, built straight from the parsed document for data as servers and the disk write it.
  // Text that parseJson refuses throws "InvalidRivudizaData" "(<caller>) Invalid JSON: <why>".
  static FNodePtr nodeFromJson(std::string_view json, std::string_view caller = kDefaultCaller);

  // The compound write of a multi-path update: each key is a path, each value converted as by
  // nodeFrom. Throws as nodeFrom and FValidation::validateFromValidUpdateDictionaryKey do, and
  // "InvalidRivudizaData" "(<caller>) Invalid path in object. Path (a) is an ancestor of (b)." when
  // one path lies at or below another.
  static FCompoundWrite compoundWriteFromDictionary(const Dictionary& dictionary, std::string_view caller);

  // Accepts every node (kept for callers that check priorities through it).
  static void validatePriorityNode(const FNodePtr&) {}

  // Appends the hash text of `leaf` to `out`. Version 0 is the text of data hashes, version 1 that
  // of compound hashes (strings quoted and escaped). Placeholders append "object:" and their JSON
  // text with sorted keys, and leaves of null "null:"; throws Exception NSInvalidArgumentException
  // "Unknown value for hashing: %@" only for an array or bytes in a leaf.
  static void appendHashRepresentationForLeafNode(const FLeafNode& leaf, std::string& out, int hashVersion);
  // Appends `text` with every backslash doubled and every double quote escaped, in double quotes.
  static void appendHashV2RepresentationForString(std::string_view text, std::string& out);

  // The estimated JSON length of a leaf: a number 8, a boolean 4, a string its UTF-16 length + 2,
  // a placeholder its JSON length, null 4; plus the priority's estimate + 24 when it has one.
  // Throws Exception NSInvalidArgumentException "Unknown leaf type: %@" for an array or bytes.
  static uint64_t estimateLeafNodeSize(const FLeafNode& leaf);
  // The empty node 4; a leaf its leaf estimate; a children node 1 plus, for each entry of
  // enumerateChildrenAndPriorityUsingBlock, the key's UTF-16 length + 4 + the entry's estimate.
  static uint64_t estimateSerializedNodeSize(const FNode& node);
};

} // namespace vod
