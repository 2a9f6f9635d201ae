/*
 * Groups a flat table of embedded files into sample lists by schema reference, then sorts each
 * list. MCPAnswerCorpus does this for the embedded table and keeps the outcome in a function-local
 * static, whose initialisation runs once even when threads race to it.
 */
#include "contracts/schemas/corpus.h"

#include <algorithm>

#include "embedded/tallyvet_mcpcorpus_files.h"

namespace tallyvet::schemas {

std::string CorpusKey(std::string_view file_name) {
  // A name without a dot is kept whole, so "a" gives "a.json".
  return std::string(file_name.substr(0, file_name.find('.'))) + ".json";
}

AnswerCorpus BuildAnswerCorpus(std::span<const EmbeddedFile> files) {
  AnswerCorpus out;
  for (const EmbeddedFile& f : files) {
    // Null data marks a missing body; an empty file with a non-null pointer is still kept.
    if (f.bytes.data() == nullptr || f.name.empty()) continue;  // cannot be read
    if (f.name.find('/') != std::string_view::npos) continue;   // not in the directory itself
    out[CorpusKey(f.name)].push_back(
        corpusItem{"example " + std::string(f.name), std::string(f.bytes)});
  }
  for (auto& [key, items] : out) {
    std::stable_sort(items.begin(), items.end(),
                     [](const corpusItem& a, const corpusItem& b) { return a.label < b.label; });
  }
  return out;
}

std::span<const EmbeddedFile> CorpusFiles() { return corpusfiles::Files(); }

Result<std::shared_ptr<const AnswerCorpus>> MCPAnswerCorpus() {
  static const Result<std::shared_ptr<const AnswerCorpus>> corpus =
      []() -> Result<std::shared_ptr<const AnswerCorpus>> {
    auto built = std::make_shared<const AnswerCorpus>(BuildAnswerCorpus(CorpusFiles()));
    if (built->empty()) return Fail(Error::New("schemas: mcpcorpus: no example answer"));
    return built;
  }();
  return corpus;
}

}  // namespace tallyvet::schemas
