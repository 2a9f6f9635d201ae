/*
 * Loads the schema documents of one embedded directory into a map keyed by $id, checking that each
 * identifier agrees with its file name. listDir picks and orders the files, decodeID reads the
 * identifier, and LoadMerchantProviderV1 compares it and stores the original bytes. Errors carry
 * the path of the entry they concern.
 */
#include "contracts/schemas/schemas.h"
#include "base/quote.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedded/tallyvet_schemas_files.h"

namespace tallyvet::schemas {

const Error ErrNoDirectory = Error::New("no such directory in the embedded files");
const Error ErrUnreadable = Error::New("the embedded entry has no contents");
const Error ErrNotDecoded = Error::New("the document does not decode");
const Error ErrWrongID = Error::New("the document's $id does not match its place");

namespace {

struct listed {
  std::string name;  // file name inside the directory
  // Points into the caller's span, which must outlive the list.
  const EmbeddedFile* file;
};

// The files directly inside dir, in file-name order.
std::vector<listed> listDir(std::span<const EmbeddedFile> files, std::string_view dir) {
  std::vector<listed> out;
  for (const EmbeddedFile& f : files) {
    // The length test comes first so that indexing at dir.size() stays in range. Requiring the
    // slash there keeps a sibling such as "merchant-provider/v10/a.json" out.
    if (f.name.size() <= dir.size() + 1 || !f.name.starts_with(dir) || f.name[dir.size()] != '/') {
      continue;
    }
    std::string_view rest = f.name.substr(dir.size() + 1);
    if (rest.find('/') != std::string_view::npos) continue;
    out.push_back({std::string(rest), &f});
  }
  // Sorting makes the first reported failure depend on file names, not on table order.
  std::stable_sort(out.begin(), out.end(),
                   [](const listed& a, const listed& b) { return a.name < b.name; });
  return out;
}

// The $id of a document, or why it cannot be read.
Result<std::string> decodeID(std::string_view bytes) {
  // With exceptions off, malformed input comes back as a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(Wrap(ErrNotDecoded, "not JSON"));
  if (!doc.is_object()) return Fail(Wrap(ErrNotDecoded, "not a JSON object"));
  auto it = doc.find("$id");
  // A missing $id is passed on as an empty string. It cannot equal the expected identifier, so the
  // caller reports ErrWrongID and not ErrNotDecoded.
  if (it == doc.end()) return std::string();
  if (!it->is_string()) return Fail(Wrap(ErrNotDecoded, "$id is not a string"));
  return it->get<std::string>();
}

}  // namespace

std::span<const EmbeddedFile> ContractFiles() { return files::Files(); }

Result<std::map<std::string, std::string>> LoadMerchantProviderV1(
    std::span<const EmbeddedFile> files) {
  const std::string dir(kContractDir);
  std::vector<listed> entries = listDir(files, dir);
  if (entries.empty()) return Fail(Prefix("schemas: " + dir, ErrNoDirectory));

  std::map<std::string, std::string> out;
  for (const listed& e : entries) {
    const std::string where = "schemas: " + dir + "/" + e.name;
    if (e.file->bytes.data() == nullptr) return Fail(Prefix(where, ErrUnreadable));
    Result<std::string> id = decodeID(e.file->bytes);
    if (!id) return Fail(Prefix(where, id.error()));
    const std::string want = std::string(kContractBase) + e.name;
    // For "defs.json" the only accepted value is kContractBase followed by "defs.json"; the
    // comparison is exact.
    if (*id != want) {
      return Fail(
          Error::Make(where + ": $id " + Quote(*id) + ", want " + Quote(want), {ErrWrongID}));
    }
    // The identifier is moved only now, after the comparison and the error text have used it.
    out.emplace(std::move(*id), std::string(e.file->bytes));
  }
  return out;
}

Result<std::map<std::string, std::string>> MerchantProviderV1Resources() {
  return LoadMerchantProviderV1(ContractFiles());
}

}  // namespace tallyvet::schemas
