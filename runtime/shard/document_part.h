// The output document of a shard, kept as a part so that the merge can render
// the listing and the HTML report of the whole program: every step's BY
// groups in group order, as one run delivers them.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/ods/document.h"

namespace vmh::shard {

// The document as JSON text (numbers kept to the bit, missing-value codes
// included), and back; false with *why when the text is not such a document.
std::string document_to_json(const ods::Report& report);
bool document_from_json(const std::string& text, ods::Report* report, std::string* why);

// Joins the documents of shards 0 .. K-1: step s of the result is step s of
// the first with the BY groups of every shard's step s, in shard order.
// False with *why when the shards do not have the same steps.
bool join_documents(std::vector<ods::Report>& parts, ods::Report* whole, std::string* why);

}  // namespace vmh::shard
