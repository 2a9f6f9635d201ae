// The contract documents of merchant-provider/v1, compiled into the program.
//
// The twenty JSON Schema documents live in the embedded directory "merchant-provider/v1". Each
// document's $id is the contract base identifier followed by its file name, and documents refer
// to each other by relative references, so a reference resolves the same way against the $id and
// against the file beside it.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/embed.h"
#include "base/error.h"

namespace tallyvet::schemas {

// The contract base identifier: every contract document's $id is this prefix plus its file name.
inline constexpr std::string_view kContractBase =
    "https://contracts.tallyvet.dev/merchant-provider/v1/";

// The embedded directory that holds the contract documents.
inline constexpr std::string_view kContractDir = "merchant-provider/v1";

// Causes of a failed load, matchable with Is.
extern const Error ErrNoDirectory;  // the directory holds no file
extern const Error ErrUnreadable;   // a table entry carries no bytes
extern const Error ErrNotDecoded;   // a file is not a JSON object or its $id is not a string
extern const Error ErrWrongID;      // a document's $id is not base + file name

// Every contract document by its $id, as raw bytes. The map holds all twenty documents; the first
// failure ends the load and no partial map is returned.
Result<std::map<std::string, std::string>> MerchantProviderV1Resources();

// The same load over a given embedded file set (names relative to the set's root).
Result<std::map<std::string, std::string>> LoadMerchantProviderV1(
    std::span<const EmbeddedFile> files);

// The embedded contract file set itself (names such as "merchant-provider/v1/defs.json").
std::span<const EmbeddedFile> ContractFiles();

}  // namespace tallyvet::schemas
