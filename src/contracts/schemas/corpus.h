// The MCP answer corpus: contract-valid example answers compiled into the program.
//
// Each file of the embedded directory "mcpcorpus" is filed under the output schema reference
// made of the part of its name before the first "." followed by ".json" (so
// "refund-result.succeeded.json" is filed under "refund-result.json") and labelled
// "example " + its file name. Each reference's items are sorted by label in byte order.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/embed.h"
#include "base/error.h"

namespace tallyvet::schemas {

// One sample: the name a problem text gives it, and the JSON document.
struct corpusItem {
  std::string label;
  std::string doc;
};

// Output schema reference -> its samples in label order.
using AnswerCorpus = std::map<std::string, std::vector<corpusItem>, std::less<>>;

// The output schema reference a corpus file is filed under.
std::string CorpusKey(std::string_view file_name);

// Keys and sorts a file set; entries without contents and entries in subdirectories are left out.
AnswerCorpus BuildAnswerCorpus(std::span<const EmbeddedFile> files);

// The embedded corpus, built once on first use and shared read-only afterwards. A failure while
// building it is returned again on every later call.
Result<std::shared_ptr<const AnswerCorpus>> MCPAnswerCorpus();

// The embedded corpus files themselves.
std::span<const EmbeddedFile> CorpusFiles();

}  // namespace tallyvet::schemas
